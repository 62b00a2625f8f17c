// Helpers of the RTMP tests that run real clients: loopback sockets, child
// processes with a log file, and a pump that runs received bytes through a
// connection and sends what it answers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RtmpTestUtil.h"
#include "Engine/Linux/Pal/TestTempDir.h"

extern char** environ;

namespace rtmpproc {

inline int ListenOnEphemeralPort(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that was free a moment ago (for a listener another program opens).
inline int FreeTcpPort()
{
    int port = 0;
    const int fd = ListenOnEphemeralPort(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

inline int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process with stdout and stderr in a log file; killed when still
// running at destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        m_logPath = MakeTestTempFile("rtmp-child");
        int logFd = m_logPath.empty() ? -1 : open(m_logPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (logFd < 0)
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, logFd, 1);
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(logFd);
    }
    ~Child()
    {
        Kill(SIGKILL);
        Wait();
        if (!m_logPath.empty())
            unlink(m_logPath.c_str());
    }
    bool Started() const { return m_pid > 0 || m_exited; }
    void Kill(int sig)
    {
        if (m_pid > 0)
            kill(m_pid, sig);
    }
    // Waits for the exit; answers the exit status (-1 killed or not started).
    int Wait()
    {
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_status;
    }
    std::string Log() const { return m_logPath.empty() ? std::string() : ReadText(m_logPath); }

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_logPath;
};

// Runs a batch of received bytes through the connection (open while it sets
// up, readDemux once media flows), sends every answer to fd (none: dropped)
// and collects the media chunk records it hands out. False when the
// connection failed. onMedia runs where media starts to flow, before
// anything more is demultiplexed: where the stream layer makes the
// connection's source and gives it its allocators.
inline bool Pump(CRTMP& r, int fd, const uint8_t* p, size_t n, std::vector<SMediaChunk*>& chunks,
                 const std::function<void()>& onMedia = nullptr)
{
    auto media = [&r]() {
        const uint32_t s = CRTMPTestAccess::State(r);
        return s == RTMP_STATE_RECEIVING || s == RTMP_STATE_SENDING;
    };
    bool demux = media();
    // open takes what it uses; what it leaves once media flows is routed to
    // readDemux.
    CBuffer input = InputOf(p, n);
    CResult res = demux ? r.readDemux(input) : r.open(input);
    for (;;) {
        switch (res.m_code) {
        case 4: {
            const bool sent = fd < 0 || SendAll(fd, res.m_buffer.m_cursor, res.m_buffer.m_size);
            res.m_buffer.Release();
            if (!sent)
                return false;
            break;
        }
        case 5:
            res.m_buffer.Release();
            break;
        case 0:
        case 3: {
            if (SMediaChunk* chunk = MediaChunkResultTake(res)) {
                chunks.push_back(chunk);
                if (res.m_code == 0)
                    return true;
                break;
            }
            res.m_buffer.Release();
            if (!demux && media()) {
                demux = true;
                if (onMedia)
                    onMedia();
                if (input.m_cursor != nullptr && input.m_size > 0) {
                    CBuffer rest = input;
                    input = CBuffer();
                    res = r.readDemux(rest);
                    continue;
                }
                return true;
            }
            if (res.m_code == 0 || !demux)
                return true;
            break;
        }
        case 2:
            res.m_buffer.Release();
            return true;
        default:
            res.m_buffer.Release();
            return false;
        }
        res = demux ? r.readDemux(CBuffer()) : OpenWith(r, CBuffer());
    }
}

// "codec,width,height" lines of the streams of a file, from ffprobe.
inline std::string ProbeStreams(const std::string& path)
{
    Child probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path});
    probe.Wait();
    return probe.Log();
}

}  // namespace rtmpproc

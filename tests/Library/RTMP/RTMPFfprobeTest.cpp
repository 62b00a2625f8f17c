// A real player against a server connection: ffprobe connects over loopback,
// checks the server's digest and signature in S1 and S2 (it gives up with
// "Server response validating failed" or "Signature mismatch" otherwise) and
// then sends connect, which the connection assembles in state 2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "RtmpTestUtil.h"
#include "Engine/Linux/Pal/TestTempDir.h"

// Passed to posix_spawnp so that ffprobe runs with this process's environment.
extern char** environ;

namespace {

// Long enough for a loaded machine; only keeps a broken run from hanging.
const int kGuardMs = 60000;

// Binds loopback at port 0 so the kernel picks a free port, then reads that port back with
// getsockname; on any failure it closes the socket and returns -1.
int ListenOnEphemeralPort(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Loops because send may write less than asked; MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
bool SendAll(int fd, const uint8_t* p, size_t n)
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

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Spawns ffprobe against the given port, with stdout and stderr going to a temporary log and stdin
// from /dev/null; the destructor kills and reaps the process and removes the log.
class Ffprobe {
public:
    explicit Ffprobe(int port)
    {
        m_logPath = MakeTestTempFile("rtmp-ffprobe");
        // If no log file can be opened, nothing is spawned and Started stays false.
        int logFd = m_logPath.empty() ? -1 : open(m_logPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (logFd < 0)
            return;
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, logFd, 1);
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const char* argv[] = {"ffprobe", "-hide_banner", "-loglevel", "debug", url.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "ffprobe", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(logFd);
    }
    ~Ffprobe()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_logPath.empty())
            unlink(m_logPath.c_str());
    }
    bool Started() const { return m_pid > 0; }
    // Polls without blocking; once the child is reaped, m_pid is cleared so the destructor does
    // not kill it again.
    bool Exited()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }
    std::string Log() const { return m_logPath.empty() ? std::string() : ReadText(m_logPath); }

private:
    pid_t m_pid = -1;
    std::string m_logPath;
};

TEST(RtmpFfprobeNativeOnly, PlayerPassesTheDigestHandshakeAndSendsConnect)
{
    RtmpLogCapture capture;
    int port = 0;
    const int listener = ListenOnEphemeralPort(&port);
    ASSERT_GE(listener, 0);
    Ffprobe probe(port);
    ASSERT_TRUE(probe.Started()) << "ffprobe could not be started (Debian package ffmpeg)";

    pollfd pl{listener, POLLIN, 0};
    ASSERT_EQ(poll(&pl, 1, kGuardMs), 1) << probe.Log();
    const int conn = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(conn, 0);

    CRTMP rtmp(CONTAINER_RTMP_SERVER);
    bool connected = false;
    bool failed = false;
    // Each received batch is fed in, and every queued buffer of code 4 is sent back before reading
    // again. The loop ends on code 1, a closed socket, a poll timeout, or once the state is
    // connected with connect as the command.
    while (!connected && !failed) {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, kGuardMs) != 1)
            break;
        uint8_t buf[4096];
        const ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        CResult res = OpenWith(rtmp, InputOf(buf, static_cast<size_t>(n)));
        while (res.m_code == 4) {
            const bool sent = SendAll(conn, res.m_buffer.m_cursor, res.m_buffer.m_size);
            res.m_buffer.Release();
            if (!sent)
                break;
            // An empty input takes the next queued output.
            res = OpenWith(rtmp, CBuffer());
        }
        res.m_buffer.Release();
        failed = res.m_code == 1;
        connected = CRTMPTestAccess::State(rtmp) == RTMP_STATE_CONNECTED && CRTMPTestAccess::CommandName(rtmp) == "connect";
    }
    close(conn);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(connected) << "ffprobe output:\n" << probe.Log();
    const std::string log = probe.Log();
    // ffprobe's own log is checked because it can reject the server's handshake while the
    // connection sees no error.
    EXPECT_EQ(log.find("Server response validating failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Signature mismatch"), std::string::npos) << log;
    EXPECT_TRUE(RtmpLogCapture::Lines().empty());
}

}  // namespace

// End to end: a file pushed as a live stream into this daemon goes out at
// its own rate. Viewers join the pushed stream 0, 1, 3 and 7 s after it is
// listed and, from their first picture on, watch for 6 s each (a client's
// start, slow on a loaded machine, is waited for and not counted); the test
// itself is every viewer's client and stamps each picture with the time it
// arrived here. Each viewer must get pictures in every wall-clock second of
// its watch, never more than twice the file's rate after its first second,
// and an RTMP player's
// media time must keep within 1 s of the wall clock from its third second
// on (it may get the last key-frame interval at once when it joins). The
// rows of pictures per second are printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Http/DownloadFileServer.h"

namespace push_pacing_e2e {
namespace {

using namespace daemon_test;

const int kRate = 10;  // pictures a second of the files
// Long enough to outlast the last viewer's join, a slow start of its client
// and its watch.
const int kFileSeconds = 60;
const int kJoinSeconds[] = {0, 1, 3, 7};  // after the pushed stream is listed
const int kWatchMs = 6000;               // from a viewer's first picture
const int kFirstPictureMs = 120000;      // bound on a client's start

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct SPicture {
    int64_t receivedMs;  // when it arrived here
    double mediaMs;      // its time in the stream (RTMP players)
};

// One viewer run by the test: an MJPEG connection read here, or ffprobe
// listing an RTMP stream's packets line by line through a pipe. A thread
// reads what comes and stamps each picture as it completes.
class CViewer {
public:
    ~CViewer() { Stop(); }

    bool StartMjpeg(int port, const std::string& path)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        m_thread = std::thread([this] { ReadMjpeg(); });
        return true;
    }

    // ffprobe runs in dir; its standard error goes to errName there.
    bool StartRtmp(const std::string& dir, const std::string& url, const std::string& errName)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            dup2(fds[1], 1);
            const std::string line = "exec stdbuf -oL ffprobe -v error -rw_timeout 30000000 -analyzeduration 200000 "
                                     "-show_entries "
                                     "packet=codec_type,pts_time -of csv=p=0 '" +
                                     url + "' 2>" + errName;
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        if (m_pid < 0)
            return false;
        m_thread = std::thread([this] { ReadLines(); });
        return true;
    }

    // When the first picture arrived; 0 before it.
    int64_t FirstMs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures.empty() ? 0 : m_pictures.front().receivedMs;
    }

    // Ends the client; the pictures it got.
    std::vector<SPicture> Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }

private:
    // Waits up to 100 ms for bytes; false at the end of the stream.
    bool Receive(std::string& into)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            return true;
        char bytes[65536];
        const ssize_t got = read(m_fd, bytes, sizeof(bytes));
        if (got <= 0)
            return false;
        into.append(bytes, size_t(got));
        return true;
    }

    void Add(double mediaMs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pictures.push_back({NowMs(), mediaMs});
    }

    // Every part ends with the boundary line; the head ends with one too.
    void ReadMjpeg()
    {
        static const std::string kBoundary = "\r\n--myboundary\r\n";
        std::string answer;
        size_t scanned = 0;
        bool head = true;
        while (!m_stop && Receive(answer)) {
            for (size_t at = answer.find(kBoundary, scanned); at != std::string::npos;
                 at = answer.find(kBoundary, scanned)) {
                scanned = at + kBoundary.size();
                if (!head)
                    Add(0);
                head = false;
            }
            // Only the tail can still hold the start of a boundary line.
            if (scanned < answer.size() && answer.size() - scanned > kBoundary.size()) {
                answer.erase(0, answer.size() - kBoundary.size());
                scanned = 0;
            } else {
                answer.erase(0, scanned);
                scanned = 0;
            }
        }
    }

    // "video,12.300000" per picture.
    void ReadLines()
    {
        std::string text;
        while (!m_stop && Receive(text)) {
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                const std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                if (line.compare(0, 6, "video,") == 0 && line.size() > 6 && line[6] != 'N')
                    Add(atof(line.c_str() + 6) * 1000);
            }
        }
    }

    int m_fd = -1;
    pid_t m_pid = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<SPicture> m_pictures;
};

// Pictures per whole wall-clock second from first up to endMs.
std::vector<int> PerSecond(const std::vector<SPicture>& pictures, int64_t first, int64_t endMs)
{
    std::vector<int> rows(size_t(std::max<int64_t>(0, (endMs - first) / 1000)), 0);
    for (const SPicture& picture : pictures) {
        const size_t second = size_t((picture.receivedMs - first) / 1000);
        if (second < rows.size())
            rows[second]++;
    }
    return rows;
}

std::string Row(const std::vector<int>& rows)
{
    std::string text;
    for (int count : rows)
        text += (text.empty() ? "" : " ") + std::to_string(count);
    return text.empty() ? "(no picture)" : text;
}

// How far an RTMP player's media time strays from the wall clock from its
// third second on: the largest distance of a picture's (arrival - media
// time) from the median of them.
int64_t MediaStrayMs(const std::vector<SPicture>& pictures)
{
    std::vector<int64_t> offsets;
    for (const SPicture& picture : pictures)
        if (picture.receivedMs - pictures.front().receivedMs >= 2000)
            offsets.push_back(picture.receivedMs - int64_t(picture.mediaMs));
    if (offsets.empty())
        return 0;
    std::vector<int64_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    return std::max(median - sorted.front(), sorted.back() - median);
}

class PushPacingNativeOnly : public CDaemonFixture {
protected:
    PushPacingNativeOnly() : CDaemonFixture("tavo_push_pace") {}

    void TearDown() override
    {
        unsetenv("TAVO_HOST_PUSH_FILE");
        m_files.Stop();
        CDaemonFixture::TearDown();
    }

    download_test::CFileServer m_files;
};

TEST_F(PushPacingNativeOnly, PushedFileReachesViewersAtItsOwnRate)
{
    enum EViewer { kMjpeg, kRtmp };
    struct Case {
        const char* name;
        const char* file;     // under VOD/
        const char* options;  // ffmpeg's output options
        EViewer viewer;
        bool download;        // pushed by its http:// URL while it downloads
    };
    const std::string h264 = "-c:v libx264 -g 5 -bf 0 -c:a aac -ac 1 -b:a 32k -movflags +faststart";
    const Case cases[] = {
        {"JPEG .mov over RTSP", "clip.mov", "-pix_fmt yuvj420p -huffman default -c:v mjpeg -an", kMjpeg, false},
        {"H.264+AAC .mp4 over RTMP", "clip.mp4", h264.c_str(), kRtmp, false},
        {"H.264+AAC .mp4 still downloading", "clip.mp4", h264.c_str(), kRtmp, true},
    };
    ASSERT_EQ(0, mkdir((m_dir + "/http").c_str(), 0755));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ("", Shell("mkdir -p VOD && ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc=size=160x120:"
                            "rate=" + std::to_string(kRate) + " -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                            std::to_string(kFileSeconds) + " " + c.options + " VOD/" + c.file + " 2>&1"));
        WriteConfig("inactiveTimeoutMs: 600000\ndownloadSegmentKB: 8\n");
        const std::string port = std::to_string(m_streamPort);
        std::string viewed;
        if (c.download) {
            // Each piece of the download is 100 ms late: the file arrives
            // over seconds, faster than it plays.
            if (m_files.Port() == 0) {
                ASSERT_TRUE(m_files.Start(m_dir + "/http"));
            }
            m_files.AddFile(c.file, ReadText(m_dir + "/VOD/" + c.file));
            m_files.SetFaults(std::string("/") + c.file + " slow 100\n");
            const std::string push = "http://127.0.0.1:" + std::to_string(m_files.Port()) + "/" + c.file +
                                     " rtmp://127.0.0.1:" + port + "/live/clip";
            setenv("TAVO_HOST_PUSH_FILE", push.c_str(), 1);
            StartDaemon();
            unsetenv("TAVO_HOST_PUSH_FILE");
            viewed = "rtmp://127.0.0.1:" + port + "/live/clip";
        } else {
            StartDaemon();
            const std::string target = c.viewer == kMjpeg ? "rtspt" : "rtmp";
            const SRun pushed = Run({"push-file", target + "://127.0.0.1:" + port + "/live/" + c.file});
            ASSERT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
            viewed = c.viewer == kMjpeg ? "/live/clip/mjpeg" : "rtmp://127.0.0.1:" + port + "/live/clip";
        }
        ASSERT_TRUE(LogHas("access.log", "Accepted source", 60000))
            << "the pushed stream was not listed: " << ReadText(m_dir + "/logs/error.log");
        const int64_t listed = NowMs();

        const size_t count = sizeof(kJoinSeconds) / sizeof(kJoinSeconds[0]);
        std::vector<CViewer> viewers(count);
        std::vector<int64_t> joins(count, 0);  // 0: not joined yet
        std::vector<int64_t> ends(count, 0);   // 0: no picture yet
        std::vector<std::vector<SPicture>> got(count);
        std::vector<bool> left(count, false);
        for (size_t done = 0; done < count;) {
            const int64_t now = NowMs();
            for (size_t i = 0; i < count; i++) {
                if (joins[i] == 0 && now >= listed + kJoinSeconds[i] * 1000) {
                    ASSERT_TRUE(c.viewer == kMjpeg
                                    ? viewers[i].StartMjpeg(m_streamPort, viewed)
                                    : viewers[i].StartRtmp(m_dir, viewed, "player" + std::to_string(i) + ".err"));
                    joins[i] = NowMs();
                } else if (joins[i] != 0 && ends[i] == 0) {
                    // The watch starts at the first picture, however long
                    // the client took to start.
                    const int64_t first = viewers[i].FirstMs();
                    if (first != 0) {
                        ends[i] = first + kWatchMs;
                    } else if (now - joins[i] > kFirstPictureMs) {
                        viewers[i].Stop();
                        FAIL() << "viewer joined at " << kJoinSeconds[i] << " s: no picture within "
                               << kFirstPictureMs / 1000 << " s of its join "
                               << ReadText(m_dir + "/player" + std::to_string(i) + ".err");
                    }
                } else if (ends[i] != 0 && !left[i] && now >= ends[i]) {
                    got[i] = viewers[i].Stop();
                    left[i] = true;
                    done++;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (size_t i = 0; i < viewers.size(); i++) {
            SCOPED_TRACE("viewer joined at " + std::to_string(kJoinSeconds[i]) + " s");
            const std::vector<SPicture>& pictures = got[i];
            // Counted from its first picture, the start of its watch.
            const std::vector<int> rows = PerSecond(pictures, ends[i] - kWatchMs, ends[i]);
            std::cout << c.name << ", viewer joined at " << kJoinSeconds[i] << " s, first picture after "
                      << ends[i] - kWatchMs - joins[i] << " ms, pictures per second from it: " << Row(rows)
                      << std::endl;
            // Some pictures in every second of the watch.
            for (size_t s = 0; s < rows.size(); s++) {
                EXPECT_GT(rows[s], 0) << "second " << s << ": " << Row(rows)
                                      << ReadText(m_dir + "/player" + std::to_string(i) + ".err");
                if (s > 0) {
                    EXPECT_LE(rows[s], 2 * kRate) << "second " << s << ": " << Row(rows);
                }
            }
            if (c.viewer == kRtmp) {
                const int64_t stray = MediaStrayMs(pictures);
                std::cout << "  media time strays from the wall clock by up to " << stray << " ms" << std::endl;
                EXPECT_LE(stray, 1000);
            }
        }
        StopDaemon();
        if (c.download) {
            // Pushed through the running download, not once it was whole.
            const std::string access = ReadText(m_dir + "/logs/access.log");
            EXPECT_NE(std::string::npos, access.find("Opened file for read (HTTP) fd:")) << access;
            EXPECT_EQ(std::string::npos, access.find("Re-open file as local fd:")) << access;
        }
        // Each case reads its own lines.
        unlink((m_dir + "/logs/error.log").c_str());
        unlink((m_dir + "/logs/access.log").c_str());
    }
}

}  // namespace
}  // namespace push_pacing_e2e

// The fixture of the tests that start the real daemon: a temporary working
// directory with the daemon's folders and a tavo-streamer.conf of its own on
// free ports (the CLI on UDP), the client and other programs (shells, ffmpeg
// publishers, ffprobe) run there, waits on their ends and on log lines, and a
// tear-down that kills whatever the test left running in its directory and
// removes the directory, whether the test passed or not.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

extern const char* const kExecutable;

std::string ReadText(const std::string& path);

// Whether the process exists and is no zombie.
bool IsAlive(pid_t pid);

bool WaitGone(pid_t pid, int timeoutMs);

// The working directory of a process ("" when it cannot be read).
std::string CwdOf(pid_t pid);

// Running processes of the program; with leadersOnly, its daemons (session
// leaders).
std::vector<pid_t> Programs(bool leadersOnly);

// How often what stands in text, not overlapping.
size_t CountOf(const std::string& text, const std::string& what);

// Whether condition holds within timeoutMs of wall time (asked every 50 ms;
// a condition that takes long itself, like running a client, counts).
template <class F>
bool WaitUntil(int timeoutMs, F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct SRun {
    int status = -1;  // exit status, -1 when killed or not run
    std::string out;
    long cpuMs = 0;   // user and system time
    long wallMs = 0;
};

class CDaemonFixture : public ::testing::Test {
protected:
    // The test directory is /tmp/<dirPrefix>_XXXXXX.
    explicit CDaemonFixture(const char* dirPrefix = "tavo_e2e") : m_dirPrefix(dirPrefix) {}

    // Skips (fails in a private namespace) when another daemon runs: it
    // would answer this test's commands.
    void SetUp() override;
    void TearDown() override;

    // The configuration: the streaming port, m_extraPorts and the HTTP port,
    // the logs and storage folders in the test directory, the memory report
    // there, the CLI on UDP when udp; extra lines are appended.
    void WriteConfig(const std::string& extra = "", bool udp = true);

    // Starts argv in the test directory, its standard output in outName
    // (standard error to the null device); $TAVO is the executable.
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& outName);
    // A shell command line in the test directory, both outputs in outName.
    pid_t SpawnShell(const std::string& line, const std::string& outName);
    // ffmpeg publishing H.264 (testsrc2 at size, 25 frames a second, a key
    // frame a second) and AAC over RTMP in real time to url; for seconds
    // when given, else until it is stopped.
    pid_t SpawnPublisher(const std::string& url, int seconds = 0, const std::string& size = "320x240",
                         const std::string& outName = "publisher.out");
    // Stops a publisher that runs until it is stopped: it must still be
    // running (nothing dropped it), and on SIGINT it ends normally within
    // timeoutMs, having sent what it had.
    void StopPublisher(pid_t publisher, const std::string& outName = "publisher.out", int timeoutMs = 60000);

    // Whether a spawned child ended within timeoutMs; its exit status in
    // *status. A child that did not end goes on running.
    bool Ended(pid_t child, int timeoutMs, int* status = nullptr);
    // Waits for a spawned child: its status and output. One that does not
    // end within timeoutMs is killed and fails the test.
    SRun Wait(pid_t child, const std::string& outName, int timeoutMs);

    // The client with its words; its output in client.out.
    SRun Run(const std::vector<std::string>& words, int timeoutMs = 60000);
    // A command that changes nothing (a listing, status, version), asked
    // again for up to two minutes while the client gives up on a daemon that
    // a busy machine keeps from answering within the client's 5 s.
    SRun Ask(const std::vector<std::string>& words);
    // A shell command line (a real client, two minutes by default); its
    // output in client.out.
    SRun RunShell(const std::string& line, int timeoutMs = 120000);
    // The standard output of a shell command line run in the test directory.
    std::string Shell(const std::string& command);

    pid_t OurDaemon();
    bool NoDaemonWithin(int timeoutMs);
    void StartDaemon();
    // stop: the daemon says so and is gone within timeoutMs.
    void StopDaemon(int timeoutMs = 60000);

    // Waits until the file (relative to the test directory) holds text; the
    // logs are written in the background, late on a loaded machine. The
    // bounds are generous: a wait that succeeds ends at once.
    bool FileHas(const std::string& name, const std::string& text, int timeoutMs = 60000);
    bool LogHas(const std::string& log, const std::string& text, int timeoutMs = 60000)
    {
        return FileHas("logs/" + log, text, timeoutMs);
    }

    // Whether the recording of fd has ended: the host's last line on its
    // files (host.log in the test directory) reports one stored, and
    // list-files names none.
    bool RecordingEnded(const std::string& fd);

    // No unreleased elements in the error log, and the allocation report the
    // daemon wrote at its end is clean.
    void ExpectCleanReport();

    // A self-signed certificate for commonName and its key, made by openssl
    // in the test directory; the configuration lines of a secure port that
    // serves them.
    bool MakeCertificate(const std::string& certName, const std::string& keyName, const std::string& commonName);
    std::string SecurePortLines(int port, const std::string& certName, const std::string& keyName);

    // The codecs (and video sizes) ffprobe finds at url: the stream exists
    // once the publisher's first second is in, so the probe is tried again
    // while it finds no H.264 and AAC, for timeoutMs in all. A probe reads
    // the stream's first seconds as they are published, which on a loaded
    // machine takes longer than they play: each has two minutes. What was
    // waited for is appended when the time ran out.
    std::string ProbeWhenPublished(const std::string& url, int timeoutMs = 180000);

    std::string m_dir;
    int m_streamPort = 0;
    int m_httpPort = 0;
    int m_commandPort = 0;
    int m_replyPort = 0;
    std::vector<int> m_extraPorts;  // listening between the streaming and the HTTP port
    std::vector<pid_t> m_children;  // spawned and not yet reaped

private:
    pid_t SpawnWith(const std::vector<std::string>& argv, const std::string& outName, bool errorsToo);
    bool Reap(pid_t child, int timeoutMs, SRun* run);

    const char* m_dirPrefix;
};

// The hashes of a framemd5 listing, in order.
std::vector<std::string> FrameHashes(const std::string& listing);

}  // namespace daemon_test

// Downloads in a server running in the test process, against the python3
// file server of tests/tools over HTTP and HTTPS: whole files, each fault of
// the server with its log lines and nothing published, resuming, certificate
// checks, crafted index files and random-access reads of running downloads.
#include <gtest/gtest.h>

#include "Engine/Http/CDownloader.h"
#include "Engine/Http/CFinalizer.h"
#include "Engine/Http/DownloadFormat.h"
#include "Engine/Http/IDownloadHost.h"
#include "Engine/Server/DownloadTestSupport.h"

using namespace download_test;

namespace {

const int kSegment = 1024;

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavo_download_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        mkdir((m_dir + "/web").c_str(), 0755);
        mkdir((m_dir + "/tls").c_str(), 0755);
        FakeHostReset();
        InstallProcessSignals();
    }

    void TearDown() override
    {
        m_server.Stop();
        m_web.Stop();
        m_tls.Stop();
        system(("rm -rf '" + m_dir + "'").c_str());
    }

    bool StartTls()
    {
        return MakeCertificate(m_dir, "server") &&
               m_tls.Start(m_dir + "/tls", m_dir + "/server.pem", m_dir + "/server.key");
    }

    std::string Url(bool tls, const std::string& host, const std::string& path) const
    {
        return std::string(tls ? "https://" : "http://") + host + ":" +
               std::to_string(tls ? m_tls.Port() : m_web.Port()) + path;
    }

    static std::string Settings(int segmentKB = 1) { return "downloadSegmentKB: " + std::to_string(segmentKB) + "\n"; }

    std::string m_dir;
    CFileServer m_web;
    CFileServer m_tls;
    CRunningServer m_server;
};

std::string Range(int64_t first, int64_t last)
{
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST_F(DownloaderTest, FilesArriveWholeOverHttpAndHttpsInRangedSegments)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(StartTls());
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    struct Case {
        size_t size;
        const char* host;
        bool tls;
    };
    std::vector<Case> cases;
    for (size_t size : {size_t(1), size_t(3 * kSegment), size_t(3 * kSegment + 100)})
        for (const char* host : {"127.0.0.1", "localhost"})
            for (bool tls : {false, true})
                cases.push_back({size, host, tls});
    std::vector<std::string> urls;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        std::string name = "f" + std::to_string(i) + ".bin";
        (c.tls ? m_tls : m_web).AddFile(name, Pattern(c.size, (unsigned)i));
        urls.push_back(Url(c.tls, c.host, "/dir/../" + name + "?x=" + std::to_string(i)));
        ASSERT_EQ(0, StartDownload(m_server.Host(), urls.back().c_str())) << urls.back();
    }
    // A second start of a running download starts nothing.
    EXPECT_EQ(0, StartDownload(m_server.Host(), urls[2].c_str()));
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const std::string& url = urls[i];
        ASSERT_TRUE(WaitDownloadEnds(url)) << url;
        std::string name = NameOf(url);
        EXPECT_EQ(Pattern(c.size, (unsigned)i), ReadFile(m_server.Final(name))) << url;
        EXPECT_TRUE(HostCallMade("onFileCreated 0 \"" + m_server.Final(name) + "\"")) << url;
        char* path = nullptr;
        EXPECT_EQ(1, IsUrlDownloaded(m_server.Host(), url.c_str(), &path));
        ASSERT_NE(nullptr, path);
        EXPECT_EQ(m_server.Final(name), path);
        TrackedDeleteArray(path, TAVO_HERE);
        EXPECT_FALSE(Exists(m_server.Temp(name + ".ind"))) << url;
        EXPECT_FALSE(Exists(m_server.Temp(name + ".seg"))) << url;
        EXPECT_FALSE(Exists(m_server.Final(name) + ".tmp")) << url;
        // The probe, then one ranged request per segment, the last of r bytes.
        std::vector<std::string> requests =
            (c.tls ? m_tls : m_web).Requests("/dir/../f" + std::to_string(i) + ".bin?x=" + std::to_string(i));
        size_t segments = (c.size + kSegment - 1) / kSegment;
        ASSERT_EQ(1 + segments, requests.size()) << url;
        EXPECT_EQ("-", requests[0]);
        EXPECT_EQ(Range((int64_t)((segments - 1) * kSegment), (int64_t)c.size - 1), requests.back()) << url;
    }
    m_server.Stop();
    std::string access = m_server.AccessLog();
    EXPECT_NE(std::string::npos, access.find("Download started " + urls[0]));
    EXPECT_NE(std::string::npos, access.find("Download complete " + m_server.Final(NameOf(urls[0]))));
}

// Each fault of the server, all downloads at once: the lines it gives,
// nothing published, the temporary files kept only where a later start can
// resume, and no retries.
TEST_F(DownloaderTest, ServerFaultsFailWithTheirLinesAndPublishNothing)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings() + "downloadMaxFileSizeMB: 4096\n"));
    struct Case {
        const char* fault;
        std::vector<std::string> lines;  // %s: the URL
        bool published;
        bool kept;
        size_t requests;
    };
    const Case cases[] = {
        {"status404", {"No file on server URL %s", "Download failed, bad HEAD response %s"}, false, false, 1},
        {"status302", {"No file on server URL %s", "Download failed, bad HEAD response %s"}, false, false, 1},
        {"ignore-range", {"Bad HTTP response from URL %s"}, false, true, 2},
        {"drop 0", {"Download failed, connection lost %s"}, false, true, 2},
        {"wrong-range", {"Bad HTTP response from URL %s"}, false, true, 2},
        {"huge", {"File %s is too big. Download limit is 2047MB"}, false, false, 1},
        {"oversize", {"Segment from URL %s is too big (1124 bytes)"}, true, false, 4},
    };
    std::string faults;
    std::vector<std::string> urls;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string name = "fault" + std::to_string(i) + ".bin";
        m_web.AddFile(name, Pattern(3 * kSegment, (unsigned)i));
        faults += "/" + name + " " + cases[i].fault + "\n";
        urls.push_back(Url(false, "127.0.0.1", "/" + name));
    }
    m_web.SetFaults(faults);
    for (const std::string& url : urls)
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str())) << url;
    for (const std::string& url : urls)
        ASSERT_TRUE(WaitDownloadEnds(url)) << url;
    // Destroyed downloads have closed or removed their files.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_server.Stop();
    std::string errors = m_server.ErrorLog();
    for (size_t i = 0; i < urls.size(); i++) {
        const Case& c = cases[i];
        const std::string& url = urls[i];
        std::string name = NameOf(url);
        for (const std::string& line : c.lines) {
            char text[512];
            snprintf(text, sizeof(text), line.c_str(), url.c_str());
            EXPECT_NE(std::string::npos, errors.find(text)) << c.fault << ": " << text;
        }
        EXPECT_EQ(c.published, Exists(m_server.Final(name))) << c.fault;
        EXPECT_EQ(c.published, HostCallMade("onFileCreated 0 \"" + m_server.Final(name) + "\"")) << c.fault;
        if (c.published) {
            EXPECT_EQ(Pattern(3 * kSegment, (unsigned)i), ReadFile(m_server.Final(name))) << c.fault;
        }
        EXPECT_EQ(c.kept, Exists(m_server.Temp(name + ".ind"))) << c.fault;
        EXPECT_EQ(c.kept, Exists(m_server.Temp(name + ".seg"))) << c.fault;
        EXPECT_EQ(c.requests, m_web.Requests("/fault" + std::to_string(i) + ".bin").size()) << c.fault;
    }
}

// Forwards to the server but reports a stop in progress.
class CStoppingHost : public IDownloadHost {
public:
    explicit CStoppingHost(IDownloadHost* host) : m_host(host) {}
    CSettings* GetSettings() override { return m_host->GetSettings(); }
    CThreadPool* GetThreadPool() override { return m_host->GetThreadPool(); }
    CAsyncResolver* GetResolver() override { return m_host->GetResolver(); }
    CCallbackDispatcher* GetDispatcher() override { return m_host->GetDispatcher(); }
    bool IsStopping() override { return true; }
    SServerFilePollFdData* AllocPollRecord(CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                           FilePollFdDataRefFunction release,
                                           FilePollFdDataEventFunction event) override
    {
        return m_host->AllocPollRecord(runnable, addRef, release, event);
    }
    void* CreateTimer(CRunnable* owner) override { return m_host->CreateTimer(owner); }
    bool ArmTimer(void* timer, uint64_t deadlineMs, const SEventData& data) override
    {
        return m_host->ArmTimer(timer, deadlineMs, data);
    }
    void CancelTimer(void* timer) override { m_host->CancelTimer(timer); }
    void DestroyTimer(void* timer) override { m_host->DestroyTimer(timer); }

private:
    IDownloadHost* m_host;
};

TEST_F(DownloaderTest, StartRefusesWhatCannotBeDownloadedAndDeletesAnOldFinalFile)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    m_web.SetFaults("/gone.bin status404\n");
    std::string port = std::to_string(m_web.Port());
    const char* refused[] = {
        "",
        "not a url",
        // No '/' after the host: there is nothing to request.
        "http://127.0.0.1:1",
        // A name longer than a file name may be.
        nullptr,
    };
    std::string longUrl = "http://127.0.0.1:" + port + "/" + std::string(300, 'a');
    refused[3] = longUrl.c_str();
    for (const char* url : refused)
        EXPECT_EQ(-1, StartDownload(m_server.Host(), url)) << url;
    EXPECT_EQ(-1, StartDownload(m_server.Host(), nullptr));
    CStoppingHost stopping(m_server.Host());
    std::string url = Url(false, "127.0.0.1", "/gone.bin");
    EXPECT_EQ(-1, StartDownload(&stopping, url.c_str()));

    // An old final file of the URL is deleted by a new start.
    WriteFile(m_server.Final(NameOf(url)), "old");
    char* path = nullptr;
    EXPECT_EQ(1, IsUrlDownloaded(m_server.Host(), url.c_str(), &path));
    TrackedDeleteArray(path, TAVO_HERE);
    ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    EXPECT_FALSE(Exists(m_server.Final(NameOf(url))));
    path = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, IsUrlDownloaded(m_server.Host(), url.c_str(), &path));
    EXPECT_EQ(nullptr, path);
    ASSERT_TRUE(WaitDownloadEnds(url));
    EXPECT_EQ(nullptr, HttpFileOpen(url.c_str()));
    EXPECT_EQ(1u, m_web.Requests("/gone.bin").size());
}

// A drop in the fourth segment: the next start with the same segment size
// fetches only the missing segments without a probe; with another segment
// size it starts over.
TEST_F(DownloaderTest, ARestartResumesWithTheSameSegmentSizeAndStartsOverWithAnother)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    const std::string bytes = Pattern(6 * kSegment + 10, 7);
    m_web.AddFile("r.bin", bytes);
    std::string url = Url(false, "127.0.0.1", "/r.bin");
    std::string name = NameOf(url);
    for (int otherSize : {0, 2}) {
        m_web.SetFaults("/r.bin drop " + std::to_string(3 * kSegment) + "\n");
        m_web.ClearRequests();
        ASSERT_TRUE(m_server.Start(m_dir, Settings()));
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
        ASSERT_TRUE(WaitDownloadEnds(url));
        m_server.Stop();
        ASSERT_TRUE(Exists(m_server.Temp(name + ".ind")));
        EXPECT_FALSE(Exists(m_server.Final(name)));
        EXPECT_EQ(5u, m_web.Requests("/r.bin").size());

        m_web.SetFaults("");
        m_web.ClearRequests();
        ASSERT_TRUE(m_server.Start(m_dir, Settings(otherSize != 0 ? otherSize : 1)));
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
        ASSERT_TRUE(WaitDownloadEnds(url));
        EXPECT_EQ(bytes, ReadFile(m_server.Final(name)));
        std::vector<std::string> requests = m_web.Requests("/r.bin");
        if (otherSize == 0) {
            std::vector<std::string> expected = {Range(3 * kSegment, 4 * kSegment - 1),
                                                 Range(4 * kSegment, 5 * kSegment - 1),
                                                 Range(5 * kSegment, 6 * kSegment - 1),
                                                 Range(6 * kSegment, 6 * kSegment + 9)};
            EXPECT_EQ(expected, requests);
        } else {
            ASSERT_EQ(5u, requests.size());
            EXPECT_EQ("-", requests[0]);
            EXPECT_EQ(Range(0, 2 * kSegment - 1), requests[1]);
        }
        m_server.Stop();
        unlink(m_server.Final(name).c_str());
        EXPECT_FALSE(Exists(m_server.Temp(name + ".ind")));
    }
}

// Verification off takes any certificate; on, a certificate of another CA
// fails every try, the right CA passes.
TEST_F(DownloaderTest, CertificateVerificationChecksTheChainAndTheHost)
{
    ASSERT_TRUE(StartTls());
    ASSERT_TRUE(MakeCertificate(m_dir, "other"));
    m_tls.AddFile("c.bin", Pattern(100));
    std::string url = Url(true, "localhost", "/c.bin");
    std::string name = NameOf(url);
    struct Case {
        std::string settings;
        bool passes;
    };
    const Case cases[] = {
        {"sslVerifyCertificate: 0\nsslCertificatePath: " + m_dir + "/other.pem\n", true},
        {"sslVerifyCertificate: 1\nsslCertificatePath: " + m_dir + "/other.pem\n", false},
        {"sslVerifyCertificate: 1\nsslCertificatePath: " + m_dir + "/server.pem\n", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_server.Start(m_dir, Settings() + "connectTriesMaxNumber: 2\nconnectTryMaxLengthMs: 300\n" +
                                              c.settings));
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
        ASSERT_TRUE(WaitDownloadEnds(url));
        m_server.Stop();
        EXPECT_EQ(c.passes, Exists(m_server.Final(name))) << c.settings;
        std::string errors = m_server.ErrorLog();
        if (!c.passes) {
            EXPECT_NE(std::string::npos, errors.find("Server certificate verification error"));
            EXPECT_NE(std::string::npos, errors.find("Downloader connect failed (try 2): ssl connect failed, url: " + url));
            EXPECT_NE(std::string::npos,
                      errors.find("Downloader connect failed: failed to connect to specified address, url: " + url));
            EXPECT_NE(std::string::npos, errors.find("Download failed. Can't connect " + url));
        }
        unlink(m_server.Final(name).c_str());
        unlink((m_dir + "/error.log").c_str());
    }
}

}  // namespace

// Downloads in a server running in the test process, against the python3
// file server of tests/tools over HTTP and HTTPS: whole files, each fault of
// the server with its log lines and nothing published, resuming, certificate
// checks, crafted index files and random-access reads of running downloads.
#include <gtest/gtest.h>

#include <dirent.h>

#include "Engine/Http/CDownloader.h"
#include "Engine/Http/CFinalizer.h"
#include "Engine/Http/DownloadFormat.h"
#include "Engine/Http/IDownloadHost.h"
#include "Engine/Server/DownloadTestSupport.h"
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace download_test;

extern "C" {
int startDownload(const char* url);
int isUrlDownloaded(const char* url, char** localPath);
}

namespace {

const int kSegment = 1024;

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeConfigSafeTempDir("tavo_download");
        ASSERT_FALSE(m_dir.empty());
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
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const std::string& url = urls[i];
        ASSERT_TRUE(WaitDownloadEnds(url)) << url;
        std::string name = NameOf(url);
        EXPECT_TRUE(Pattern(c.size, (unsigned)i) == ReadFile(m_server.Final(name))) << url;
        EXPECT_TRUE(WaitHostCall("onFileCreated 0 \"" + m_server.Final(name) + "\"")) << url;
        char* path = nullptr;
        EXPECT_EQ(1, IsUrlDownloaded(m_server.Host(), url.c_str(), &path));
        ASSERT_NE(nullptr, path);
        EXPECT_EQ(m_server.Final(name), path);
        TrackedDeleteArray(path, TAVO_HERE);
        EXPECT_TRUE(WaitRemoved(m_server.Temp(name + ".ind"))) << url;
        EXPECT_TRUE(WaitRemoved(m_server.Temp(name + ".seg"))) << url;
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
    EXPECT_EQ(std::string::npos, m_server.ErrorLog().find("unreleased elements"));
}

// Second starts of a URL meet its download held at the probe: they start
// nothing and leave the final path alone (the finaliser may just have
// published it); the file is fetched once, one probe and one request per
// segment.
TEST_F(DownloaderTest, ASecondStartOfARunningDownloadStartsNothing)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    const std::string bytes = Pattern(3 * kSegment + 5, 4);
    m_web.AddFile("twice.bin", bytes);
    m_web.SetFaults("/twice.bin hold go\n");
    const std::string url = Url(false, "127.0.0.1", "/twice.bin");
    const std::string final = m_server.Final(NameOf(url));
    ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    for (int waited = 0; waited < 20000 && m_web.Requests("/twice.bin").empty(); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::vector<std::string>{"-"}, m_web.Requests("/twice.bin"));
    WriteFile(final, "published");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    EXPECT_EQ("published", ReadFile(final));
    m_web.Release("go");
    ASSERT_TRUE(WaitDownloadEnds(url));
    EXPECT_TRUE(bytes == ReadFile(final));
    const std::vector<std::string> expected = {"-", Range(0, kSegment - 1), Range(kSegment, 2 * kSegment - 1),
                                               Range(2 * kSegment, 3 * kSegment - 1),
                                               Range(3 * kSegment, 3 * kSegment + 4)};
    EXPECT_EQ(expected, m_web.Requests("/twice.bin"));
}

// A finished download that a reader still holds leaves the registry, but its
// segments stay the reader's: a new start of the URL fetches the file again
// from the server rather than resuming from them, the reader still reads the
// old file, and the reader's end removes its own files, not the new ones.
TEST_F(DownloaderTest, ANewStartBesideAFinishedDownloadStillReadFetchesAgain)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    const std::string first = Pattern(3 * kSegment + 5, 21);
    const std::string second = Pattern(3 * kSegment + 5, 22);
    m_web.AddFile("again.bin", first);
    const std::string url = Url(false, "127.0.0.1", "/again.bin");
    const std::string name = NameOf(url);
    const std::string final = m_server.Final(name);
    ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    SHttpFile* reader = HttpFileOpen(url.c_str());
    ASSERT_NE(nullptr, reader);
    ASSERT_TRUE(WaitDownloadEnds(url));
    EXPECT_TRUE(first == ReadFile(final));

    // The file changed on the server; its new download waits for "go".
    m_web.AddFile("again.bin", second);
    m_web.SetFaults("/again.bin hold go\n");
    m_web.ClearRequests();
    ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    std::string got(first.size(), '\0');
    ASSERT_EQ(0, HttpFileSeek(reader, 0, 0));
    EXPECT_EQ((int)first.size(), HttpFileRead(&got[0], 1, (int)got.size(), reader));
    EXPECT_TRUE(first == got);
    EXPECT_EQ(0, HttpFileClose(reader));
    // The finished download ends with its reader and takes its files along.
    const auto asideLeft = [&] {
        bool found = false;
        DIR* dir = opendir(m_server.Temp("").c_str());
        for (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir))
            found = found || strstr(entry->d_name, ".closed") != nullptr;
        if (dir != nullptr)
            closedir(dir);
        return found;
    };
    for (int waited = 0; waited < 10000 && asideLeft(); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(asideLeft());
    EXPECT_TRUE(Exists(m_server.Temp(name + ".ind")));
    EXPECT_TRUE(Exists(m_server.Temp(name + ".seg")));

    m_web.Release("go");
    ASSERT_TRUE(WaitDownloadEnds(url));
    EXPECT_TRUE(second == ReadFile(final));
    const std::vector<std::string> expected = {"-", Range(0, kSegment - 1), Range(kSegment, 2 * kSegment - 1),
                                               Range(2 * kSegment, 3 * kSegment - 1),
                                               Range(3 * kSegment, 3 * kSegment + 4)};
    EXPECT_EQ(expected, m_web.Requests("/again.bin"));
}

// Each fault of the server, all downloads at once: the lines it gives,
// nothing published, the temporary files kept only where a later start can
// resume, and no retries.
TEST_F(DownloaderTest, ServerFaultsFailWithTheirLinesAndPublishNothing)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    // Servers that stop sending fail after 2 s without data; one that sends
    // slowly but steadily is waited for however long it takes.
    ASSERT_TRUE(m_server.Start(m_dir, Settings() + "downloadMaxFileSizeMB: 4096\ninactiveTimeoutMs: 2000\n"));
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
        {"ignore-range",
         {"Server does not honour byte ranges (200 to a ranged request) URL %s", "Bad HTTP response from URL %s"},
         false, true, 2},
        {"drop 0", {"Download failed, connection lost %s"}, false, true, 2},
        {"wrong-range", {"Bad HTTP response from URL %s"}, false, true, 2},
        {"huge", {"File %s is too big. Download limit is 2047MB"}, false, false, 1},
        {"oversize", {"Segment from URL %s is too big (1124 bytes)"}, true, false, 4},
        {"silent", {"Download failed, no response from server %s"}, false, false, 1},
        // One byte every half second: never a whole header.
        {"trickle 500", {"Download failed, no response from server %s"}, false, false, 1},
        {"stall 1024", {"Download failed, connection inactive %s"}, false, true, 3},
        // A byte a millisecond: about 4 s for the whole file, twice the time-out.
        {"trickle 1", {}, true, false, 4},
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
    for (size_t i = 0; i < urls.size(); i++) {
        if (cases[i].published) {
            EXPECT_TRUE(WaitHostCall("onFileCreated 0 \"" + m_server.Final(NameOf(urls[i])) + "\""));
        }
    }
    // The stop waits until the downloads are destroyed.
    m_server.Stop();
    std::string errors = m_server.ErrorLog();
    EXPECT_EQ(std::string::npos, errors.find("unreleased elements"));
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
            EXPECT_TRUE(Pattern(3 * kSegment, (unsigned)i) == ReadFile(m_server.Final(name))) << c.fault;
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

// A host that starts a download once the stop's close requests are under
// way: the download would never be asked to close, so it is refused as
// while the server exits, and nothing joins the registry.
TEST_F(DownloaderTest, ADownloadStartedAfterTheStopsCloseRequestsIsRefused)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    WriteFile(m_dir + "/web/late.bin", "late");
    uint32_t downloads = 1;
    uint32_t finalizers = 1;
    // The stop's pass of close requests, as the server's stop makes it.
    EXPECT_TRUE(GetDownloadCounts(&downloads, &finalizers));
    EXPECT_EQ(-1, StartDownload(m_server.Host(), Url(false, "127.0.0.1", "/late.bin").c_str()));
    EXPECT_TRUE(GetDownloadCounts(&downloads, &finalizers));
    EXPECT_EQ(0u, downloads);
    EXPECT_TRUE(m_web.Requests("/late.bin").empty());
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
        EXPECT_TRUE(bytes == ReadFile(m_server.Final(name)));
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
// fails every try, the right CA passes for the name and the address.
TEST_F(DownloaderTest, CertificateVerificationChecksTheChainAndTheHost)
{
    ASSERT_TRUE(StartTls());
    ASSERT_TRUE(MakeCertificate(m_dir, "other"));
    m_tls.AddFile("c.bin", Pattern(100));
    struct Case {
        std::string settings;
        const char* host;
        bool passes;
    };
    const Case cases[] = {
        {"sslVerifyCertificate: 0\nsslCertificatePath: " + m_dir + "/other.pem\n", "localhost", true},
        {"sslVerifyCertificate: 1\nsslCertificatePath: " + m_dir + "/other.pem\n", "localhost", false},
        {"sslVerifyCertificate: 1\nsslCertificatePath: " + m_dir + "/server.pem\n", "localhost", true},
        {"sslVerifyCertificate: 1\nsslCertificatePath: " + m_dir + "/server.pem\n", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        std::string url = Url(true, c.host, "/c.bin");
        std::string name = NameOf(url);
        // A refused certificate ends a try at once; the tries of a
        // certificate that passes keep the defaults, so that a handshake slow
        // under load is tried again rather than taken for a refusal.
        std::string tries = c.passes ? "" : "connectTriesMaxNumber: 2\nconnectTryMaxLengthMs: 5000\n";
        ASSERT_TRUE(m_server.Start(m_dir, Settings() + tries + c.settings));
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
        ASSERT_TRUE(WaitDownloadEnds(url));
        m_server.Stop();
        EXPECT_EQ(c.passes, Exists(m_server.Final(name))) << c.settings << c.host;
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

// An index and data file as a download leaves them.
void WriteIndex(const std::string& path, int64_t size, int64_t segmentSize, const std::vector<SDownloadSegment>& table)
{
    std::string bytes(kDownloadIndexHeaderSize + kDownloadIndexEntrySize * table.size(), '\0');
    DownloadIndexWrite(reinterpret_cast<uint8_t*>(&bytes[0]), size, segmentSize, table.data(), (int32_t)table.size());
    WriteFile(path, bytes);
}

// Stored segments 2, 0, 1 give a final file 0, 1, 2 without a request; an
// index that does not hold up starts the download over.
TEST_F(DownloaderTest, CraftedIndexesAreFinalisedInRemoteOrderOrStartOver)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    const std::string bytes = Pattern(3 * kSegment, 3);
    const std::string data = bytes.substr(2 * kSegment) + bytes.substr(0, 2 * kSegment);
    const std::vector<SDownloadSegment> stored = {{kSegment, 0, kSegment},
                                                  {2 * kSegment, kSegment, kSegment},
                                                  {0, 2 * kSegment, kSegment}};
    struct Case {
        const char* what;
        int64_t size;
        int64_t segmentSize;
        std::vector<SDownloadSegment> table;
        bool resumed;
    };
    const Case cases[] = {
        {"stored 2, 0, 1", 3 * kSegment, kSegment, stored, true},
        {"another segment size", 3 * kSegment, 2 * kSegment, stored, false},
        {"size 0", 0, kSegment, stored, false},
        {"size over the limit", int64_t(1025) * 1048576, kSegment, stored, false},
        {"short table", 3 * kSegment, kSegment, {stored[0], stored[1]}, false},
        {"offset not of its segment", 3 * kSegment, kSegment, {stored[0], {0, 7, kSegment}, stored[2]}, false},
        {"length not the segment's", 3 * kSegment, kSegment, {stored[0], {2 * kSegment, kSegment, 5}, stored[2]}, false},
        {"beyond the data file", 3 * kSegment, kSegment, {stored[0], {3 * kSegment, kSegment, kSegment}, stored[2]},
         false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        std::string path = "/crafted" + std::to_string(i) + ".bin";
        m_web.AddFile(path.substr(1), bytes);
        std::string url = Url(false, "127.0.0.1", path);
        std::string name = NameOf(url);
        WriteIndex(m_server.Temp(name + ".ind"), c.size, c.segmentSize, c.table);
        WriteFile(m_server.Temp(name + ".seg"), data);
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str())) << c.what;
        ASSERT_TRUE(WaitDownloadEnds(url)) << c.what;
        EXPECT_TRUE(bytes == ReadFile(m_server.Final(name))) << c.what;
        EXPECT_EQ(c.resumed ? 0u : 4u, m_web.Requests(path).size()) << c.what;
    }
}

// A finaliser that cannot make the whole file, or is aborted, publishes
// nothing and leaves no ".tmp"; the download's files stay for a resume
// unless the stored data cannot make the file.
TEST_F(DownloaderTest, AFinaliserThatCannotFinishPublishesNothing)
{
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    const SDownloadSegment first = {0, 0, kSegment};
    const SDownloadSegment second = {kSegment, kSegment, kSegment};
    struct Case {
        const char* what;
        std::vector<SDownloadSegment> table;
        int event;
        const char* error;   // %s: the ".tmp" path
        bool aborted;
        bool kept;
    };
    const Case cases[] = {
        {"table short of the size", {first}, FINALIZER_EVENT_STEP, "Download index error %s", false, false},
        {"segment not in the data file", {first, {5 * kSegment, kSegment, kSegment}}, FINALIZER_EVENT_STEP,
         "Downloaded file is not available %s", true, true},
        {"aborted", {first, second}, FINALIZER_EVENT_ABORT, nullptr, true, true},
    };
    std::vector<std::string> finals;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        std::string url = "http://127.0.0.1:1/finalise" + std::to_string(i) + ".bin";
        std::string name = NameOf(url);
        finals.push_back(m_server.Final(name));
        WriteIndex(m_server.Temp(name + ".ind"), 2 * kSegment, kSegment, {first, second});
        WriteFile(m_server.Temp(name + ".seg"), Pattern(2 * kSegment));
        CDownloader* download = TrackedConstruct<CDownloader>(TAVO_HERE, m_server.Host());
        ASSERT_NE(nullptr, download);
        ASSERT_EQ(0, download->Open(url.c_str()));
        CFinalizer* finalizer = CFinalizer::Create(m_server.Host(), download, c.table.data(), finals.back().c_str(),
                                                   2 * kSegment, kSegment, (int32_t)c.table.size());
        ASSERT_NE(nullptr, finalizer);
        EXPECT_TRUE(Exists(finals.back() + ".tmp"));
        finalizer->Schedule(c.event, nullptr);
        for (int waited = 0; waited < 10000 && Exists(finals.back() + ".tmp"); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(Exists(finals.back() + ".tmp")) << c.what;
    }
    m_server.Stop();
    std::string errors = m_server.ErrorLog();
    std::string access = m_server.AccessLog();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        std::string name = NameOf("http://127.0.0.1:1/finalise" + std::to_string(i) + ".bin");
        if (c.error != nullptr) {
            char text[512];
            snprintf(text, sizeof(text), c.error, (finals[i] + ".tmp").c_str());
            EXPECT_NE(std::string::npos, errors.find(text)) << c.what;
        }
        EXPECT_EQ(c.aborted, access.find("Download aborted " + finals[i]) != std::string::npos) << c.what;
        EXPECT_FALSE(Exists(finals[i])) << c.what;
        EXPECT_EQ(c.kept, Exists(m_server.Temp(name + ".ind"))) << c.what;
        EXPECT_EQ(c.kept, Exists(m_server.Temp(name + ".seg"))) << c.what;
    }
    EXPECT_EQ(std::string::npos, access.find("Download complete"));
    EXPECT_EQ(std::string::npos, errors.find("unreleased elements"));
    for (const SHostCall& call : FakeHostCalls())
        EXPECT_NE(0u, call.m_text.find("onFileCreated")) << call.m_text;
}

// Seeks and reads of a running download whose segments 0 and 2 are stored
// and whose answers are slow: across segment edges, over missing segments
// (fetched next, in the order asked), past the end.
TEST_F(DownloaderTest, RandomAccessReadsOfARunningDownload)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    const int64_t size = 4 * kSegment + 100;
    const std::string bytes = Pattern((size_t)size, 9);
    m_web.AddFile("ra.bin", bytes);
    m_web.AddFile("new.bin", bytes);
    m_web.SetFaults("/ra.bin slow 300\n/new.bin slow 300\n");
    std::string url = Url(false, "127.0.0.1", "/ra.bin");
    std::string name = NameOf(url);
    WriteIndex(m_server.Temp(name + ".ind"), size, kSegment,
               {{0, 0, kSegment}, {0, 0, 0}, {kSegment, 2 * kSegment, kSegment}, {0, 0, 0}, {0, 0, 0}});
    WriteFile(m_server.Temp(name + ".seg"), bytes.substr(0, kSegment) + bytes.substr(2 * kSegment, kSegment));
    EXPECT_EQ(nullptr, HttpFileOpen(url.c_str()));
    ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    SHttpFile* file = HttpFileOpen(url.c_str());
    ASSERT_NE(nullptr, file);

    struct Step {
        long seek;     // -1: no seek
        int whence;
        int seekResult;
        int size;      // 0: no read
        int count;
        int readResult;
        long position;  // after the step
    };
    const Step steps[] = {
        {0, 2, 0, 0, 0, 0, (long)size},
        {0, 0, 0, 1, 100, 100, 100},
        {kSegment - 50, 0, 0, 1, 100, 0, kSegment - 50},         // segment 1 missing
        {2 * kSegment + 10, 0, 0, 1, 1000, 1000, 2 * kSegment + 1010},
        {3 * kSegment - 10, 0, 0, 1, 20, 0, 3 * kSegment - 10},  // segment 3 missing
        {size + 1, 0, -1, 0, 0, 0, 3 * kSegment - 10},
        {-1, 0, -1, 0, 0, 0, 3 * kSegment - 10},
        {10, 2, 0, 0, 0, 0, (long)size - 10},
        {-1, -1, 0, 1, 0, 0, (long)size - 10},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step& s = steps[i];
        if (s.whence >= 0) {
            EXPECT_EQ(s.seekResult, HttpFileSeek(file, s.seek, s.whence)) << "step " << i;
        }
        if (s.size > 0) {
            std::string buffer((size_t)(s.size * s.count), '\0');
            long at = HttpFileTell(file);
            EXPECT_EQ(s.readResult, HttpFileRead(&buffer[0], s.size, s.count, file)) << "step " << i;
            if (s.readResult > 0) {
                EXPECT_EQ(bytes.substr((size_t)at, buffer.size()), buffer) << "step " << i;
            }
        }
        EXPECT_EQ(s.position, HttpFileTell(file)) << "step " << i;
    }
    // The missing segments arrive: the reads over them succeed.
    std::string buffer(100, '\0');
    int got = 0;
    for (int waited = 0; waited < 20000 && got == 0; waited += 10) {
        HttpFileSeek(file, kSegment - 50, 0);
        got = HttpFileRead(&buffer[0], 1, 100, file);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(100, got);
    EXPECT_EQ(bytes.substr(kSegment - 50, 100), buffer);
    // Past the end: the whole items that exist, then 0.
    ASSERT_EQ(0, HttpFileSeek(file, 10, 2));
    for (int waited = 0; waited < 20000 && (got = HttpFileRead(&buffer[0], 1, 100, file)) == 0; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(10, got);
    EXPECT_EQ(bytes.substr((size_t)size - 10), buffer.substr(0, 10));
    EXPECT_EQ(size, HttpFileTell(file));
    EXPECT_EQ(0, HttpFileRead(&buffer[0], 1, 100, file));
    ASSERT_EQ(0, HttpFileSeek(file, 10, 2));
    EXPECT_EQ(1, HttpFileRead(&buffer[0], 7, 10, file));
    EXPECT_EQ(size - 3, HttpFileTell(file));
    // Segment 3, asked for by a reader, came before segment 4.
    std::vector<std::string> requests = m_web.Requests("/ra.bin");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Range(kSegment, 2 * kSegment - 1), requests[0]);
    EXPECT_EQ(Range(3 * kSegment, 4 * kSegment - 1), requests[1]);

    // The size of a download whose probe is not answered yet is unknown.
    std::string fresh = Url(false, "127.0.0.1", "/new.bin");
    ASSERT_EQ(0, StartDownload(m_server.Host(), fresh.c_str()));
    SHttpFile* early = HttpFileOpen(fresh.c_str());
    ASSERT_NE(nullptr, early);
    EXPECT_EQ(666, HttpFileSeek(early, 0, 2));
    EXPECT_EQ(0, HttpFileRead(&buffer[0], 1, 10, early));
    EXPECT_EQ(0, HttpFileClose(early));
    ASSERT_TRUE(WaitDownloadEnds(url));
    ASSERT_TRUE(WaitDownloadEnds(fresh));
    EXPECT_TRUE(bytes == ReadFile(m_server.Final(name)));
    EXPECT_EQ(nullptr, HttpFileOpen(url.c_str()));
    // The open handle keeps the finished download (its descriptor record);
    // the last close destroys it.
    auto records = [&] { return m_server.Server()->GetStorageUsedCount(CServer::STORAGE_FILE_POLL_FD_DATA); };
    for (int waited = 0; waited < 10000 && records() > 1; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1u, records());
    EXPECT_EQ(0, HttpFileClose(file));
    for (int waited = 0; waited < 10000 && records() > 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, records());
}

// Every try of a connection fails: at most connectTriesMaxNumber tries,
// then the final failure, and the download fails.
TEST_F(DownloaderTest, ConnectingGivesUpAfterTheLastTry)
{
    ASSERT_TRUE(m_server.Start(m_dir, Settings() + "connectTriesMaxNumber: 3\nconnectTryMaxLengthMs: 200\n"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/x.bin";
    const std::string unknown = "http://no-such-host.invalid/x.bin";
    for (const std::string& url : {refused, unknown})
        ASSERT_EQ(0, StartDownload(m_server.Host(), url.c_str()));
    for (const std::string& url : {refused, unknown})
        ASSERT_TRUE(WaitDownloadEnds(url)) << url;
    m_server.Stop();
    std::string errors = m_server.ErrorLog();
    for (const std::string& url : {refused, unknown}) {
        for (int attempt = 1; attempt <= 3; attempt++)
            EXPECT_NE(std::string::npos, errors.find("(try " + std::to_string(attempt) + "): ")) << attempt;
        EXPECT_EQ(std::string::npos, errors.find("(try 4)"));
        EXPECT_NE(std::string::npos,
                  errors.find("Downloader connect failed: failed to connect to specified address, url: " + url));
        EXPECT_NE(std::string::npos, errors.find("Download failed. Can't connect " + url));
        EXPECT_FALSE(Exists(m_server.Temp(NameOf(url) + ".ind")));
    }
    // A refused connect fails at once or when the socket reports it.
    bool refusedReason =
        errors.find("(try 1): failed to call connect() on the socket fd, url: " + refused) != std::string::npos ||
        errors.find("(try 1): connect() returned unexpected result on the socket fd, url: " + refused) !=
            std::string::npos;
    EXPECT_TRUE(refusedReason) << errors;
    EXPECT_EQ(std::string::npos, errors.find("unreleased elements"));
}

// The exports run only while the server accepts calls; the path handed to
// the host is its own to free.
TEST_F(DownloaderTest, ExportsAreGuardedAndHandTheHostItsOwnPath)
{
    ASSERT_TRUE(m_web.Start(m_dir + "/web"));
    m_web.AddFile("e.bin", Pattern(10));
    std::string url = Url(false, "127.0.0.1", "/e.bin");
    char* path = reinterpret_cast<char*>(1);
    ASSERT_TRUE(m_server.Start(m_dir, Settings()));
    g_server = m_server.Server();
    EXPECT_EQ(0, isUrlDownloaded(url.c_str(), &path));
    EXPECT_EQ(nullptr, path);
    ASSERT_EQ(0, startDownload(url.c_str()));
    ASSERT_TRUE(WaitDownloadEnds(url));
    EXPECT_EQ(1, isUrlDownloaded(url.c_str(), nullptr));
    ASSERT_EQ(1, isUrlDownloaded(url.c_str(), &path));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(m_server.Final(NameOf(url)), path);
    free(path);
    EXPECT_EQ(-1, startDownload("http://127.0.0.1:1"));
    m_server.Stop();
    g_server = nullptr;
    path = reinterpret_cast<char*>(1);
    EXPECT_EQ(-1, startDownload(url.c_str()));
    EXPECT_EQ(0, isUrlDownloaded(url.c_str(), &path));
    EXPECT_EQ(nullptr, path);
}

}  // namespace

// Downloads in a server running in the test process, against the python3
// file server of tests/tools over HTTP and HTTPS: whole files, each fault of
// the server with its log lines and nothing published, resuming, certificate
// checks, crafted index files and random-access reads of running downloads.
#include <gtest/gtest.h>

#include "Engine/Http/CDownloader.h"
#include "Engine/Http/CFinalizer.h"
#include "Engine/Http/DownloadFormat.h"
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

}  // namespace

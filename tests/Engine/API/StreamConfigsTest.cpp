/*
 * Tests loading per-stream configuration files from a directory. A file such as cam1.conf, or
 * cam2.conf.old, gives its own CSettings found by the name before ".conf", while other names fall
 * back to the global settings given to StreamConfigsLoad. Files that fail to parse are kept with
 * their failure message and reported to the error log, and at most one hundred files get their own
 * settings. The fixture makes a temporary directory and the config store before each test and
 * destroys both after it.
 */
#include "Engine/API/StreamConfigs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

class StreamConfigsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string dir = MakeTestTempDir("tavo_apps");
        ASSERT_FALSE(dir.empty());
        // m_dir keeps a trailing slash and is passed as is to StreamConfigsLoad; TearDown cuts the
        // slash off before removing the directory.
        m_dir = dir + "/";
        m_global.ApplyDefaults(0);
        // StreamConfigsCreate returns nonzero on success; every test depends on the store existing
        // before StreamConfigsLoad runs.
        ASSERT_NE(0, StreamConfigsCreate());
    }
    void TearDown() override
    {
        StreamConfigsDestroy();
        RemoveTestTempPath(m_dir.substr(0, m_dir.size() - 1));
    }
    void Write(const std::string& name, const std::string& content)
    {
        std::string path = m_dir + name;
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(content.c_str(), f);
        fclose(f);
        m_files.push_back(path);
    }
    std::string m_dir;
    std::vector<std::string> m_files;
    CSettings m_global;
};

}  // namespace

TEST_F(StreamConfigsTest, PerStreamFilesTakeBuiltInDefaultsForUnsetKeys)
{
    m_global.inactiveTimeoutMs = 777;  // the main file's value is not inherited
    Write("cam1.conf", "inactiveTimeoutMs: 5000\nallowedProtocols: RTMP\n");
    Write("cam2.conf.old", "inactiveTimeoutMs: 6000\n");
    Write("notes.txt", "inactiveTimeoutMs: 1\n");
    CLogCapture logs;
    EXPECT_EQ(1, StreamConfigsLoad(m_dir.c_str(), &m_global));

    CSettings* cam1 = StreamConfigFind("cam1");
    ASSERT_NE(&m_global, cam1);
    EXPECT_EQ(5000, cam1->inactiveTimeoutMs);
    // sourceInactiveTimeoutMs is not in cam1.conf and takes the built-in 10000, not anything from
    // m_global.
    EXPECT_EQ(10000, cam1->sourceInactiveTimeoutMs);
    EXPECT_EQ(-1, cam1->allowedProtocols);
    EXPECT_STREQ("cam1.conf", cam1->sourceName);
    EXPECT_NE(std::string::npos, logs.Access().find("Stream cam1 uses custom config file"));
    EXPECT_EQ(6000, StreamConfigFind("cam2")->inactiveTimeoutMs);
    // Lookup matches the name exactly: "CAM1" falls back to the global settings, as do a name from
    // a non-.conf file, an empty name and null.
    EXPECT_EQ(&m_global, StreamConfigFind("CAM1"));
    EXPECT_EQ(&m_global, StreamConfigFind("notes"));
    EXPECT_EQ(&m_global, StreamConfigFind(""));
    EXPECT_EQ(&m_global, StreamConfigFind(nullptr));
    EXPECT_FALSE(StreamConfigsReportErrors());
    // No log line names CAM1, so a lookup that falls back is not logged as using a custom config.
    EXPECT_EQ(std::string::npos, logs.Access().find("Stream CAM1"));
}

TEST_F(StreamConfigsTest, ReportsFilesThatFailToParse)
{
    Write("good.conf", "maxBufferingLengthMs: 10\n");
    // A zero buffering length fails to parse; the entry still exists, with failed set and the
    // message that StreamConfigsReportErrors writes to the error log.
    Write("bad.conf", "maxBufferingLengthMs: 0\n");
    CLogCapture logs;
    StreamConfigsLoad(m_dir.c_str(), &m_global);
    CSettings* bad = StreamConfigFind("bad");
    ASSERT_NE(&m_global, bad);
    EXPECT_EQ(1, bad->failed);
    EXPECT_STREQ("Failed to parse configuration file \"bad.conf\" : max buffering length is zero in the "
                 "\"maxBufferingLength\" setting \"0\"",
                 bad->failureMessage);
    EXPECT_TRUE(StreamConfigsReportErrors());
    EXPECT_NE(std::string::npos, logs.Error().find("Failed to parse configuration file \"bad.conf\" : max buffering"));
}

TEST_F(StreamConfigsTest, AtMostOneHundredFiles)
{
    // 105 files, five over the limit; which hundred are kept is not assumed, only that each kept
    // one carries its own value i + 1.
    for (int i = 0; i < 105; i++)
        Write("s" + std::to_string(i) + ".conf", "inactiveTimeoutMs: " + std::to_string(i + 1) + "\n");
    StreamConfigsLoad(m_dir.c_str(), &m_global);
    int own = 0;
    for (int i = 0; i < 105; i++) {
        CSettings* s = StreamConfigFind(("s" + std::to_string(i)).c_str());
        if (s != &m_global) {
            own++;
            EXPECT_EQ(i + 1, s->inactiveTimeoutMs);
        }
    }
    EXPECT_EQ(100, own);
}

TEST_F(StreamConfigsTest, MissingDirectory)
{
    // A missing directory is no error: Load still returns 1 and every name falls back to the
    // global settings.
    EXPECT_EQ(1, StreamConfigsLoad("/nonexistent-dir/", &m_global));
    EXPECT_EQ(&m_global, StreamConfigFind("cam1"));
    EXPECT_FALSE(StreamConfigsReportErrors());
}

/*
 * Checks that default settings map to log file settings with access and error logs under /tmp and
 * the debug log disabled. It also checks that a thread pool built from settings takes from them
 * its open-group worker count, the worker count of the other three groups and its queue entry
 * limit.
 */
#include "Engine/API/LogSettings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "tests/Engine/Multitasking/PoolTestFixture.h"

class LogSettingsTest : public CPoolTestFixture {};

TEST_F(LogSettingsTest, DefaultsGiveTwoLogsAndTheDebugLogDisabled) {
    CSettings settings;
    settings.ApplyDefaults(0);
    SLogFileSettings access, error, debug;
    LogFileSettingsFromSettings(settings, access, error, debug);
    EXPECT_STREQ(access.m_path, "/tmp/access.log");
    EXPECT_STREQ(error.m_path, "/tmp/error.log");
    EXPECT_STREQ(debug.m_path, LOG_DISABLED_PATH);
    EXPECT_LE(access.m_maxSizeKB, 0);  // unbounded unless configured
}

TEST_F(LogSettingsTest, PoolIsSizedFromTheSettings) {
    CSettings settings;
    settings.ApplyDefaults(0);
    settings.maxOpenThreads = 2;
    settings.cpuCores = 3;
    settings.workQueueEntries = 7;
    CThreadPool* pool = ThreadPoolCreateFromSettings(settings);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->GetWorkerCount(OPEN_GROUP), 2);
    // cpuCores sizes each of the input, output and mux groups, 3 workers each here, while
    // maxOpenThreads sizes only the open group.
    for (int g : {INPUT_GROUP, OUTPUT_GROUP, MUX_GROUP}) EXPECT_EQ(pool->GetWorkerCount(g), 3);
    EXPECT_EQ(pool->GetEntryLimit(), 7);
    ThreadPoolDestroy(pool);
}

/*
 * Tests the allocation tracker through a configuration file written into a per-test temporary
 * directory, which also receives the tracker's issue logs and final leak report. The TrackerTest
 * fixture starts the tracker with CreateFromFile, drives it through the Tracked* entry points,
 * then ends it with Report and reads back whichever report or log files appeared. Only one tracker
 * may exist at a time, so every test and every loop case calls Destroy before the next Start.
 * Files, Read and FinishReport rely on file-name prefixes to find the log
 * ("MemoryAllocationIssuesLog_") and the report ("MemoryAllocationIssuesReport_").
 */
#include "Engine/MemoryManagement/CAllocationsInfo.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = MakeConfigSafeTempDir("tavo-tracker");
        ASSERT_FALSE(m_dir.empty());
        m_dir += "/";
    }
    void TearDown() override {
        // Destroy comes before the cleanup so the next test can create a tracker again; a second
        // CreateFromFile while one is live is refused.
        CAllocationsInfo::Destroy();
        // An empty prefix matches every entry, so every file the test or the tracker left is
        // removed before the directory.
        for (const std::string& f : Files("")) unlink((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }

    // Writes a configuration file whose report directory is the test's own.
    std::string Config(const std::string& body) {
        std::string path = m_dir + "tavo.conf";
        std::ofstream(path) << "memoryIssuesReportPath: " << m_dir << "\n" << body;
        return path;
    }
    // CreateFromFile yields 1 when the tracker was created and 0 when the file is missing,
    // invalid, or a tracker already exists.
    bool Start(const std::string& body) { return CAllocationsInfo::CreateFromFile(Config(body).c_str()) == 1; }

    std::vector<std::string> Files(const std::string& prefix) {
        std::vector<std::string> names;
        DIR* d = opendir(m_dir.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            // This is a prefix test: the first prefix.size() characters must equal the prefix.
            if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
        }
        closedir(d);
        return names;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(m_dir + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Ends tracking and returns the report text (empty when no report file).
    std::string FinishReport() {
        CAllocationsInfo::Global()->Report();
        std::vector<std::string> reports = Files("MemoryAllocationIssuesReport_");
        // The result is empty unless exactly one report file exists, so a stray second report
        // shows up as a failed text match.
        return reports.size() == 1 ? Read(reports[0]) : std::string();
    }

    std::string m_dir;
};

TEST(TrackedAllocationTest, SourceLocationIsRelativeToTheRepository) {
    SourceLocation here = TAVO_HERE;
    EXPECT_STREQ(here.m_path, "tests/Engine/MemoryManagement/CAllocationsInfoTest.cpp");
    // TAVO_HERE sits two lines above this __LINE__, so the recorded line must equal __LINE__ - 2.
    EXPECT_EQ(here.m_line, static_cast<uint32_t>(__LINE__ - 2));
    EXPECT_STREQ(TavoRelativeSourcePath("/src/x/Engine/MemoryManagement/Lists/CList.cpp"),
                 "Engine/MemoryManagement/Lists/CList.cpp");
    EXPECT_STREQ(TavoRelativeSourcePath("plain.cpp"), "plain.cpp");
}

TEST_F(TrackerTest, WithoutDetectionModeTheHeapIsUsedDirectly) {
    ASSERT_TRUE(Start("alwaysCreateReportFile: 1\n"));
    EXPECT_FALSE(IsAllocationTrackingOn());
    // With tracking off, a zero-byte request yields nullptr and other requests come straight from
    // the heap.
    EXPECT_EQ(TrackedNew(0, TAVO_HERE), nullptr);
    void* p = TrackedNew(24, TAVO_HERE);
    ASSERT_NE(p, nullptr);
    TrackedDeleteArray(p, TAVO_HERE);
    // Even for an already freed pointer, the update reports 1 when tracking is off, and no report
    // or log file is made although alwaysCreateReportFile is set.
    EXPECT_EQ(TrackedUpdateInfo(p, 0, kAllocInfoInt32, "fd", 1, TAVO_HERE), 1);
    EXPECT_TRUE(Files("MemoryAllocation").empty());
}

TEST_F(TrackerTest, ConfigurationErrorsAreRefusedAndReported) {
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"detectionMode: full\n", "invalid value for \"detectionMode\" setting, current value: \"full\""},
        {"detectionMode: standard\nalwaysCreateReportFile: yes\n", "\"alwaysCreateReportFile\" must be single"},
        {"detectionMode: standard\nlistBlockSettings: 4096 8 8\n", "must be no less than 4096"},
        {"detectionMode: standard\nlistBlockSettings: 8200 4 8\n", "must be divisble by 8"},
        {"detectionMode: standard\nlistBlockSettings: 8200 8\n", "there must be 3 integer numbers"},
    };
    for (const Case& c : cases) {
        // Each bad body must be refused, leave tracking off, and produce exactly one log with the
        // header line and its specific message; the log is removed so the next case again finds
        // exactly one.
        EXPECT_EQ(CAllocationsInfo::CreateFromFile(Config(c.body).c_str()), 0) << c.body;
        EXPECT_FALSE(IsAllocationTrackingOn());
        std::vector<std::string> logs = Files("MemoryAllocationIssuesLog_");
        ASSERT_EQ(logs.size(), 1u) << c.body;
        std::string text = Read(logs[0]);
        EXPECT_NE(text.find("critical issues, detected during program run"), std::string::npos);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        unlink((m_dir + logs[0]).c_str());
    }
    EXPECT_EQ(CAllocationsInfo::CreateFromFile((m_dir + "missing.conf").c_str()), 0);
    // 8208 8 8 is an accepted set of three values, so this Start succeeds and turns tracking on.
    ASSERT_TRUE(Start("detectionMode: standard\nlistBlockSettings: 8208 8 8\n"));
    EXPECT_TRUE(IsAllocationTrackingOn());
    EXPECT_EQ(CAllocationsInfo::CreateFromFile(Config("").c_str()), 0);  // one tracker only
}

TEST_F(TrackerTest, CleanRunWritesNoIssuesLineOnlyWhenAskedForTheFile) {
    struct Case {
        const char* body;
        const char* line;
    } cases[] = {
        {"detectionMode: standard\nalwaysCreateReportFile: 1\n", "    no memory issues noticed and no memory leaks found\r\n"},
        {"detectionMode: minimal\nalwaysCreateReportFile: 1\n", "    no memory issues detected and no memory leaks found\r\n"},
        {"detectionMode: standard\n", nullptr},
    };
    for (const Case& c : cases) {
        // A balanced new and delete leaves nothing leaked; the mode decides the wording of the
        // clean line, and without alwaysCreateReportFile no file of either kind is written.
        ASSERT_TRUE(Start(c.body));
        void* p = TrackedNew(100, TAVO_HERE);
        TrackedDelete(p, TAVO_HERE);
        std::string report = FinishReport();
        if (c.line == nullptr) {
            EXPECT_TRUE(Files("MemoryAllocation").empty());
        } else {
            EXPECT_NE(report.find(c.line), std::string::npos) << report;
            EXPECT_TRUE(Files("MemoryAllocationIssuesLog_").empty());
        }
        CAllocationsInfo::Destroy();
        // Destroy and deleting the tracker's files let the next case start fresh and count files
        // from zero.
        for (const std::string& f : Files("MemoryAllocation")) unlink((m_dir + f).c_str());
    }
}

TEST_F(TrackerTest, LeaksAreGroupedBySourceLineAndInfo) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    std::vector<void*> leaks;
    for (int i = 0; i < 3; ++i) leaks.push_back(TrackedNew(40, SourceLocation{"Engine/Leaky.cpp", 77}));
    leaks.push_back(TrackedNew(10, SourceLocation{"Engine/Leaky.cpp", 90}));
    SAllocationInfoValue info[2];
    info[0].InitInt64("virtualFd", 12);
    info[1].InitString("owner", "opener", true);
    for (int i = 0; i < 2; ++i)
        leaks.push_back(TrackedNewInfo(8, SourceLocation{"Engine/Leaky.cpp", 95}, 1, 2, info));
    std::string report = FinishReport();
    EXPECT_NE(report.find("-------------------- memory leaks ---------------------"), std::string::npos);
    // ascending totals: 10, 16, 120
    size_t one = report.find("1) 10 bytes in 1 allocation are lost in Engine/Leaky.cpp:90\r\n");
    size_t two = report.find("2) 16 bytes in 2 allocations are lost in Engine/Leaky.cpp:95\r\n"
                             "    each allocation has size of 8 bytes\r\n\r\n    additional info:\r\n"
                             "    virtualFd : 12\r\n    owner : opener\r\n\r\n");
    size_t three = report.find("3) 120 bytes in 3 allocations are lost in Engine/Leaky.cpp:77\r\n"
                               "    each allocation has size of 40 bytes\r\n\r\n");
    EXPECT_NE(one, std::string::npos) << report;
    EXPECT_NE(two, std::string::npos) << report;
    EXPECT_NE(three, std::string::npos) << report;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    // The totals add up as 10 + 16 + 120 = 146 bytes across 1 + 2 + 3 = 6 allocations.
    EXPECT_NE(report.find("\r\nLeaks total size: 146 bytes, leaks total number: 6\r\n\r\n"), std::string::npos);
    // Freeing the leaks after the report keeps TearDown's Destroy from meeting live allocations.
    for (void* p : leaks) TrackedDelete(p, TAVO_HERE);
}

TEST_F(TrackerTest, MinimalModeListsEachLeak) {
    ASSERT_TRUE(Start("detectionMode: minimal\n"));
    void* a = TrackedNew(5, SourceLocation{"Engine/A.cpp", 1});
    void* b = TrackedNew(7, SourceLocation{"Engine/B.cpp", 2});
    // Minimal mode lists each allocation on its own, with file, line and size, instead of grouping
    // them.
    std::string report = FinishReport();
    EXPECT_NE(report.find("1)\r\n    file : Engine/A.cpp\r\n    line : 1\r\n    5 bytes\r\n\r\n"
                          "2)\r\n    file : Engine/B.cpp\r\n    line : 2\r\n    7 bytes\r\n\r\n"
                          "\r\nLeaks total size: 12 bytes, leaks total number: 2\r\n\r\n"),
              std::string::npos)
        << report;
    TrackedDelete(a, TAVO_HERE);
    TrackedDelete(b, TAVO_HERE);
}

TEST_F(TrackerTest, OverrunPastTheRoundedSizeIsReportedAndRepaired) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    uint8_t* p = static_cast<uint8_t*>(TrackedNew(13, SourceLocation{"Engine/Writer.cpp", 5}));
    // A 13-byte request is rounded up to 16, so writing all 16 bytes stays inside the block and
    // the delete logs nothing.
    memset(p, 0xAB, 16);  // up to the next multiple of 8: not detected
    TrackedDelete(p, TAVO_HERE);
    EXPECT_TRUE(Files("MemoryAllocationIssuesLog_").empty());
    p = static_cast<uint8_t*>(TrackedNew(13, SourceLocation{"Engine/Writer.cpp", 6}));
    // Seventeen bytes reach one byte past the rounded size, into the right margin.
    memset(p, 0xAB, 17);  // one byte into the right margin
    TrackedDelete(p, SourceLocation{"Engine/Freer.cpp", 9});
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);  // freed after repair
    std::vector<std::string> logs = Files("MemoryAllocationIssuesLog_");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = Read(logs[0]);
    EXPECT_NE(text.find("memory allocation right margin is corrupted"), std::string::npos) << text;
    // The log gives the margin word as found and as expected, then the delete location and the
    // allocation location.
    EXPECT_NE(text.find("current margin: 0x21847825a7ca49ab, expected margin: 0x21847825a7ca49f1\r\n"
                        "    delete file: Engine/Freer.cpp\r\n    delete line: 9\r\n"
                        "    allocation file: Engine/Writer.cpp\r\n    allocation line: 6\r\n"),
              std::string::npos)
        << text;
}

TEST_F(TrackerTest, OnlyTheExactLiveAddressIsFreed) {
    for (const char* mode : {"detectionMode: standard\n", "detectionMode: minimal\n"}) {
        ASSERT_TRUE(Start(mode));
        uint8_t* p = static_cast<uint8_t*>(TrackedNew(64, TAVO_HERE));
        for (int offset : {8, 16, 24, 1}) TrackedDeleteArray(p + offset, SourceLocation{"Engine/Bad.cpp", 3});
        uint64_t onStack = 0;
        TrackedDelete(&onStack, SourceLocation{"Engine/Bad.cpp", 4});
        // None of the bad frees released anything: the one real allocation is still live and
        // writable.
        EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 1u);
        p[63] = 1;  // still ours
        TrackedDelete(p, TAVO_HERE);
        TrackedDelete(p, SourceLocation{"Engine/Bad.cpp", 5});  // second free: reported, not touched
        EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);
        std::vector<std::string> logs = Files("MemoryAllocationIssuesLog_");
        ASSERT_EQ(logs.size(), 1u);
        std::string text = Read(logs[0]);
        size_t count = 0;
        for (size_t at = text.find("was not able to find allocation prefix"); at != std::string::npos;
             at = text.find("was not able to find allocation prefix", at + 1))
            ++count;
        EXPECT_EQ(count, 6u) << text;
        EXPECT_NE(text.find("    file: Engine/Bad.cpp\r\n    line: 5\r\n"), std::string::npos);
        // mode[15] is the first letter of the mode value after "detectionMode: ", which picks the
        // closing line for standard or minimal mode.
        std::string report = FinishReport();
        // issues were written, so the closing line is the short one
        EXPECT_NE(report.find(mode[15] == 's' ? "    no  memory leaks found\r\n" : "    no memory leaks found\r\n"),
                  std::string::npos)
            << report;
        CAllocationsInfo::Destroy();
        for (const std::string& f : Files("MemoryAllocation")) unlink((m_dir + f).c_str());
    }
}

TEST_F(TrackerTest, UnopenableReportFileFallsBackToStandardError) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    rmdir(m_dir.c_str());  // fails while the directory holds the config
    unlink((m_dir + "tavo.conf").c_str());
    // The directory is now gone, so the tracker cannot open its log file and must write the
    // message to standard error.
    ASSERT_EQ(rmdir(m_dir.c_str()), 0);
    uint64_t word = 0;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(TrackedDelete(&word, TAVO_HERE));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("was not able to find allocation prefix"), std::string::npos);
    CAllocationsInfo::Destroy();
    // The directory is recreated so TearDown's rmdir has something to remove.
    mkdir(m_dir.c_str(), 0700);
}

TEST_F(TrackerTest, UpdateInfoReplacesAValueOfALiveAllocation) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    SAllocationInfoValue info[1];
    info[0].InitInt32("fd", -1);
    void* p = TrackedNewArrayNothrowInfo(16, SourceLocation{"Engine/Sock.cpp", 8}, 1, 1, info);
    ASSERT_NE(p, nullptr);
    // Replacing value 0 with the int32 type it was created with succeeds and returns 1.
    EXPECT_EQ(TrackedUpdateInfo(p, 0, kAllocInfoInt32, "fd", 42, TAVO_HERE), 1);
    // Naming a different type for the same slot returns 0, and the report still shows 42.
    EXPECT_EQ(TrackedUpdateInfo(p, 0, kAllocInfoString, "fd", 0, TAVO_HERE), 0);
    std::string report = FinishReport();
    EXPECT_NE(report.find("    fd : 42\r\n"), std::string::npos) << report;
    TrackedDelete(p, TAVO_HERE);
}

TEST_F(TrackerTest, ImpossibleSizesAreRefused) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    // The nothrow form answers an impossible size with nullptr, the throwing form with
    // std::bad_alloc, and neither leaves a live record.
    EXPECT_EQ(TrackedNewNothrow(SIZE_MAX - 8, TAVO_HERE), nullptr);
    EXPECT_THROW(TrackedNew(SIZE_MAX - 8, TAVO_HERE), std::bad_alloc);
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);
}

TEST_F(TrackerTest, DamagedHeaderKeepsTheBlockAndIsListedAtExit) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    uint8_t* p = static_cast<uint8_t*>(TrackedNew(32, SourceLocation{"Engine/Under.cpp", 11}));
    // The header begins StandardHeaderSize() bytes before the user pointer; its first 8 bytes are
    // left alone and the next 16 are overwritten.
    uint8_t* header = p - CAllocationsInfo::StandardHeaderSize();
    uint8_t saved[16];
    memcpy(saved, header + 8, 16);
    memset(header + 8, 0x11, 16);  // the words after the prefix
    TrackedDelete(p, SourceLocation{"Engine/Under.cpp", 12});
    // The delete refuses a block whose header is damaged, so it stays live and is reported under
    // corrupted leaks.
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 1u);  // left allocated
    std::vector<std::string> logs = Files("MemoryAllocationIssuesLog_");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = Read(logs[0]);
    EXPECT_NE(text.find("memory allocation corrupted header, memory allocation address"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid address is provided to \"delete\"\r\n    file: Engine/Under.cpp\r\n    line: 12"),
              std::string::npos)
        << text;
    std::string report = FinishReport();
    EXPECT_NE(report.find("-------------------- corrupted memory leaks ---------------------"), std::string::npos)
        << report;
    EXPECT_NE(report.find("    no other memory leaks found\r\n"), std::string::npos) << report;
    // Restoring the saved bytes makes the header valid again, so the next delete frees the block.
    memcpy(header + 8, saved, 16);
    TrackedDelete(p, TAVO_HERE);
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);
}

TEST_F(TrackerTest, LeakWithDamagedMarginIsGroupedApart) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    SourceLocation here{"Engine/Over.cpp", 20};
    uint8_t* a = static_cast<uint8_t*>(TrackedNew(8, here));
    uint8_t* b = static_cast<uint8_t*>(TrackedNew(8, here));
    // a[8] is the first byte after an 8-byte allocation, so only a's right margin changes.
    a[8] ^= 0xFF;  // into the right margin
    std::string report = FinishReport();
    EXPECT_NE(report.find("memory allocation right margin is corrupted"), std::string::npos) << report;
    // a and b share a location, but the damaged margin puts a in a group of its own, flagged as
    // corrupted.
    EXPECT_NE(report.find(" 8 bytes in 1 allocation are lost in Engine/Over.cpp:20\r\n\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(" 8 bytes in 1 allocation are lost in Engine/Over.cpp:20\r\n    right margin is corrupted\r\n"),
              std::string::npos)
        << report;
    // Flipping the byte back repairs the margin before both blocks are freed.
    a[8] ^= 0xFF;
    TrackedDelete(a, TAVO_HERE);
    TrackedDelete(b, TAVO_HERE);
}

TEST_F(TrackerTest, ThreadsAllocateAndFreeConcurrently) {
    ASSERT_TRUE(Start("detectionMode: standard\nlistBlockSettings: 65536 8 8\n"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<void*> mine;
            for (int i = 0; i < 3000; ++i) {
                // Sizes run 1 to 200; every third iteration frees the oldest block, so each thread
                // frees 1000 blocks in the loop and its last 2000 afterwards.
                mine.push_back(TrackedNew(static_cast<size_t>(1 + (i + t) % 200), TAVO_HERE));
                if (i % 3 == 2) {
                    TrackedDelete(mine.front(), TAVO_HERE);
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine) TrackedDelete(p, TAVO_HERE);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);
    EXPECT_TRUE(Files("MemoryAllocationIssuesLog_").empty());
}

}  // namespace

TEST_F(TrackerTest, CorruptedInfoIsDumpedByTypeOnUpdateAndDelete) {
    ASSERT_TRUE(Start("detectionMode: standard\n"));
    SAllocationInfoValue info[2];
    info[0].InitInt32("fd", -1);
    info[1].InitString("owner", "opener", true);
    uint8_t* p = static_cast<uint8_t*>(TrackedNewInfo(16, SourceLocation{"Engine/Sock.cpp", 8}, 1, 2, info));
    // The byte 8 bytes before the standard header is flipped, which makes the tracker treat the
    // additional info as corrupted.
    uint8_t* infoChecksum = p - CAllocationsInfo::StandardHeaderSize() - 8;
    infoChecksum[0] ^= 0xFF;
    // The update fails on corrupted info and returns 0, while the delete still frees the block.
    EXPECT_EQ(TrackedUpdateInfo(p, 0, kAllocInfoInt32, "fd", 42, SourceLocation{"Engine/Sock.cpp", 9}), 0);
    TrackedDelete(p, SourceLocation{"Engine/Sock.cpp", 10});
    EXPECT_EQ(CAllocationsInfo::Global()->GetLiveCount(), 0u);  // freed all the same
    std::vector<std::string> logs = Files("MemoryAllocationIssuesLog_");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = Read(logs[0]);
    const std::string dump = "    additional info (corrupted):\r\n    int32 value : -1\r\n    string value : opener\r\n";
    for (const std::string& operation : {std::string("    update info file : Engine/Sock.cpp\r\n    update info line : 9\r\n"),
                                         std::string("    delete file: Engine/Sock.cpp\r\n    delete line: 10\r\n")}) {
        size_t at = text.find(operation);
        ASSERT_NE(at, std::string::npos) << text;
        // For each operation, the corruption message must come before the operation's location
        // lines and the per-type dump after them.
        EXPECT_NE(text.rfind("memory allocation additional info is corrupted", at), std::string::npos);
        EXPECT_NE(text.find("    allocation file : Engine/Sock.cpp\r\n    allocation line : 8\r\n    size : 16\r\n\r\n" + dump,
                            at),
                  std::string::npos)
            << text;
    }
}

/*
 * Checks CLogger and the log helpers. Each line gets a 26-byte newline-date-time prefix and is cut
 * to 511 bytes. Lines collect in 4096-byte buffers, and a full buffer is handed to a flush job,
 * run on the pool when one is given and in place without one. The tests cover writing on Flush, a
 * tick that writes a stale buffer, writers that wait rather than drop when both buffers are busy,
 * and concurrent writers whose lines stay whole and in order. They also cover trimming a log file
 * to a size limit, recognising bracket time stamps, library logging through LogPrintMMF, and
 * escaping control bytes.
 */
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Modules/Log/LogEscape.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "tests/Engine/Multitasking/PoolTestFixture.h"
#include "Engine/Linux/Pal/TestTempDir.h"

class CLoggerTest : public CPoolTestFixture {};

namespace {

class CTempDir : public CTestTempDir {
public:
    CTempDir() : CTestTempDir("tavo-log") {}
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// maxKB and keepKB default to 0 for the tests that do not set a size limit.
SLogFileSettings Settings(const std::string& path, int32_t maxKB = 0, int32_t keepKB = 0) {
    SLogFileSettings s;
    s.Init(path.c_str(), maxKB, keepKB);
    return s;
}

// The format attribute lets the compiler check the arguments as for printf; Print only forwards
// them as a va_list to Write.
int Print(CLogger& logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Print(CLogger& logger, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = logger.Write(format, args);
    va_end(args);
    return r;
}

// Old-content lines as the logs write them: "\n" then text.
std::string Lines(int count, size_t width, char fill) {
    std::string text;
    // Each line is one newline plus width - 1 fill bytes, so the text is count * width bytes.
    for (int i = 0; i < count; ++i) text += "\n" + std::string(width - 1, fill);
    return text;
}

const size_t kPrefix = 26;  // "\nYYYY-MM-DD HH:MM:SS:mmm  "

// Line starts of a log text: newlines followed by a date.
size_t CountLineStarts(const std::string& text) {
    // Counts only newlines followed by a date, so an escaped or joined line end inside a message
    // does not count as a new line.
    const std::regex start("\n\\d{4}-\\d\\d-\\d\\d ");
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), start), std::sregex_iterator()));
}

}  // namespace

TEST_F(CLoggerTest, PrefixIsNewlineDateTimeMillisecondsAndTwoBlanks) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    // The time zone is set to UTC so the fixed epoch time gives a known stamp, and the caller's
    // setting is restored afterwards.
    setenv("TZ", "UTC0", 1);
    tzset();
    char prefix[64];
    int n = LogFormatPrefix(prefix, sizeof(prefix), 1704164645, 7);  // 2024-01-02 03:04:05 UTC
    EXPECT_EQ(std::string(prefix, static_cast<size_t>(n)), "\n2024-01-02 03:04:05:007  ");
    EXPECT_EQ(static_cast<size_t>(n), kPrefix);
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    // LogTimestamp returns a tracked array that the caller frees with TrackedDeleteArray.
    char* stamp = LogTimestamp();
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(std::regex_match(stamp, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}  ")));
    TrackedDeleteArray(stamp, TAVO_HERE);
}

TEST_F(CLoggerTest, LinesAreStoredCutTo511AndWrittenOnFlush) {
    CTempDir dir;
    CLogger logger(nullptr, Settings(dir.File("a.log")), nullptr, nullptr, LOG_ACCESS);
    EXPECT_EQ(Print(logger, "x %d", 1), 0);
    EXPECT_EQ(Print(logger, "%s", std::string(600, 'a').c_str()), 0);
    EXPECT_EQ(ReadFile(dir.File("a.log")), "");
    logger.Flush();
    std::string text = ReadFile(dir.File("a.log"));
    std::regex line("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}  ");
    // Two prefixes (52 bytes) plus "x 1" plus the 600-byte line cut to 511 gives 566 bytes.
    ASSERT_EQ(text.size(), 2 * kPrefix + 3 + 511);
    EXPECT_TRUE(std::regex_search(text.substr(0, kPrefix), line));
    EXPECT_EQ(text.substr(kPrefix, 3), "x 1");
    EXPECT_EQ(text.substr(2 * kPrefix + 3), std::string(511, 'a'));
}

TEST_F(CLoggerTest, ALineThatFillsTheBufferExactlyIsKept) {
    CTempDir dir;
    CLogger logger(nullptr, Settings(dir.File("b.log")), nullptr, nullptr, LOG_ERROR);
    // 486 bytes plus the 26-byte prefix make 512-byte lines, so eight of them fill the buffer
    // exactly.
    std::string message(512 - kPrefix, 'm');  // 8 lines of 512 bytes fill 4096
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Print(logger, "%s", message.c_str()), 0);
    EXPECT_EQ(ReadFile(dir.File("b.log")).size(), 0u);
    // The ninth line does not fit, so the full 4096 bytes are written; "next" stays buffered until
    // Flush adds 26 + 4 bytes.
    ASSERT_EQ(Print(logger, "%s", "next"), 0);  // no room: the full buffer is handed over
    EXPECT_EQ(ReadFile(dir.File("b.log")).size(), 4096u);
    logger.Flush();
    EXPECT_EQ(ReadFile(dir.File("b.log")).size(), 4096u + kPrefix + 4);
}

TEST_F(CLoggerTest, DisabledLogIsNotCreatedAndStaleBufferIsWrittenByTheTick) {
    CTempDir dir;
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    LogsCreate(&pool, Settings(dir.File("access.log")), Settings(LOG_DISABLED_PATH), Settings(LOG_DISABLED_PATH),
               nullptr, nullptr);
    EXPECT_EQ(g_errorLog, nullptr);
    EXPECT_EQ(g_debugLog, nullptr);
    // LogPrint on a null logger, as a disabled log is, returns -1.
    EXPECT_EQ(LogPrint(g_errorLog, "never"), -1);
    ASSERT_NE(g_accessLog, nullptr);
    ASSERT_EQ(LogPrint(g_accessLog, "pending"), 0);
    uint64_t last = static_cast<uint64_t>(g_accessLog->GetLastHandOverMs());
    // A buffer is written by the tick only once it is more than 2000 ms past the last hand-over,
    // so +2000 writes nothing and +2001 does.
    LogsTick(last + 2000);  // not yet stale
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(dir.File("access.log")), "");
    LogsTick(last + 2001);
    // The write runs on the pool thread, so the file is polled for up to about five seconds.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 5000; ++i) {
            if (ReadFile(dir.File("access.log")).find("pending") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }());
    LogsDestroy();
    while (pool.IsIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A hook that blocks its first write holds the flush job busy.
struct SBlockingHook {
    std::mutex mutex;
    std::condition_variable cv;
    bool blocked = true;
    bool entered = false;
    std::string received;

    // Signals that the flush job has entered, then holds it until the test clears blocked; only
    // after that is the data recorded.
    static void Write(int, const char* data, uint32_t length, void* argument) {
        auto* self = static_cast<SBlockingHook*>(argument);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [self] { return !self->blocked; });
        self->received.append(data, length);
    }
};

// Both buffers full (one held by a slow flush on purpose, the other filled):
// the next lines wait for the write instead of being dropped.
TEST_F(CLoggerTest, FullBuffersMakeTheWriterWaitInsteadOfDropping) {
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    SBlockingHook hook;
    // The hook takes the written data in place of a file, so the path is not used.
    auto* logger = new CLogger(&pool, Settings("/unused"), &SBlockingHook::Write, &hook, LOG_DEBUG);
    std::string message(512 - kPrefix, 'm');
    // Eight lines fill the first buffer; the ninth hands it to the flush job, which blocks in the
    // hook, and the ninth line goes into the second buffer.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Print(*logger, "%s", message.c_str()), 0);  // 9th hands over
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, std::chrono::seconds(10), [&] { return hook.entered; }));
    }
    // SwapBuffers returns -1 while the flush job is busy and keeps the buffer it has.
    EXPECT_EQ(logger->SwapBuffers(), -1);  // the tick meets the busy job: the buffer is kept

    std::vector<int> results;
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    std::thread writer([&] {
        // Seven more 512-byte lines plus the ninth fill the second buffer (8 * 512 = 4096), so the
        // "late" lines find no room.
        for (int i = 0; i < 7; ++i) results.push_back(Print(*logger, "%s", message.c_str()));  // full again
        for (int i = 1; i <= 3; ++i) results.push_back(Print(*logger, "late %d", i));
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    {
        // A writer that drops returns at once; one that waits is still
        // blocked when the flush is let go.
        std::unique_lock<std::mutex> lock(doneMutex);
        // This waits at most 300 ms; a writer that waits for room is still blocked then, so done
        // stays false.
        doneCv.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; });
    }
    {
        std::lock_guard<std::mutex> lock(hook.mutex);
        hook.blocked = false;
    }
    hook.cv.notify_all();
    writer.join();
    // All ten writes return 0, and nothing is counted as dropped.
    EXPECT_EQ(results, std::vector<int>(10, 0));
    EXPECT_EQ(logger->GetDroppedCount(), 0u);
    logger->Flush();
    delete logger;
    while (pool.IsIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(hook.mutex);
    EXPECT_EQ(hook.received.find("Log lines dropped"), std::string::npos);
    size_t late1 = hook.received.find("late 1"), late2 = hook.received.find("late 2"),
           late3 = hook.received.find("late 3");
    ASSERT_NE(late3, std::string::npos);
    EXPECT_LT(late1, late2);
    EXPECT_LT(late2, late3);
    size_t lines = 0;
    for (char c : hook.received) lines += c == '\n';
    // 9 + 7 + 3 lines, each starting with a newline, give 19 newlines, so each line was written
    // exactly once.
    EXPECT_EQ(lines, 19u);  // every line, once
}

TEST_F(CLoggerTest, ConcurrentWritersAndFlushesKeepLinesWholeOrderedAndAccounted) {
    CTempDir dir;
    CThreadPool pool(1, 2, 2, 2, 100);
    ASSERT_EQ(pool.Init(), 1);
    std::string path = dir.File("c.log");
    auto* logger = new CLogger(&pool, Settings(path), nullptr, nullptr, LOG_ACCESS);
    const int kThreads = 4, kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                Print(*logger, "t%d line %d %s", t, i, std::string(static_cast<size_t>(i % 90), 'p').c_str());
                // Thread 0 flushes every 500 lines, so flushes race with the other writers.
                if (t == 0 && i % 500 == 0) logger->Flush();
            }
        });
    }
    for (auto& t : threads) t.join();
    logger->Flush();
    delete logger;
    while (pool.IsIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::string text = ReadFile(path);
    // Each line is either a thread's numbered line or a "Log lines dropped" summary, whose count
    // is group 4.
    std::regex lineRe("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}  (t(\\d) line (\\d+) p*|Log lines dropped: (\\d+))");
    std::vector<int> last(kThreads, -1);
    long received = 0, dropped = 0;
    std::stringstream lines(text);
    std::string line;
    // The text starts with a newline, so the first getline reads an empty string.
    std::getline(lines, line);  // text starts with a newline
    EXPECT_EQ(line, "");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
        if (m[4].matched) {
            dropped += std::stol(m[4]);
            continue;
        }
        int t = std::stoi(m[2]), i = std::stoi(m[3]);
        // Each thread's line numbers must rise strictly through the file, so its lines keep their
        // order across buffers.
        EXPECT_GT(i, last[t]) << "thread " << t;
        last[t] = i;
        ++received;
    }
    EXPECT_EQ(received, static_cast<long>(kThreads) * kLines);
    EXPECT_EQ(dropped, 0);
}

TEST_F(CLoggerTest, SizeLimitKeepsTheMostRecentPartFromALineStart) {
    CTempDir dir;
    // 64 lines of 64 bytes make exactly one 4096-byte buffer.
    std::string fresh = Lines(64, 64, 'n');  // one 4096-byte buffer
    struct Case {
        const char* name;
        int32_t maxKB, keepKB;
        size_t oldBytes;
        size_t expectMax;
        bool expectOld;
    };
    // For example, 1014 old lines of 100 bytes (101400) plus 4096 new bytes exceed 100 KB, so only
    // up to the keep size stays. keepKB 0 keeps half the limit, and a keep size below 4096 keeps
    // only the tail of the new buffer.
    const Case cases[] = {
        {"keep 10 of 100", 100, 10, 100 * 1024 - 1000, 10 * 1024, true},
        {"keep >= limit stops at the limit", 100, 100, 100 * 1024 - 1000, 100 * 1024, true},
        {"keep 0 keeps half", 100, 0, 100 * 1024 - 1000, 50 * 1024, true},
        {"keep below one buffer", 8, 2, 8 * 1024 - 100, 2 * 1024, false},
    };
    for (const Case& c : cases) {
        std::string path = dir.File("size.log");
        std::string old = Lines(static_cast<int>(c.oldBytes / 100), 100, 'o');
        WriteFile(path, old);
        LogFileWrite(Settings(path, c.maxKB, c.keepKB), fresh.data(), static_cast<uint32_t>(fresh.size()));
        std::string text = ReadFile(path);
        SCOPED_TRACE(c.name);
        EXPECT_LE(text.size(), c.expectMax);
        EXPECT_GT(text.size(), 0u);
        if (c.keepKB >= c.maxKB) {
            EXPECT_EQ(text.size(), static_cast<size_t>(c.maxKB) * 1024);
            continue;
        }
        if (c.expectOld) {
            // Old content from a line start (without its newline), then the new buffer whole.
            EXPECT_EQ(text[0], 'o');
            EXPECT_EQ(text.substr(text.size() - fresh.size()), fresh);
            // Old lines are 100 bytes and the kept part starts just after a newline, so the first
            // newline falls at an offset of 99 modulo 100.
            EXPECT_EQ(text.find('\n') % 100, 99u);
        } else {
            // With only 2 KB kept, the file is the tail of the new buffer, starting at one of its
            // newlines.
            EXPECT_EQ(text[0], '\n');
            EXPECT_EQ(fresh.substr(fresh.size() - text.size()), text);
        }
        // Writing again never empties the file.
        LogFileWrite(Settings(path, c.maxKB, c.keepKB), fresh.data(), static_cast<uint32_t>(fresh.size()));
        EXPECT_GT(ReadFile(path).size(), 0u);
    }
}

TEST_F(CLoggerTest, BracketTimeStampRecognition) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Two colons between brackets with only digits around them match, even with an empty last
    // group as in "[1:2:]"; one colon, a letter or a missing closing bracket do not.
    const Case cases[] = {{"[12:34:56] x", true}, {"[1:2:]", true}, {"[12:34]", false},
                          {"[]", false},          {"[12:3a:4]", false}, {"[12:34:56", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsBracketTimeStamp(c.text, static_cast<uint32_t>(strlen(c.text))), c.expected) << c.text;
}

TEST_F(CLoggerTest, LibraryEntryWritesToTheErrorLogWhileItExists) {
    CTempDir dir;
    {
        CThreadPool pool(1, 1, 1, 1, 100);
        ASSERT_EQ(pool.Init(), 1);
        LogsCreate(&pool, Settings(LOG_DISABLED_PATH), Settings(dir.File("error.log")), Settings(LOG_DISABLED_PATH),
                   nullptr, nullptr);
        // LogPrintMMF writes to the error log while it exists and returns -1 once LogsDestroy has
        // run.
        EXPECT_EQ(LogPrintMMF("box %s", "moov"), 0);
        ASSERT_EQ(LogPrint(g_errorLog, "busy job"), 0);
        // A flush job may be queued or running when LogsDestroy runs; both lines must still reach
        // the file.
        g_errorLog->SwapBuffers();  // a flush job may be queued or running now
        LogsDestroy();              // the pool goes right after: nothing may leak
    }
    EXPECT_EQ(LogPrintMMF("late"), -1);
    std::string text = ReadFile(dir.File("error.log"));
    EXPECT_NE(text.find("box moov"), std::string::npos);
    EXPECT_NE(text.find("busy job"), std::string::npos);
}

// A peer's text printed into a line can neither end the line, forge another
// one nor reach a terminal as an escape sequence: every control byte is
// written as \xNN, but for a line end at the very end of the line.
TEST_F(CLoggerTest, ControlBytesOfPrintedTextsAreEscaped) {
    CTempDir dir;
    CLogger logger(nullptr, Settings(dir.File("c.log")), nullptr, nullptr, LOG_ACCESS);
    struct Case {
        const char* format;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"url %s", "rtmp://h/live\r\n2024-01-01 00:00:00:000  Accepted source",
         "url rtmp://h/live\\x0d\\x0a2024-01-01 00:00:00:000  Accepted source"},
        {"agent \"%s\"", "\x1b]0;title\x07\x1b[31mred", "agent \"\\x1b]0;title\\x07\\x1b[31mred\""},
        {"%s|", std::string("a\tb\x7f" "c\x01", 6), "a\\x09b\\x7fc\\x01|"},
        {"UTF-8 %s", "caf\xc3\xa9 \xe2\x82\xac|", "UTF-8 caf\xc3\xa9 \xe2\x82\xac|"},
        {"line end at the end %s", "x\ny\r\n", "line end at the end x\\x0ay\r\n"},
        {"%s", std::string(200, '\x1b'), ""},  // cut before an escape: 127 whole ones
    };
    std::string expected;
    for (const Case& c : cases) {
        ASSERT_EQ(Print(logger, c.format, c.text.c_str()), 0);
        std::string want = c.logged;
        // The 200 escape bytes each become 4 bytes: 127 escapes take 508 of the 511 bytes, and a
        // 128th would need 512, so the line is cut before it.
        if (want.empty())
            for (int i = 0; i < 127; ++i) want += "\\x1b";
        expected += want;
    }
    logger.Flush();
    std::string text = ReadFile(dir.File("c.log"));
    // Without the prefixes (each a real line start) the lines are the texts.
    const std::string lines =
        std::regex_replace(text, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}  "), "");
    // One line start per case shows that no printed text ended a line or forged a dated one.
    EXPECT_EQ(CountLineStarts(text), std::size(cases));
    EXPECT_EQ(expected, lines);

    char out[8];
    // The return value is the length written; "ab" plus the 4-byte escape gives 6, which fits the
    // 8-byte output with its terminator.
    EXPECT_EQ(LogEscapeControlBytes("ab\x01", 3, 0, out, sizeof(out)), 6u);
    EXPECT_STREQ(out, "ab\\x01");
    // Here "abcd" plus a 4-byte escape would need 8 characters, one more than fits, so the escape
    // is left out and the final line end is kept raw, giving 5.
    EXPECT_EQ(LogEscapeControlBytes("abcd\x01\n", 6, 1, out, sizeof(out)), 5u);  // no room for the escape
    EXPECT_STREQ(out, "abcd\n");
}

/*
 * Checks that a dispatcher delivers each handled callback type to a fake host as one formatted
 * line, running it on one of two lanes, each with its own thread and order. It also checks that
 * posting copies or takes over the data it is given. The fake host records each call's text and
 * thread and can hold a named call until released. It is reset before and after each test, so
 * recorded calls never carry over. Tests post through PostCallback, wait for the host to reach a
 * call count, then inspect the recorded texts.
 */
#include "Engine/API/CCallbackDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "FakeHost.h"

namespace {

char* HeapText(const char* text)
{
    // Sized strlen plus one for the terminator; the posted record takes the block over, so the
    // test never frees it.
    char* copy = static_cast<char*>(TrackedNewArray(strlen(text) + 1, TAVO_HERE));
    strcpy(copy, text);
    return copy;
}

STranscoderServiceRecord* ServiceArray()
{
    // Two service records on the tracked heap for type 23; the expected line prints each as
    // "name":port#last field, so ts1, 9000 and 3 give "ts1":9000#3.
    auto* a = static_cast<STranscoderServiceRecord*>(TrackedNewArray(2 * sizeof(STranscoderServiceRecord), TAVO_HERE));
    a[0] = {"ts1", 9000, 1, 0, 0, 0, 0, 3};
    a[1] = {"ts2", 9001, 2, 0, 0, 0, 0, 4};
    return a;
}

int32_t* IdArray()
{
    // Ids for type 24, printed as #3 #4 after the count 2.
    auto* a = static_cast<int32_t*>(TrackedNewArray(2 * sizeof(int32_t), TAVO_HERE));
    a[0] = 3;
    a[1] = 4;
    return a;
}

// Atomics because the dispatcher may call RecordKick off the test thread while the test reads
// these fields.
struct SKick {
    std::atomic<int> count{0};
    std::atomic<int64_t> fd{0};
    std::atomic<int> flag{0};
} g_kick;

// Given to SetKickFd: stores the fd and flag of the latest kick and counts the calls, always
// returning 0.
int RecordKick(CServer*, int64_t fd, int flag)
{
    g_kick.fd = fd;
    g_kick.flag = flag;
    g_kick.count++;
    return 0;
}

class CCallbackDispatcherTest : public ::testing::Test {
protected:
    // Only the kick count is zeroed; fd and flag keep the last kick's values, which is all the
    // slow-sink test checks.
    void SetUp() override
    {
        FakeHostReset();
        g_kick.count = 0;
    }
    void TearDown() override { FakeHostReset(); }
};

// One row per handled type: a lambda that posts it with its arguments, and the exact text the host
// must record.
struct SPostCase {
    int type;
    std::function<int(CCallbackDispatcher*)> post;
    const char* expected;
};

TEST_F(CCallbackDispatcherTest, EveryTypeReachesTheHostWithItsValuesOnItsLaneInOrder)
{
    // emptyTexts shows that an empty methodName and a null description both print as null, as case
    // 22 expects.
    SCallbackStreamInfo info = {7, "recv", -3, 4, "peer reset"};
    SCallbackStreamInfo emptyTexts = {1, "", 0, 0, nullptr};
    SConnectionCloseRecord stats = {1000, 2000, 1, 2, 104, 32};
    SCallbackPublishRecord summary = {{1, 2, 3, 4, 5, 6}};
    // 0x123456789 needs more than 32 bits; the host must print 4886718345, so the 64-bit value is
    // carried whole.
    const int64_t big = 0x123456789LL;
    STranscoderStatisticsEntry entry = {};
    entry.name = "cam";
    // A two-node list: the first points to the second, which ends in nullptr and has no entry, so
    // they print as #2:1 "cam" and #5:-1.
    STranscoderStatistics statistics[2] = {{&statistics[1], 2, &entry, 1}, {nullptr, 5, nullptr, -1}};
    const SPostCase cases[] = {
        {0, [](auto d) { return PostCallback(d, 0, int64_t(5), "rtmp://h/app/s", 0, "10.0.0.2", 1935); },
         "onConnect 5 \"rtmp://h/app/s\" 0 \"10.0.0.2\" 1935"},
        {1, [](auto d) { return PostCallback(d, 1, int64_t(5), "app", "s"); }, "onSourceStreamCreate 5 \"app\" \"s\""},
        {2, [&](auto d) { return PostCallback(d, 2, int64_t(5), &info); },
         "onStreamClose 5 { 7 \"recv\" -3 4 \"peer reset\" }"},
        {3, [&](auto d) { return PostCallback(d, 3, int64_t(5), "app", nullptr, &summary, HeapText("tracks")); },
         "onPublish 5 \"app\" null 1,2,3,4,5,6 \"tracks\""},
        {4, [](auto d) { return PostCallback(d, 4, int64_t(6), "app", "s"); }, "onPlay 6 \"app\" \"s\""},
        {5, [](auto d) { return PostCallback(d, 5, int64_t(6), "app", "s"); }, "onPushDone 6 \"app\" \"s\""},
        {6, [&](auto d) { return PostCallback(d, 6, int64_t(-2), "/rec/a.mp4", big, int64_t(-1)); },
         "onFileStored -2 \"/rec/a.mp4\" 4886718345 -1"},
        {7, [](auto d) { return PostCallback(d, 7, int64_t(8), "/rec/b.mp4"); }, "onFileCreated 8 \"/rec/b.mp4\""},
        {8, [](auto d) { return PostCallback(d, 8, int64_t(8), nullptr); }, "onFileOpened 8 null"},
        {9, [&](auto d) { return PostCallback(d, 9, big); }, "onFileClosed 4886718345"},
        {11, [](auto d) { return PostCallback(d, 11, int64_t(9), "a", "b"); }, "onTranscoderPull 9 \"a\" \"b\""},
        {12, [](auto d) { return PostCallback(d, 12, int64_t(9), "a", "b"); }, "onTranscoderPush 9 \"a\" \"b\""},
        {13, [](auto d) { return PostCallback(d, 13, int64_t(9), "meta", -5); }, "onMetaChunk 9 \"meta\" -5"},
        {14, [](auto d) { return PostCallback(d, 14, int64_t(9), 85); }, "onSlowSink 9 85"},
        {15, [](auto d) { return PostCallback(d, 15, int64_t(9), "hello", 3); }, "onUserMessage 9 \"hello\" 3"},
        {16, [&](auto d) { return PostCallback(d, 16, "cpu", 1, -2, big, int64_t(4), 5); },
         "onMetricsUpdate \"cpu\" 1 -2 4886718345 4 5"},
        {17, [](auto d) { return PostCallback(d, 17, int64_t(9), "bad"); }, "onError 9 \"bad\""},
        {18, [](auto d) { return PostCallback(d, 18, int64_t(10)); }, "onEventBuffer 10"},
        {19, [](auto d) { return PostCallback(d, 19, int64_t(10)); }, "onEventBufferEnd 10"},
        {20, [](auto d) { return PostCallback(d, 20, int64_t(10), 1, 2); }, "onEventTrigger 10 1 2"},
        {21, [](auto d) { return PostCallback(d, 21, int64_t(11), 0, "1.2.3.4", 554); },
         "onConnectionOpen 11 0 \"1.2.3.4\" 554"},
        {22, [&](auto d) { return PostCallback(d, 22, int64_t(11), &emptyTexts, &stats); },
         "onConnectionClose 11 { 1 null 0 0 null } 1000 2000 1 2 104 32"},
        // 23 and 24 hand over tracked arrays (freed after the call, ASan
        // checks); 27 passes a list that stays the poster's here.
        {23, [](auto d) { return PostCallback(d, 23, 1, 2, ServiceArray()); },
         "onConnectTranscoderServices 1 2 \"ts1\":9000#3 \"ts2\":9001#4"},
        {24, [](auto d) { return PostCallback(d, 24, 4, 2, IdArray()); }, "onDisconnectTranscoderServices 4 2 #3 #4"},
        {25, [](auto d) { return PostCallback(d, 25, 7, 8); }, "onTranscoderServiceStateChanged 7 8"},
        {26, [&](auto d) { return PostCallback(d, 26, -1, big); }, "onStartTranscoding -1 4886718345"},
        {27, [&](auto d) { return PostCallback(d, 27, 9, &statistics[0]); },
         "onTranscoderStatistics 9 #2:1 \"cam\" #5:-1"},
        {28, [](auto d) { return PostCallback(d, 28, int64_t(12), 1, 0, 3); }, "onIceCandidatesReady 12 1 0 3"},
        {29, [](auto d) { return PostCallback(d, 29, int64_t(12), 1, 2); }, "onWebRtcStreamingStart 12 1 2"},
        {30, [](auto d) { return PostCallback(d, 30, int64_t(12)); }, "onCloseWebRtcSession 12"},
        {31, [](auto d) { return PostCallback(d, 31, int64_t(12)); }, "onSetWebRtcRemoteOffer 12"},
        {32, [](auto d) { return PostCallback(d, 32, 77, HeapText("GET /userRequest"), 16, HeapText("a=b")); },
         "onHttpRequest 77 \"GET /userRequest\" 16 \"a=b\""},
    };

    // The host records only text and thread, so each expected text is mapped back to its type.
    std::map<std::string, int> typeOf;
    {
        // Scoped so the dispatcher is destroyed once all calls have arrived, before the recorded
        // calls are checked.
        CCallbackDispatcher dispatcher;
        for (const SPostCase& c : cases) {
            typeOf[c.expected] = c.type;
            // Every handled type returns 0 on post; the streamed type names the failing case.
            ASSERT_EQ(c.post(&dispatcher), 0) << c.type;
        }
        // Posting copied the texts: overwrite the poster's record now.
        info.methodName = "XXXX";
        // Waits for all deliveries before the destructor runs at the end of the scope.
        ASSERT_TRUE(FakeHostWaitCalls(std::size(cases)));
    }

    std::vector<SHostCall> calls = FakeHostCalls();
    ASSERT_EQ(calls.size(), std::size(cases));
    // The first thread seen on each lane; every later call on that lane must have run on it.
    std::thread::id laneThread[2];
    // Post position of the previous call on each lane; positions must rise within a lane, while
    // the two lanes may interleave.
    int lastIndex[2] = {-1, -1};
    std::map<int, int> postIndex;
    for (size_t i = 0; i < std::size(cases); i++)
        postIndex[cases[i].type] = static_cast<int>(i);
    for (const SHostCall& call : calls) {
        auto found = typeOf.find(call.m_text);
        ASSERT_NE(found, typeOf.end()) << "unexpected call: " << call.m_text;
        int type = found->second;
        // Types 13, 14, 15 and 17 belong to lane 1, every other handled type to lane 0.
        int lane = (type == 13 || type == 14 || type == 15 || type == 17) ? 1 : 0;
        if (laneThread[lane] == std::thread::id())
            laneThread[lane] = call.m_thread;
        EXPECT_EQ(call.m_thread, laneThread[lane]) << call.m_text;
        EXPECT_GT(postIndex[type], lastIndex[lane]) << "out of order on lane " << lane << ": " << call.m_text;
        lastIndex[lane] = postIndex[type];
    }
    // The two lanes use different threads, and neither is the posting thread.
    EXPECT_NE(laneThread[0], laneThread[1]);
    EXPECT_NE(laneThread[0], std::this_thread::get_id());
    EXPECT_NE(laneThread[1], std::this_thread::get_id());
}

// Types 10 and 33, a negative type and a null dispatcher are refused with -1; only the valid post
// afterwards is recorded.
TEST_F(CCallbackDispatcherTest, IgnoredTypesCreateNothing)
{
    CCallbackDispatcher dispatcher;
    EXPECT_EQ(PostCallback(&dispatcher, 10, int64_t(1)), -1);
    EXPECT_EQ(PostCallback(&dispatcher, 33, int64_t(1)), -1);
    EXPECT_EQ(PostCallback(&dispatcher, -1, int64_t(1)), -1);
    EXPECT_EQ(PostCallback(nullptr, 9, int64_t(1)), -1);
    EXPECT_EQ(PostCallback(&dispatcher, 9, int64_t(2)), 0);
    ASSERT_TRUE(FakeHostWaitCalls(1));
    std::vector<SHostCall> calls = FakeHostCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].m_text, "onFileClosed 2");
}

TEST_F(CCallbackDispatcherTest, BlockedLaneDoesNotHoldUpTheOther)
{
    // Round 0 blocks lane 0 with onConnect, round 1 blocks lane 1 with onError; each time one job
    // waits behind the block while two jobs on the other lane get through.
    for (int blockedLane = 0; blockedLane < 2; blockedLane++) {
        // Reset per round, since both rounds share one fixture.
        FakeHostReset();
        const char* blocker = blockedLane == 0 ? "onConnect" : "onError";
        FakeHostBlock(blocker);
        CCallbackDispatcher dispatcher;
        if (blockedLane == 0)
            PostCallback(&dispatcher, 0, int64_t(1), "u", 0, "h", 1);
        else
            PostCallback(&dispatcher, 17, int64_t(1), "stuck");
        // Waits until the lane thread is inside the blocked call, so the next post is known to
        // queue behind it.
        ASSERT_TRUE(FakeHostWaitBlocked(blocker));
        // Queued behind the blocked call on the same lane.
        PostCallback(&dispatcher, blockedLane == 0 ? 9 : 13, int64_t(2), "m", 0);
        // The other lane delivers all the same.
        PostCallback(&dispatcher, blockedLane == 0 ? 14 : 18, int64_t(3), 50);
        PostCallback(&dispatcher, blockedLane == 0 ? 15 : 19, int64_t(4), "x", 1);
        // Three calls: the blocked one, recorded when it entered the host, plus the two from the
        // free lane.
        ASSERT_TRUE(FakeHostWaitCalls(3));
        std::vector<SHostCall> calls = FakeHostCalls();
        ASSERT_EQ(calls.size(), 3u);
        if (blockedLane == 0) {
            EXPECT_EQ(calls[1].m_text, "onSlowSink 3 50");
            EXPECT_EQ(calls[2].m_text, "onUserMessage 4 \"x\" 1");
        } else {
            EXPECT_EQ(calls[1].m_text, "onEventBuffer 3");
            EXPECT_EQ(calls[2].m_text, "onEventBufferEnd 4");
        }
        // Releasing the blocked call lets the queued job run, so it arrives fourth.
        FakeHostRelease();
        ASSERT_TRUE(FakeHostWaitCalls(4));
        calls = FakeHostCalls();
        EXPECT_EQ(calls[3].m_text, blockedLane == 0 ? "onFileClosed 2" : "onMetaChunk 2 \"m\" 0");
    }
}

TEST_F(CCallbackDispatcherTest, NegativeSlowSinkAnswerClosesTheViewer)
{
    CCallbackDispatcher dispatcher;
    // Posts type 14 with the host answering 0, 5 and -1 in turn; only -1 triggers the kick, with
    // fd 42 (40 + 2) and flag 1.
    dispatcher.SetKickFd(&RecordKick);
    const int answers[] = {0, 5, -1};
    for (size_t i = 0; i < std::size(answers); i++) {
        FakeHostSetSlowSinkAnswer(answers[i]);
        PostCallback(&dispatcher, 14, int64_t(40 + i), 90);
        // A marker behind it on the same lane: the answer has been acted on.
        PostCallback(&dispatcher, 17, int64_t(0), "marker");
        // Two calls per round, so after round i the host has seen 2 * (i + 1).
        ASSERT_TRUE(FakeHostWaitCalls(2 * (i + 1)));
        // The count is cumulative over the rounds; it stays 0 for 0 and 5 and becomes 1 at -1,
        // which only works because the negative answer comes last.
        EXPECT_EQ(g_kick.count.load(), answers[i] < 0 ? 1 : 0) << answers[i];
    }
    EXPECT_EQ(g_kick.fd.load(), 42);
    EXPECT_EQ(g_kick.flag.load(), 1);
}

TEST_F(CCallbackDispatcherTest, FullLaneDropsTheJobAndQueuedJobsAreNeverDeliveredAfterDestruction)
{
    FakeHostBlock("onConnect");
    // The 2 lets two jobs wait in each lane, as the posts below show.
    auto* dispatcher = new CCallbackDispatcher(2);
    ASSERT_EQ(PostCallback(dispatcher, 0, int64_t(1), "u", 0, "h", 1), 0);
    ASSERT_TRUE(FakeHostWaitBlocked("onConnect"));
    // Two wait in the lane; the third finds it full and is freed with its
    // record, including the blocks it hands over.
    EXPECT_EQ(PostCallback(dispatcher, 7, int64_t(2), "/a"), 0);
    EXPECT_EQ(PostCallback(dispatcher, 32, 3, HeapText("GET /"), 5, HeapText("q")), 0);
    EXPECT_EQ(PostCallback(dispatcher, 3, int64_t(4), "app", "s", nullptr, HeapText("tracks")), -1);
    // Lane B still has room.
    EXPECT_EQ(PostCallback(dispatcher, 17, int64_t(5), "b"), 0);
    // The blocked onConnect and lane 1's onError.
    ASSERT_TRUE(FakeHostWaitCalls(2));

    // Deleted on its own thread so the test thread stays free to release the host while the
    // destructor stops the lanes.
    std::thread destroyer([dispatcher] { delete dispatcher; });
    // Give the destruction time to stop the lanes before the host returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FakeHostRelease();
    destroyer.join();
    // Only two calls: the jobs still waiting in lane 0 were dropped by the destruction rather than
    // delivered after it.
    std::vector<SHostCall> calls = FakeHostCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].m_text, "onConnect 1 \"u\" 0 \"h\" 1");
    EXPECT_EQ(calls[1].m_text, "onError 5 \"b\"");
}

// For "connect" the block ends at sizeof the struct plus 7 plus 1; methodName's copy ending
// exactly there shows it sits right after the struct. The empty description becomes nullptr and
// takes no space.
TEST(CopyCallbackRecordTest, OneBlockWithBothTexts)
{
    SCallbackStreamInfo info = {3, "connect", 111, 0, ""};
    SCallbackStreamInfo* copy = CopyCallbackRecord(&info);
    EXPECT_EQ(copy->reason, 3);
    EXPECT_EQ(copy->errorCode, 111);
    ASSERT_NE(copy->methodName, nullptr);
    EXPECT_STREQ(copy->methodName, "connect");
    EXPECT_NE(copy->methodName, info.methodName);
    EXPECT_EQ(copy->description, nullptr);
    const char* blockEnd = reinterpret_cast<const char*>(copy) + sizeof(SCallbackStreamInfo) + strlen("connect") + 1;
    EXPECT_EQ(copy->methodName + strlen("connect") + 1, blockEnd);
    // One TrackedDeleteArray frees the struct and its text together.
    TrackedDeleteArray(copy, TAVO_HERE);
}

}  // namespace

// The media chunk queue: accounting by time-stamp gaps, the duration limit,
// new accounting runs, kind 6 with its own duration, control chunks bounded
// by count, and the peak duration.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"

namespace {

struct SStep {
    uint32_t kind;
    int64_t timeMs;
    int64_t durationMs;
    int expect;            // Push answer
    uint32_t queuedAfter;  // queued duration after the push
};

struct SCase {
    const char* name;
    uint32_t limit;
    std::vector<SStep> steps;
};

TEST(CMediaChunksQueue, PushAccountsGapsAndRefusesOverTheLimit)
{
    const int Q = CMediaChunksQueue::kQueued;
    const int R = CMediaChunksQueue::kRefused;
    const int F = CMediaChunksQueue::kFull;
    const SCase cases[] = {
        {"limit 60 ms", 60, {{0, 0, 0, Q, 0}, {0, 40, 0, Q, 40}, {0, 80, 0, F, 40}}},
        {"gap of 1500 counts, 1501 starts a run", 5000,
         {{1, 0, 0, Q, 0}, {1, 1500, 0, Q, 1500}, {1, 3001, 0, Q, 1500}, {1, 3011, 0, Q, 1510}}},
        {"a jump forward or backwards starts a run", 5000,
         {{0, 1000, 0, Q, 0}, {0, 3000, 0, Q, 0}, {0, 100, 0, Q, 0}, {0, 140, 0, Q, 40}}},
        {"kind 6: zero duration and no later time refused, gap cut to the duration", 5000,
         {{6, 100, 0, R, 0}, {6, 100, 20, Q, 0}, {6, 100, 20, R, 0}, {6, 200, 20, Q, 20}}},
        {"kinds 3, 5 and unknown refused; metadata queued untimed", 5000,
         {{3, 0, 0, R, 0}, {5, 0, 0, R, 0}, {11, 0, 0, R, 0}, {0, 0, 0, Q, 0}, {4, 900, 0, Q, 0}, {0, 40, 0, Q, 40}}},
        {"control chunks are not timed", 100, {{0, 0, 0, Q, 0}, {10, 5000, 0, Q, 0}, {0, 50, 0, Q, 50}}},
    };
    for (const SCase& c : cases) {
        CMediaChunksQueue queue(c.limit, true);
        std::deque<SMediaChunk> chunks;
        for (const SStep& step : c.steps) {
            chunks.emplace_back();
            SMediaChunk& chunk = chunks.back();
            chunk.m_kind = step.kind;
            chunk.m_timestampMs = step.timeMs;
            chunk.m_durationMs = step.durationMs;
            EXPECT_EQ(step.expect, queue.Push(&chunk)) << c.name << " at " << step.timeMs;
            EXPECT_EQ(step.queuedAfter, queue.GetQueuedDuration()) << c.name << " at " << step.timeMs;
        }
        while (queue.Pop() != nullptr) {
        }
        EXPECT_EQ(0u, queue.GetQueuedDuration()) << c.name;
        EXPECT_EQ(0u, queue.GetQueuedCount()) << c.name;
    }
}

TEST(CMediaChunksQueue, PopReturnsInOrderAndFreesTheAccountedTime)
{
    CMediaChunksQueue queue(100, false);
    SMediaChunk chunks[4] = {};
    for (int i = 0; i < 4; i++) {
        chunks[i].m_timestampMs = i * 30;
        ASSERT_EQ(CMediaChunksQueue::kQueued, queue.Push(&chunks[i]));
    }
    EXPECT_EQ(90u, queue.GetQueuedDuration());
    EXPECT_EQ(&chunks[0], queue.Pop());
    EXPECT_EQ(60u, queue.GetQueuedDuration());
    // Room again for one more 30 ms step.
    SMediaChunk next = {};
    next.m_timestampMs = 120;
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&next));
    EXPECT_EQ(90u, queue.GetQueuedDuration());
    // Popping the newest timed chunk forgets it: the next push starts a run.
    EXPECT_EQ(&chunks[1], queue.Pop());
    EXPECT_EQ(&chunks[2], queue.Pop());
    EXPECT_EQ(&chunks[3], queue.Pop());
    EXPECT_EQ(&next, queue.Pop());
    EXPECT_EQ(nullptr, queue.Pop());
    EXPECT_EQ(0u, queue.GetQueuedDuration());
    SMediaChunk late = {};
    late.m_timestampMs = 130;
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&late));
    EXPECT_EQ(0u, queue.GetQueuedDuration());
    queue.Pop();
}

TEST(CMediaChunksQueue, TheTenThousandAndFirstControlChunkIsFullWhileMediaPasses)
{
    CMediaChunksQueue queue(1000, false);
    std::vector<SMediaChunk> control(CMediaChunksQueue::kMaxControlChunks + 1);
    for (uint32_t i = 0; i < CMediaChunksQueue::kMaxControlChunks; i++) {
        control[i].m_kind = (i % 2) ? MEDIA_CHUNK_FLUSH : MEDIA_CHUNK_SENDER_REPORT;
        ASSERT_EQ(CMediaChunksQueue::kQueued, queue.Push(&control[i]));
    }
    control.back().m_kind = MEDIA_CHUNK_DATA_TRACK;
    EXPECT_EQ(CMediaChunksQueue::kFull, queue.Push(&control.back()));
    SMediaChunk video = {};
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&video));
    // One control chunk out makes room for one.
    queue.Pop();
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&control.back()));
    while (queue.Pop() != nullptr) {
    }
}

TEST(CMediaChunksQueue, TakePeakDurationReturnsTheHighestSinceTheLastCall)
{
    CMediaChunksQueue queue(1000, true);
    SMediaChunk chunks[3] = {};
    for (int i = 0; i < 3; i++) {
        chunks[i].m_timestampMs = i * 100;
        queue.Push(&chunks[i]);
    }
    queue.Pop();
    queue.Pop();
    EXPECT_EQ(0u, queue.GetQueuedDuration());
    EXPECT_EQ(200u, queue.TakePeakDuration());
    EXPECT_EQ(0u, queue.TakePeakDuration());
    queue.Pop();
}

// A queue that keeps the newest chunks holds, while its consumer is behind,
// that many timed chunks (control chunks aside); a push beyond is full, and
// its peak counts as the limit so that the slow-sink check reports the
// consumer that fell behind.
TEST(CMediaChunksQueue, KeepNewestBoundsTimedChunksByCountAndReportsFull)
{
    CMediaChunksQueue queue(5000, false);
    queue.SetKeepNewest(3);
    EXPECT_TRUE(queue.KeepsNewest());
    SMediaChunk chunks[6] = {};
    for (int i = 0; i < 4; i++) {
        chunks[i].m_timestampMs = i * 40;
        ASSERT_EQ(CMediaChunksQueue::kQueued, queue.Push(&chunks[i]));  // not behind: a burst passes
    }
    EXPECT_EQ(&chunks[0], queue.Pop());
    queue.SetConsumerBehind(true);
    chunks[4].m_kind = MEDIA_CHUNK_FLUSH;
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&chunks[4]));
    EXPECT_EQ(120u, queue.TakePeakDuration());
    chunks[5].m_timestampMs = 160;
    EXPECT_EQ(CMediaChunksQueue::kFull, queue.Push(&chunks[5]));
    EXPECT_EQ(5000u, queue.TakePeakDuration());
    EXPECT_EQ(&chunks[1], queue.Pop());
    EXPECT_EQ(CMediaChunksQueue::kQueued, queue.Push(&chunks[5]));
    while (queue.Pop() != nullptr) {
    }
    EXPECT_FALSE(CMediaChunksQueue(5000, false).KeepsNewest());
}

}  // namespace

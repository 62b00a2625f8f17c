// A session link between a fake stream and a fake connection: what a slow
// service does to live and VOD input, the flush and end handshakes with and
// without a service, a reconnection's pause, and that every chunk comes back
// exactly once (ASan and the counters check).
#include <gtest/gtest.h>

#include <vector>

#include "Engine/Transcoder/CTranscoderSessionLink.h"

namespace {

class Fakes : public ITranscoderLinkConnection, public ITranscoderLinkStream, public ITranscoderChunkRelease {
public:
    void LinkHasMedia(CTranscoderSessionLink*) override { mediaJoins++; }
    void LinkHasControl(CTranscoderSessionLink*) override { controlJoins++; }
    void UnregisterSession(CTranscoderSessionLink*) override { unregistered++; }
    void WakeStream(int event) override { events.push_back(event); }
    void ReleaseChunk(SMediaChunk* chunk) override
    {
        released++;
        delete chunk;
    }
    void ReleaseReceivedChunk(SMediaChunk* chunk) override
    {
        receivedReleased++;
        ReleaseChunk(chunk);
    }
    void ReceivedChunkHandedOn(SMediaChunk*) override { handedOn++; }
    int mediaJoins = 0, controlJoins = 0, unregistered = 0, released = 0;
    int receivedReleased = 0, handedOn = 0;
    std::vector<int> events;
};

SMediaChunk* Chunk(int64_t ms, bool key)
{
    SMediaChunk* c = new SMediaChunk();
    c->m_timestampMs = ms;
    c->m_decodeTimeMs = ms;
    c->m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
    return c;
}

class LinkTest : public ::testing::Test {
protected:
    void Make(bool vod, bool connected = true)
    {
        link = new CTranscoderSessionLink(&fakes, vod);
        ASSERT_TRUE(link->Init(connected ? &fakes : nullptr));
        link->SetBufferingLimits(1000, 200);
        link->AttachStream(&fakes);
        link->AddRef();  // the stream's reference, dropped by DetachStream
    }
    void TearDown() override
    {
        if (link) {
            link->DetachStream();
            link->Release();
        }
    }
    // Sends everything queued; the number of chunks taken.
    int SendAll()
    {
        int n = 0;
        while (SMediaChunk* c = link->TakeMediaToSend()) {
            fakes.ReleaseChunk(c);
            n++;
        }
        return n;
    }
    Fakes fakes;
    CTranscoderSessionLink* link = nullptr;
};

TEST_F(LinkTest, LiveOverflowDropsUntilTheNextKeyFrame)
{
    Make(false);
    // 40 ms apart: 0..200 fills the 200 ms limit; 240 is over it.
    for (int64_t t = 0; t <= 200; t += 40)
        EXPECT_EQ(link->PushInput(Chunk(t, t == 0)), CTranscoderSessionLink::kPushTaken);
    EXPECT_EQ(fakes.mediaJoins, 1);  // joined once, when the queue was empty
    EXPECT_EQ(link->PushInput(Chunk(240, false)), CTranscoderSessionLink::kPushTaken);
    EXPECT_EQ(fakes.released, 1);
    EXPECT_EQ(SendAll(), 6);
    EXPECT_EQ(link->PushInput(Chunk(280, false)), CTranscoderSessionLink::kPushTaken);  // still dropping
    EXPECT_FALSE(link->HasMedia());
    EXPECT_EQ(link->PushInput(Chunk(320, true)), CTranscoderSessionLink::kPushTaken);
    EXPECT_TRUE(link->HasMedia());
}

TEST_F(LinkTest, VodOverflowStopsReadingUntilDrained)
{
    Make(true);
    for (int64_t t = 0; t <= 200; t += 40)
        link->PushInput(Chunk(t, false));
    SMediaChunk* held = Chunk(240, false);
    EXPECT_EQ(link->PushInput(held), CTranscoderSessionLink::kPushStop);
    EXPECT_EQ(fakes.released, 0);  // nothing lost
    EXPECT_EQ(SendAll(), 6);
    EXPECT_EQ(fakes.events, std::vector<int>{kTranscoderStreamReadOn});
    EXPECT_EQ(link->PushInput(held), CTranscoderSessionLink::kPushTaken);
}

TEST_F(LinkTest, GapsAboveTheChunkMaximumCountNothing)
{
    Make(true);
    // 5 s apart with a 1000 ms maximum chunk duration: 0 ms each time.
    for (int64_t t = 0; t < 50000; t += 5000)
        EXPECT_EQ(link->PushInput(Chunk(t, false)), CTranscoderSessionLink::kPushTaken);
}

TEST_F(LinkTest, FlushIsAnsweredAfterQueuedOutputIsTaken)
{
    Make(true);
    link->PushInput(Chunk(0, true));
    link->RequestFlush();
    EXPECT_EQ(link->TakeControlToSend(), CTranscoderSessionLink::kControlNone);  // input first
    EXPECT_EQ(SendAll(), 1);
    EXPECT_EQ(fakes.controlJoins, 1);
    EXPECT_EQ(link->TakeControlToSend(), CTranscoderSessionLink::kControlFlush);
    link->PushOutput(Chunk(0, true));
    link->OnFlushed();
    EXPECT_TRUE(fakes.events.empty() || fakes.events.back() != kTranscoderStreamFlushed);
    bool detached = true;
    SMediaChunk* out = link->TakeOutput(&detached);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(detached);
    fakes.ReleaseChunk(out);
    EXPECT_EQ(link->TakeOutput(&detached), nullptr);
    EXPECT_EQ(fakes.events.back(), kTranscoderStreamFlushed);
}

// The flush follows the last queued chunk even when the connection takes no
// more media after it (its turn ends with the chunk it sends).
TEST_F(LinkTest, FlushWaitingForInputFollowsTheLastChunkSent)
{
    Make(true);
    link->PushInput(Chunk(0, true));
    link->PushInput(Chunk(40, false));
    link->RequestFlush();
    EXPECT_EQ(fakes.controlJoins, 0);
    SMediaChunk* first = link->TakeMediaToSend();
    fakes.ReleaseChunk(first);
    EXPECT_EQ(fakes.controlJoins, 0);
    SMediaChunk* last = link->TakeMediaToSend();
    fakes.ReleaseChunk(last);
    EXPECT_EQ(fakes.controlJoins, 1);
    EXPECT_FALSE(link->HasMedia());
    EXPECT_EQ(link->TakeControlToSend(), CTranscoderSessionLink::kControlFlush);
}

// Output over the limit: a live session drops it up to the next key frame;
// a VOD session keeps every picture and sends no more media until the
// stream has taken the output.
TEST_F(LinkTest, OutputOverflowDropsLiveButKeepsVod)
{
    for (bool vod : {false, true}) {
        SCOPED_TRACE(vod ? "vod" : "live");
        Make(vod);
        link->PushInput(Chunk(0, true));
        for (int64_t t = 0; t <= 320; t += 40)
            link->PushOutput(Chunk(t, t == 0));
        EXPECT_EQ(vod, !link->HasMedia());
        int taken = 0;
        bool detached = false;
        while (SMediaChunk* out = link->TakeOutput(&detached)) {
            EXPECT_EQ(out->m_timestampMs, 40 * taken);
            fakes.ReleaseChunk(out);
            taken++;
        }
        EXPECT_EQ(taken, vod ? 9 : 6);
        EXPECT_TRUE(link->HasMedia());
        link->DetachStream();
        link->Release();
        link = nullptr;
    }
}

TEST_F(LinkTest, WithoutServiceHandshakesAnswerAtOnce)
{
    Make(true, false);
    link->RequestFlush();
    EXPECT_EQ(fakes.events, std::vector<int>{kTranscoderStreamFlushed});
    EXPECT_FALSE(link->RequestEnd());
    EXPECT_EQ(fakes.events.back(), kTranscoderStreamEnded);
    EXPECT_TRUE(link->IsClosed());
    // Input without a connection is given back, never kept.
    EXPECT_EQ(link->PushInput(Chunk(0, true)), CTranscoderSessionLink::kPushTaken);
    EXPECT_EQ(fakes.released, 1);
}

TEST_F(LinkTest, PauseAnswersHandshakesAndResumesAtAKeyFrame)
{
    Make(false);
    link->PushInput(Chunk(0, false));
    link->PushInput(Chunk(40, false));
    link->RequestEnd();  // drops the queued input, end queued on the connection
    EXPECT_EQ(fakes.released, 2);
    link->Pause();
    EXPECT_EQ(fakes.events, std::vector<int>{kTranscoderStreamEnded});
    EXPECT_FALSE(link->IsClosed());

    link->PushInput(Chunk(80, false));
    link->PushInput(Chunk(120, true));
    link->PushInput(Chunk(160, false));
    int joins = fakes.mediaJoins;
    link->Resume(42);
    EXPECT_EQ(link->GetSessionId(), 42u);
    EXPECT_EQ(fakes.mediaJoins, joins + 1);
    SMediaChunk* first = link->TakeMediaToSend();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_timestampMs, 120);  // queued input before the key frame was dropped
    fakes.ReleaseChunk(first);
}

TEST_F(LinkTest, DetachGivesBackEveryChunkAndUnregisters)
{
    Make(false);
    link->PushInput(Chunk(0, true));
    link->PushInput(Chunk(40, false));
    link->PushOutput(Chunk(0, true));
    link->DetachStream();
    EXPECT_EQ(fakes.unregistered, 1);
    EXPECT_EQ(fakes.released, 3);
    link->DetachStream();  // a second detach changes nothing
    EXPECT_EQ(fakes.unregistered, 1);
    link->Release();
    link = nullptr;
}

// The chunks received from the service leave the link exactly once, each
// through the manager's count: dropped (an overflow, a pause, the detach)
// or taken by the output stream. Input chunks are not counted as received.
TEST_F(LinkTest, ReceivedChunksLeaveThroughTheCount)
{
    Make(false);
    for (int64_t t = 0; t <= 120; t += 40)
        EXPECT_EQ(link->PushInput(Chunk(t, t == 0)), CTranscoderSessionLink::kPushTaken);
    for (int64_t t = 0; t <= 240; t += 40)
        link->PushOutput(Chunk(t, t == 0));  // 240 is over the 200 ms limit: dropped
    EXPECT_EQ(fakes.receivedReleased, 1);
    bool detached = false;
    for (int i = 0; i < 2; i++) {
        SMediaChunk* c = link->TakeOutput(&detached);
        ASSERT_NE(nullptr, c);
        fakes.ReleaseChunk(c);
    }
    EXPECT_EQ(fakes.handedOn, 2);
    link->Pause();
    link->PushOutput(Chunk(280, true));
    EXPECT_EQ(fakes.receivedReleased, 2);
    const int releasedBefore = fakes.released;
    link->DetachStream();
    link->Release();
    link = nullptr;
    // 4 input and 4 output chunks were still queued.
    EXPECT_EQ(fakes.released - releasedBefore, 8);
    EXPECT_EQ(fakes.receivedReleased, 6);
    EXPECT_EQ(fakes.handedOn, 2);
}

}  // namespace

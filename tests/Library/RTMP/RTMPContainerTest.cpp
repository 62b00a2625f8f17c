// The RTMP container object: made by the factory for ids 3 and 4, its slots,
// the output queue handed out one node per call, and what it frees.
#include <gtest/gtest.h>

#include <cstring>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "RtmpTestUtil.h"

namespace {

TEST(RtmpContainer, FactoryMakesBothRoles)
{
    EXPECT_EQ(CreateMediaContainer(CONTAINER_RTMP_SERVER), nullptr);
    RtmpLibraryInit();
    for (uint32_t id : {uint32_t(CONTAINER_RTMP_SERVER), uint32_t(CONTAINER_RTMP_CLIENT)}) {
        CMediaContainer* c = CreateMediaContainer(id);
        ASSERT_NE(c, nullptr) << id;
        EXPECT_NE(dynamic_cast<CRTMP*>(c), nullptr) << id;
        EXPECT_EQ(c->GetContainerType(), id);
        DeleteMediaContainer(c);
    }
    SetMediaContainerCreator(CONTAINER_RTMP_SERVER, nullptr);
    SetMediaContainerCreator(CONTAINER_RTMP_CLIENT, nullptr);
}

TEST(RtmpContainer, FixedAnswersOfTheSlots)
{
    CRTMP r(CONTAINER_RTMP_SERVER);
    SContainerEvent event;
    ContainerEventInit(event);
    SMediaChunk chunk{};
    EXPECT_EQ(r.GetReadSize(), 65536u);
    const struct {
        const char* name;
        int32_t code;
    } cases[] = {
        {"SetSourceOption", r.SetSourceOption(1).m_code},
        {"OpenFile", r.OpenFile("x").m_code},
        {"SetContentInfo", r.SetContentInfo(nullptr).m_code},
        {"PrepareStreams", r.PrepareStreams(nullptr, nullptr, 0).m_code},
        {"SetPlayParameters", r.SetPlayParameters(0, 0).m_code},
        {"ReadNextChunk", r.ReadNextChunk().m_code},
        {"write", r.write(chunk).m_code},  // not sending: dropped
        {"HandleContainerEvent", r.HandleContainerEvent(event).m_code},
        {"Notify", Released(r.Notify(3))},
        {"OnControlEvent", r.OnControlEvent().m_code},
    };
    const int32_t expected[] = {1, 1, 1, 0, 1, 1, 2, 0, 0, 0};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
        EXPECT_EQ(cases[i].code, expected[i]) << cases[i].name;
    ContainerEventDestroy(event);
}

TEST(RtmpContainer, TcUrl)
{
    RtmpLogCapture capture;
    CRTMP r(CONTAINER_RTMP_SERVER);
    char out[32];
    EXPECT_EQ(r.GetUrl(out, sizeof(out)).m_code, 1);
    // Length given with the terminator; the last byte is forced to NUL.
    ASSERT_EQ(r.SetUrl("rtmp://h/live!", 14).m_code, 0);
    EXPECT_EQ(r.GetUrl(out, 13).m_code, 1);
    ASSERT_EQ(r.GetUrl(out, 14).m_code, 0);
    EXPECT_STREQ(out, "rtmp://h/live");
    EXPECT_TRUE(RtmpLogCapture::Lines().empty());
    // A second URL replaces the first, with the assertion line.
    ASSERT_EQ(r.SetUrl("rtmp://g/a", 11).m_code, 0);
    ASSERT_EQ(r.GetUrl(out, sizeof(out)).m_code, 0);
    EXPECT_STREQ(out, "rtmp://g/a");
    EXPECT_EQ(RtmpLogCapture::Lines(),
              std::vector<std::string>{
                  "STRONG_ASSERT \"m_tcUrl == NULL\" failed in file \"Library/RTMP/RTMP.cpp\"  line 8424\r\n"});
}

SStreamNames PublishNames()
{
    SStreamNames names{};
    strcpy(names.appName, "live");
    strcpy(names.streamName, "cam");
    names.direction = STREAM_DIRECTION_PUBLISH;
    return names;
}

TEST(RtmpContainer, StartPushNeedsAStreamDescription)
{
    RtmpLogCapture capture;
    CRTMP r(CONTAINER_RTMP_CLIENT);
    EXPECT_EQ(r.StartPush(PublishNames()).m_code, 1);
    EXPECT_EQ(RtmpLogCapture::Lines(),
              std::vector<std::string>{
                  "STRONG_ASSERT \"m_streamsInfo != NULL\" failed in file \"Library/RTMP/RTMP.cpp\"  line 8561\r\n"});
    SStreamNames names;
    r.GetStreamNames(names);
    EXPECT_STREQ(names.appName, "");
}

// A server-side connection (a publisher's) gives its settings to the
// muxers of its stream's sinks.
TEST(RtmpContainer, ServerSideGivesItsSettingsToTheMuxers)
{
    CRTMP r(CONTAINER_RTMP_SERVER);
    SMediaContainerSettings settings{};
    settings.dashLiveSegmentMinLengthMs = 900;
    ASSERT_EQ(r.SetSettings(settings).m_code, 0);
    SMuxerParams params{};
    r.GetMuxerParams(params);
    EXPECT_EQ(params.sourceKind, 1u);
    EXPECT_EQ(params.settings.dashLiveSegmentMinLengthMs, 900u);
}

// A pushing client: its open parameters are kept, the settings are given
// back with the leading word, it sends C0+C1, and it stays type 4.
TEST(RtmpContainer, PushingClient)
{
    RtmpLogCapture capture;
    CRTMP r(CONTAINER_RTMP_CLIENT);
    CRTMPTestAccess::SetStreamsInfo(r, TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE));
    SMediaContainerSettings settings{};
    settings.udpMaxPacketSize = 1400;
    settings.peerPort = 1935;
    ASSERT_EQ(r.SetSettings(settings).m_code, 0);
    SMuxerParams params{};
    r.GetMuxerParams(params);
    EXPECT_EQ(params.sourceKind, 0u) << "nothing is given before publishing";

    CResult res = r.StartPush(PublishNames());
    ASSERT_EQ(res.m_code, 4);
    EXPECT_EQ(res.m_buffer.m_size, 1537u);
    EXPECT_EQ(res.m_buffer.m_cursor[0], 3);
    res.m_buffer.Release();
    EXPECT_EQ(OpenWith(r, CBuffer()).m_code, 2);
    EXPECT_EQ(r.GetContainerType(), uint32_t(CONTAINER_RTMP_CLIENT));

    SStreamNames names;
    r.GetStreamNames(names);
    EXPECT_STREQ(names.appName, "live");
    EXPECT_STREQ(names.streamName, "cam");
    r.GetMuxerParams(params);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&params)[0], 1);
    EXPECT_EQ(params.settings.udpMaxPacketSize, 1400u);
    EXPECT_EQ(params.settings.peerPort, 1935u);
    EXPECT_FALSE(r.SetOutputBuffer(nullptr, 0));
    // The stream table is handed out with a reference of its own: the
    // connection and the caller each drop theirs.
    CStreamInfo* info = r.GetStreamInfo();
    ASSERT_NE(info, nullptr);
    info->Release();
    EXPECT_TRUE(RtmpLogCapture::Lines().empty());
}

// Records for the server, each holding a heap buffer of its own.
SRtmpRequest* NewRequest()
{
    SRtmpRequest* request = TrackedConstruct<SRtmpRequest>(TAVO_HERE);
    request->type = 5;
    request->successReply.InitArray(TrackedNewArray(18, TAVO_HERE), 18);
    request->failureReply.InitArray(TrackedNewArray(20, TAVO_HERE), 20);
    return request;
}

SMediaChunk* NewChunk()
{
    SMediaChunk* chunk = AllocMediaChunkRecord();
    chunk->m_buffer.InitArray(TrackedNewArray(100, TAVO_HERE), 100);
    return chunk;
}

TEST(RtmpContainer, OutputIsHandedOutOneNodePerCall)
{
    RtmpRecordSource records;
    CRTMP r(CONTAINER_RTMP_SERVER);
    ASSERT_TRUE(CRTMPTestAccess::SendStreamBegin(r, 0));
    CRTMPTestAccess::AppendNode(r, RTMP_OUTPUT_REQUEST, NewRequest(), sizeof(SRtmpRequest));
    CRTMPTestAccess::AppendNode(r, RTMP_OUTPUT_CHUNK, NewChunk(), sizeof(SMediaChunk));
    ASSERT_TRUE(CRTMPTestAccess::SendWindowAckSize(r, 5000000));
    CRTMPTestAccess::AppendNode(r, RTMP_OUTPUT_CHUNK, NewChunk(), sizeof(SMediaChunk));
    const struct {
        int32_t code;
        uint32_t size;
    } expected[] = {{4, 18}, {5, sizeof(SRtmpRequest)}, {3, sizeof(SMediaChunk)}, {4, 16}, {0, sizeof(SMediaChunk)},
                    {2, 0}};
    for (const auto& e : expected) {
        CResult res = OpenWith(r, CBuffer());
        EXPECT_EQ(res.m_code, e.code);
        EXPECT_EQ(res.m_buffer.m_size, e.size) << e.code;
        // Releasing the result frees the record with its buffers.
        res.m_buffer.Release();
    }
}

TEST(RtmpContainer, ReadDemuxBeforeMediaFails)
{
    CRTMP r(CONTAINER_RTMP_SERVER);
    Transcript t;
    const Bytes handshake = PlainClientHandshake();
    Call(r, handshake.data(), handshake.size(), t);
    ASSERT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_CONNECT));
    const Bytes more = Hex("02");
    EXPECT_EQ(r.readDemux(InputOf(more.data(), more.size())).m_code, 1);
}

// Queued packets that nobody took are freed with the connection (the
// sanitizer's leak check holds the test to it).
TEST(RtmpContainer, DestructionFreesQueuedOutput)
{
    RtmpRecordSource records;
    RtmpLibraryInit();
    CMediaContainer* c = CreateMediaContainer(CONTAINER_RTMP_SERVER);
    ASSERT_NE(c, nullptr);
    Bytes c0c1(1537, 0);
    c0c1[0] = 3;
    CResult res = OpenWith(*c, InputOf(c0c1.data(), c0c1.size()));
    EXPECT_EQ(res.m_code, 4);
    res.m_buffer.Release();
    // S2 is still queued, and records for the server with their buffers.
    CRTMPTestAccess::AppendNode(*static_cast<CRTMP*>(c), RTMP_OUTPUT_REQUEST, NewRequest(), sizeof(SRtmpRequest));
    CRTMPTestAccess::AppendNode(*static_cast<CRTMP*>(c), RTMP_OUTPUT_CHUNK, NewChunk(), sizeof(SMediaChunk));
    DeleteMediaContainer(c);
    SetMediaContainerCreator(CONTAINER_RTMP_SERVER, nullptr);
    SetMediaContainerCreator(CONTAINER_RTMP_CLIENT, nullptr);
    EXPECT_EQ(records.out, 0);
}

}  // namespace

// The client role against scripted server replies: the commands it sends,
// the replies it waits for, the refusals that end it, and the switch to
// sending only once its stream headers left.
#include <gtest/gtest.h>

#include <cmath>

#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "RtmpMessageText.h"

using namespace rtmpmsg;

namespace {

// Reply to the connect of transaction 1: a _result with a properties object and a status object,
// on which the client goes on to send createStream.
const Bytes kConnectResult = Cmd(0, {S("_result"), N(1), Obj({{"fmsVer", S("FMS/3,5,7,7009")}}),
                                     Obj({{"level", S("status")}, {"code", S("NetConnection.Connect.Success")}})});
// Reply to createStream (transaction 2) with stream id 5; publish and play then go out on message
// stream 5.
const Bytes kCreateResult = Cmd(0, {S("_result"), N(2), Null(), N(5)});

// An onStatus command on message stream msid; a tid of 0 is taken as the answer to publish or
// play, while 7 is ignored, as the push test shows.
Bytes Status(uint32_t msid, const std::string& level, const std::string& code, double tid = 0)
{
    return Msg(5, 20, msid,
               Concat({S("onStatus"), N(tid), Null(),
                       Obj({{"level", S(level)}, {"code", S(code)}, {"description", S("d")}})}));
}

// Expected connect in the Messages form chunk stream/type/message stream, then name, transaction
// id, command object and an empty object; app and tcUrl come from the URL that Client sets.
const std::string kConnectSent =
    "3/20/0: connect 1 {app:live,flashver:FMSc/1.0,swfUrl:file://C:/FlvPlayer.swf,tcUrl:rtmp://h:1935/live,"
    "fpad:false,audioCodecs:1025,videoCodecs:128,videoFunction:1,pageUrl:,objectEncoding:0} {}";
const std::string kCreateSent = "3/20/0: createStream 2 null";

// A client connection through its handshake, pushing (with a stream
// description) or pulling.
struct Client {
    RtmpLogCapture capture;
    CRTMP r{CONTAINER_RTMP_CLIENT};
    Bytes wire; // everything sent after the handshake
    bool failed = false;

    Client(bool push, uint32_t bufferLength = 3000)
    {
        const std::string url = "rtmp://h:1935/live";
        // The length passed counts the terminating zero of the URL.
        r.SetUrl(url.c_str(), static_cast<uint32_t>(url.size() + 1));
        CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        uint8_t avcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
        SContentH264Stream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        video.extradata = avcc;
        video.extradataSize = sizeof(avcc);
        video.width = 320;
        video.height = 240;
        info->AddStream(video, true);
        // Released gives the code after freeing the result, so 0 means the description was taken;
        // the local reference is dropped just after.
        EXPECT_EQ(Released(r.SetContentInfo(info)), 0);
        info->Release();
        CRTMPTestAccess::SetBufferLength(r, bufferLength);
        SStreamNames names{};
        strcpy(names.appName, "live");
        strcpy(names.streamName, "x");
        names.direction = push ? STREAM_DIRECTION_PUBLISH : STREAM_DIRECTION_PLAY;
        CResult res = r.StartPush(names);
        // Code 4 hands back C0 and C1 to send; only the code is checked, so the buffer is freed.
        EXPECT_EQ(res.m_code, 4); // C0 C1
        res.m_buffer.Release();
        // Feed records C2 as the first bytes in wire, and the next step cuts them off by their
        // fixed size.
        Feed(ServerHandshakeAnswer());
        // C2 first: not recorded.
        wire.erase(wire.begin(), wire.begin() + CRTMP::kHandshakeSize);
    }
    void Feed(const Bytes& input)
    {
        Transcript t;
        Call(r, input.data(), input.size(), t);
        // failed stays true once any call has failed.
        failed = failed || t.failed;
        const Bytes all = t.AllSent();
        wire.insert(wire.end(), all.begin(), all.end());
    }
    std::vector<std::string> Sent()
    {
        // Returns the messages sent since the last call and empties wire, so each check sees only
        // the newest output.
        std::vector<std::string> lines = Messages(wire);
        wire.clear();
        return lines;
    }
};

TEST(RtmpClient, PushesAfterItsHeadersLeft)
{
    Client c(true);
    EXPECT_EQ(c.Sent(), std::vector<std::string>{kConnectSent});
    // Another command before the connect result changes nothing.
    c.Feed(Cmd(0, {S("onBWDone"), N(0), Null()}));
    EXPECT_TRUE(c.Sent().empty());
    c.Feed(kConnectResult);
    EXPECT_EQ(c.Sent(), std::vector<std::string>{kCreateSent});
    c.Feed(kCreateResult);
    // After the createStream result the client sends publish on stream 5, then a Set Chunk Size of
    // 4096 (00 00 10 00) on chunk stream 2.
    EXPECT_EQ(c.Sent(), (std::vector<std::string>{"4/20/5: publish 0 null x live", "2/1/0: 00 00 10 00"}));
    EXPECT_EQ(CRTMPTestAccess::State(c.r), uint32_t(RTMP_STATE_PUBLISH_REQUEST));
    // A status of another transaction is not the answer.
    c.Feed(Status(5, "status", "NetStream.Publish.Start", 7));
    EXPECT_TRUE(c.Sent().empty());

    const Bytes accepted = Status(5, "status", "NetStream.Publish.Start");
    // Fed through OpenWith rather than Feed so that the codes are seen: each code 4 is one header
    // message while the state stays PUBLISH_REQUEST, and an empty buffer asks for the next one.
    CResult res = OpenWith(c.r, InputOf(accepted.data(), accepted.size()));
    Bytes headers;
    while (res.m_code == 4) {
        EXPECT_EQ(CRTMPTestAccess::State(c.r), uint32_t(RTMP_STATE_PUBLISH_REQUEST));
        headers.insert(headers.end(), res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
        res.m_buffer.Release();
        res = OpenWith(c.r, CBuffer());
    }
    // Code 0 ends the headers, and only then does the state become SENDING.
    EXPECT_EQ(res.m_code, 0);
    EXPECT_EQ(CRTMPTestAccess::State(c.r), uint32_t(RTMP_STATE_SENDING));
    // The headers are parsed with chunk size 4096, the size the client announced before.
    EXPECT_EQ(Messages(headers, 4096),
              (std::vector<std::string>{"5/18/5: onMetaData {width:320,height:240,videodatarate:0,framerate:0,"
                                        "videocodecid:7,duration:0,filesize:0}",
                                        "7/9/5: 17 00 00 00 00 01 64 00 1F FF E1 00 02 67 64 01 00 01 68"}));
    EXPECT_FALSE(c.failed);
    EXPECT_TRUE(RtmpLogCapture::Lines().empty());
}

TEST(RtmpClient, Refusals)
{
    const struct {
        const char* name;
        bool push;
        Bytes replies;
        std::string log;
        bool failed;
        uint32_t state;
    } cases[] = {
        {"connect refused", true,
         Cmd(0, {S("_error"), N(1), Null(), Obj({{"level", S("error")}, {"code", S("NetConnection.Connect.Rejected")}})}),
         ErrorLine(4948, "server refused connect command : \"_error\""), true, 2},
        {"createStream refused", true, Concat({kConnectResult, Cmd(0, {S("_error"), N(2), Null()})}),
         ErrorLine(5009, "server refused createStream command : \"_error\""), true, 2},
        {"unreadable reply", true, Cmd(0, {N(1)}), ErrorLine(4925, "Failed to parse response from server"), true, 2},
        // A stream id that no int32 holds ends the connection.
        {"createStream answered with stream id NaN", true,
         Concat({kConnectResult, Cmd(0, {S("_result"), N(2), Null(), N(std::nan(""))})}), "", true, 2},
        {"createStream answered with stream id -1", true,
         Concat({kConnectResult, Cmd(0, {S("_result"), N(2), Null(), N(-1)})}), "", true, 2},
        {"publish refused", true,
         Concat({kConnectResult, kCreateResult, Status(5, "error", "NetStream.Publish.BadName")}),
         ErrorLine(6038, "server refused publish command : \"onStatus\""), true, 7},
        {"play refused", false, Concat({kConnectResult, kCreateResult, Status(5, "error", "NetStream.Play.StreamNotFound")}),
         ErrorLine(5080, "server refused play command : \"onStatus\""), true, 4},
        {"play answered with another code keeps waiting", false,
         Concat({kConnectResult, kCreateResult, Status(5, "status", "NetStream.Play.Reset")}), "", false, 4},
        {"play started", false, Concat({kConnectResult, kCreateResult, Status(5, "status", "NetStream.Play.Start")}),
         "", false, 5},
    };
    // Every case starts a fresh client and gets all its replies in one Feed; the state is compared
    // only where the connection did not fail, so play stays at 4 on NetStream.Play.Reset and moves
    // to 5 on NetStream.Play.Start.
    for (const auto& c : cases) {
        Client client(c.push);
        client.Feed(c.replies);
        EXPECT_EQ(client.failed, c.failed) << c.name;
        // A refusal leaves exactly one log line; the NaN and -1 stream ids fail without any.
        EXPECT_EQ(RtmpLogCapture::Lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
            << c.name;
        if (!c.failed) {
            EXPECT_EQ(CRTMPTestAccess::State(client.r), c.state) << c.name;
        }
    }
}

TEST(RtmpClient, PullSendsItsBufferLengthUnlessZero)
{
    // A nonzero length adds a user control message (type 4) before play: event 00 03 for stream 5
    // with 3000 ms, written 00 00 0B B8; with 0 no such message is sent.
    for (uint32_t length : {3000u, 0u}) {
        Client c(false, length);
        c.Feed(Concat({kConnectResult, kCreateResult}));
        std::vector<std::string> expected = {kConnectSent, kCreateSent};
        if (length != 0)
            expected.push_back("2/4/0: 00 03 00 00 00 05 00 00 0B B8");
        // play asks for stream x with start -2, duration -1 and reset true.
        expected.push_back("4/20/5: play 0 null x -2 -1 true");
        EXPECT_EQ(c.Sent(), expected) << length;
    }
}

}  // namespace

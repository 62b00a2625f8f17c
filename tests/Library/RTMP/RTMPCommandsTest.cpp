// The server's answers to the peer's commands: connect, createStream, play,
// publish and the stream commands, their refusals in order, and the requests
// for the server core with their prepared replies.
#include <gtest/gtest.h>

#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "RtmpMessageText.h"

using namespace rtmpmsg;

namespace {

// A connect on message stream 0; the server accepts only transaction id 1, and a refused connect
// still lets a later one succeed.
Bytes Connect(const Bytes& object, double transactionId = 1)
{
    return Cmd(0, {S("connect"), N(transactionId), object});
}

// The smallest command object the server accepts: app and tcUrl are both present.
const Bytes kConnect = Connect(Obj({{"app", S("live")}, {"tcUrl", S("rtmp://h/live")}}));
// createStream of transaction 2; kReady is the connect and createStream pair that leaves the
// server at state 3, subState 9.
const Bytes kCreate = Cmd(0, {S("createStream"), N(2), Null()});
const Bytes kReady = Concat({kConnect, kCreate});

// A publish of stream cam on message stream 1 with transaction 3; of the types tried, only "live"
// is accepted.
Bytes Publish(const std::string& type)
{
    return Cmd(1, {S("publish"), N(3), Null(), S("cam"), S(type)});
}

// Stream Begin (event 0) for stream 0 on chunk stream 2, the first of the three messages the
// server sends for an accepted connect.
const std::string kBegin0 = "2/4/0: 00 00 00 00 00 00";
const std::string kConnected =
    "3/20/0: _result 1 {fmsVer:FMS/3,0,1,123,capabilities:31} "
    "{level:status,code:NetConnection.Connect.Success,description:Connection succeeded.,objectEncoding:0}";
// Window Acknowledgement Size 0x4C4B40, which is 5000000.
const std::string kWindow = "2/5/0: 00 4C 4B 40";
// The createStream result gives stream id 1, the message stream of every later stream command
// here.
const std::string kCreated = "3/20/0: _result 2 null 1";

// A refused connect keeps the success reply's properties object but sets level error and the given
// description; objectEncoding defaults to 0.
std::string ConnectError(const std::string& description, int encoding = 0)
{
    return "3/20/0: _error 1 {fmsVer:FMS/3,0,1,123,capabilities:31} "
           "{level:error,code:NetConnection.Connect.Failed,description:" +
           description + ",objectEncoding:" + std::to_string(encoding) + "}";
}

// %g prints 3 as "3" and 0 as "0", the form the transaction id takes in the decoded text; the
// replies go on chunk stream 4 and message stream msid.
std::string OnStatus(uint32_t msid, double tid, const std::string& level, const std::string& code,
                     const std::string& description)
{
    char t[16];
    snprintf(t, sizeof(t), "%g", tid);
    return "4/20/" + std::to_string(msid) + ": onStatus " + t + " null {level:" + level + ",code:" + code +
           ",description:" + description + "}";
}

// A play request on stream 1 after connect and createStream.
const Bytes kPlayRequest = Concat({kReady, Cmd(1, {S("play"), N(4), Null(), S("cam"), N(-2)})});

TEST(RtmpCommands, RepliesAndStates)
{
    // A command object nested deeper than the coders allow.
    Bytes deep;
    // Each of the 40 levels is an object marker 03 with the one-character name x, then comes one
    // null marker, then 40 end markers 00 00 09: 281 bytes in all.
    for (int i = 0; i < 40; ++i)
        deep.insert(deep.end(), {0x03, 0x00, 0x01, 'x'});
    deep.push_back(0x05);
    for (int i = 0; i < 40; ++i)
        deep.insert(deep.end(), {0x00, 0x00, 0x09});
    Bytes nested = Cmd(0, {S("connect"), N(1), Obj({{"app", S("live")}, {"tcUrl", S("u")}, {"nest", deep}})});

    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> sent;
        // State and subState after the whole input: 2 and 7 when no connect was accepted, 3 and 8
        // after connect, 3 and 9 after createStream, 3 and 10 while play waits for the
        // description, 5 and 0 once publishing.
        uint32_t state;
        uint32_t subState;
    } cases[] = {
        {"connect", kConnect, {kBegin0, kConnected, kWindow}, 3, 8},
        {"connect with transaction id 2, then again",
         Concat({Connect(Obj({{"app", S("live")}, {"tcUrl", S("u")}}), 2), kConnect}),
         {ConnectError("transaction Id must be 1 for \"connect\" command"), kBegin0, kConnected, kWindow},
         3,
         8},
        {"app of a single slash", Connect(Obj({{"app", S("/")}, {"tcUrl", S("u")}})),
         {ConnectError("application name (\"app\" property) is not specified in the command object")},
         2,
         7},
        {"no tcUrl", Connect(Obj({{"app", S("live")}})),
         {ConnectError("URL of the server (\"tcUrl\" property) is not specified in the command object")},
         2,
         7},
        {"empty command object", Connect(Obj({})), {ConnectError("command object is empty")}, 2, 7},
        {"no command object", Cmd(0, {S("connect"), N(1), N(5)}),
         {ConnectError("command object expected right after transactionId")},
         2,
         7},
        {"objectEncoding 3 in an AMF0 connect",
         Connect(Obj({{"app", S("live")}, {"tcUrl", S("u")}, {"objectEncoding", N(3)}})),
         {kBegin0,
          "3/20/0: _result 1 {fmsVer:FMS/3,0,1,123,capabilities:31} "
          "{level:status,code:NetConnection.Connect.Success,description:Connection succeeded.,objectEncoding:3}",
          kWindow},
         3,
         8},
        {"objectEncoding 5", Connect(Obj({{"app", S("live")}, {"tcUrl", S("u")}, {"objectEncoding", N(5)}})),
         {ConnectError("invalid value for objectEncoding - 5, 0 or 3 expected")},
         2,
         7},
        {"a property nested too deep is unreadable", nested,
         {ConnectError("error parsing property value in command object, property name is \"nest\"")},
         2,
         7},
        {"connect on message stream 1", Cmd(1, {S("connect"), N(1), Obj({{"app", S("live")}, {"tcUrl", S("u")}})}),
         {},
         2,
         7},
        {"createStream before connect", kCreate,
         {"3/20/0: _error 2 {level:error,code:NetConnection.CreateStream.Failed,description:can not create stream as "
          "connection to the server application instance not established - \"connect\" command not issued or "
          "faile} 0"},
         2,
         7},
        {"a second createStream", Concat({kReady, kCreate}),
         {kBegin0, kConnected, kWindow, kCreated,
          "3/20/0: _error 2 {level:error,code:NetConnection.CreateStream.Failed,description:supporting only one "
          "stream per connection} 0"},
         3,
         9},
        {"ffmpeg's releaseStream and FCPublish get nothing",
         Concat({kConnect, Cmd(0, {S("releaseStream"), N(2), Null(), S("cam")}),
                 Cmd(0, {S("FCPublish"), N(3), Null(), S("cam")})}),
         {kBegin0, kConnected, kWindow},
         3,
         8},
        {"call", Concat({kConnect, Cmd(0, {S("call"), N(7)})}),
         {kBegin0, kConnected, kWindow,
          "3/20/0: _error 7 {} {level:error,code:NetConnection.Call.Failed,description:\"call\" command not "
          "supported}"},
         3,
         8},
        {"publish live", Concat({kReady, Publish("live")}),
         {kBegin0, kConnected, kWindow, kCreated, "2/1/0: 00 00 10 00",
          OnStatus(1, 3, "status", "NetStream.Publish.Start", "started publishing")},
         5,
         0},
        {"publish record", Concat({kReady, Publish("record")}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(1, 3, "error", "NetStream.Publish.Failed", "currently publishing type \"live\" is supported only")},
         3,
         9},
        {"publish with a type of 7 characters", Concat({kReady, Publish("archive")}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(1, 3, "error", "NetStream.Publish.Failed", "unknown publishing type")},
         3,
         9},
        {"play on message stream 0", Concat({kReady, Cmd(0, {S("play"), N(4), Null(), S("cam")})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(0, 4, "error", "NetStream.Play.Failed",
                   "command sent to unexisting stream 0 (this is value of the message stream id)")},
         3,
         9},
        {"play with an empty name", Concat({kReady, Cmd(1, {S("play"), N(4), Null(), S("")})}),
         {kBegin0, kConnected, kWindow, kCreated, OnStatus(1, 4, "error", "NetStream.Play.Failed", "empty stream name")},
         3,
         9},
        {"play with reset false", Concat({kReady, Cmd(1, {S("play"), N(4), Null(), S("cam"), N(0), N(-1), B(false)})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(1, 4, "error", "NetStream.Play.Failed",
                   "currently play lists are not supported, \"reset\" field must be true")},
         3,
         9},
        {"play waits for the stream description", kPlayRequest, {kBegin0, kConnected, kWindow, kCreated}, 3, 10},
        {"seek before play", Concat({kReady, Cmd(1, {S("seek"), N(5), Null(), N(1000)})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(1, 5, "error", "NetStream.Seek.Failed", "stream is opening, \"seek\" command rejected")},
         3,
         9},
        {"pause before play", Concat({kReady, Cmd(1, {S("pause"), N(5), Null(), B(true), N(0)})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(1, 5, "error", "NetStream.Pause.Failed", "stream is opening, \"pause\" command rejected")},
         3,
         9},
        {"closeStream on stream 0", Concat({kReady, Cmd(0, {S("closeStream"), N(6), Null()})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(0, 6, "error", "NetStream.Failed", "failed to close stream, invalid message stream id: 0")},
         3,
         9},
        {"deleteStream of another stream", Concat({kReady, Cmd(0, {S("deleteStream"), N(6), Null(), N(3)})}),
         {kBegin0, kConnected, kWindow, kCreated,
          OnStatus(0, 6, "error", "NetStream.Failed", "stream, specified for deletion (stream iD 3), does not exist")},
         3,
         9},
        {"commands are dropped while the publisher sets up",
         Concat({kReady, Publish("live"), Msg(3, 20, 0, Concat({S("deleteStream"), N(6), Null(), N(1)}))}),
         {kBegin0, kConnected, kWindow, kCreated, "2/1/0: 00 00 10 00",
          OnStatus(1, 3, "status", "NetStream.Publish.Start", "started publishing")},
         5,
         0},
    };
    // No case fails the connection: every refusal shown is a reply, and a connect on message
    // stream 1 gets no reply at all.
    for (const auto& c : cases) {
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, true, c.input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        // All output is decoded into message text and compared in order, so the Stream Begin,
        // result and window messages must keep their order.
        EXPECT_EQ(Messages(t.AllSent()), c.sent) << c.name;
        EXPECT_EQ(t.state, c.state) << c.name;
        EXPECT_EQ(t.subState, c.subState) << c.name;
    }
}

// Runs the input through a fresh server connection whose output is drained
// into the transcript; the connection stays for more calls.
struct Server {
    RtmpLogCapture capture;
    RtmpRecordSource records;
    CRTMP r{CONTAINER_RTMP_SERVER};
    Transcript t;

    explicit Server(const Bytes& input)
    {
        // The handshake gets a transcript of its own, so t holds only what the input produced.
        const Bytes hs = PlainClientHandshake();
        Transcript h;
        Call(r, hs.data(), hs.size(), h);
        Feed(input);
    }
    void Feed(const Bytes& input)
    {
        // Each Feed starts a new transcript, while the connection and its state carry over.
        t = Transcript();
        Call(r, input.data(), input.size(), t);
    }
};

// Stream commands of a player become requests with both replies ready.
TEST(RtmpCommands, RequestsOfAPlayer)
{
    // kPlayRequest leaves the server waiting for a stream description, so the stream commands
    // below reach a player.
    Server s(kPlayRequest);
    ASSERT_EQ(s.t.lastCode, 3); // the play request

    const struct {
        const char* name;
        Bytes command;
        uint32_t type;
        uint32_t value;
        std::vector<std::string> success;
        std::vector<std::string> failure;
    } cases[] = {
        {"seek while the play starts", Cmd(1, {S("seek"), N(5), Null(), N(2500.7)}), 1, 2501,
         {"2/4/0: 00 01 00 00 00 01",
          OnStatus(1, 5, "status", "NetStream.Seek.Notify", "started streaming from new position"),
          "2/4/0: 00 00 00 00 00 01"},
         {OnStatus(1, 5, "error", "NetStream.Seek.Failed", "seek failed")}},
        {"closeStream", Cmd(1, {S("closeStream"), N(6), Null()}), 5, 0,
         {OnStatus(1, 6, "status", "NetStream.Play.Stop", "closed stream 1")},
         {}},
        {"deleteStream of a player", Cmd(0, {S("deleteStream"), N(7), Null(), N(1)}), 5, 0,
         {OnStatus(1, 7, "status", "NetStream.Play.Stop", "deleted stream 1")},
         {}},
    };
    for (const auto& c : cases) {
        // Code 5 carries an SRtmpRequest with a type, a value and both replies already built: the
        // success messages and the failure messages.
        CResult res = OpenWith(s.r, InputOf(c.command.data(), c.command.size()));
        ASSERT_EQ(res.m_code, 5) << c.name;
        const SRtmpRequest* request = reinterpret_cast<const SRtmpRequest*>(res.m_buffer.m_cursor);
        // Seek is type 1 with its position as the value, where 2500.7 comes out as 2501 and is not
        // cut to 2500; closeStream and deleteStream are both type 5 with value 0 and no failure
        // reply.
        EXPECT_EQ(request->type, c.type) << c.name;
        EXPECT_EQ(request->value, c.value) << c.name;
        const CBuffer& ok = request->successReply;
        const CBuffer& failed = request->failureReply;
        // The seek success is Stream EOF (event 1) for stream 1, then Seek.Notify, then Stream
        // Begin for stream 1.
        EXPECT_EQ(Messages(Bytes(ok.m_cursor, ok.m_cursor + ok.m_size)), c.success) << c.name;
        EXPECT_EQ(Messages(Bytes(failed.m_cursor, failed.m_cursor + failed.m_size)), c.failure) << c.name;
        // Each request's buffer is freed before the next command is fed.
        res.m_buffer.Release();
    }
    // A stream the server does not have: the refusal the server sends.
    CResult notFound = s.r.Notify(2);
    ASSERT_EQ(notFound.m_code, 0);
    EXPECT_EQ(Messages(Bytes(notFound.m_buffer.m_cursor, notFound.m_buffer.m_cursor + notFound.m_buffer.m_size)),
              std::vector<std::string>{OnStatus(1, 4, "error", "NetStream.Play.StreamNotFound", "stream not found")});
    notFound.m_buffer.Release();
    EXPECT_EQ(Released(s.r.Notify(1)), 0);
}

TEST(RtmpCommands, PlayStartWaitsForTheDescriptionAndTheQueue)
{
    Server s(Concat({kReady, Cmd(1, {S("play"), N(4), Null(), S("cam"), N(1.5)})}));
    ASSERT_EQ(s.t.lastCode, 3);
    // The start of 1.5 is stored as 1500, a thousand times the play argument.
    EXPECT_EQ(CRTMPTestAccess::PlayStart(s.r), 1500u);
    SStreamNames names;
    s.r.GetStreamNames(names);
    EXPECT_STREQ(names.appName, "live");
    EXPECT_STREQ(names.streamName, "cam");
    EXPECT_EQ(names.direction, uint32_t(STREAM_DIRECTION_PLAY));
    // Still waiting: a command meanwhile is answered.
    s.Feed(Cmd(1, {S("play2"), N(9)}));
    // The refusal carries transaction id 0, not the 9 that was sent, and the play request stays
    // pending under code 3.
    EXPECT_EQ(Messages(s.t.AllSent()),
              std::vector<std::string>{
                  OnStatus(1, 0, "error", "NetStream.Play2.Failed", "\"play2\" command is not supported currently")});
    EXPECT_EQ(s.t.lastCode, 3);

    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video{};
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    uint8_t avcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
    video.extradata = avcc;
    video.extradataSize = sizeof(avcc);
    video.width = 640;
    video.height = 360;
    video.frameRate = 25;
    video.bitRate = 500000;
    ASSERT_TRUE(info->AddStream(video, true));
    SContentAudioStream audio{};
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    uint8_t asc[] = {0x12, 0x10};
    audio.extradata = asc;
    audio.extradataSize = sizeof(asc);
    audio.sampleRate = 44100;
    audio.sampleSize = 16;
    audio.channels = 2;
    audio.bitRate = 128000;
    ASSERT_TRUE(info->AddStream(audio, true));
    ASSERT_EQ(Released(s.r.SetContentInfo(info)), 0);
    // The description is taken only once; a second SetContentInfo gives code 1.
    EXPECT_EQ(Released(s.r.SetContentInfo(info)), 1); // only once
    info->Release();

    // One message per call; the state turns 8 only once the last one left.
    Bytes wire;
    int code = 4;
    // Each call with an empty buffer yields one message under code 4, and the state is checked
    // before every call.
    while (code == 4) {
        EXPECT_EQ(CRTMPTestAccess::State(s.r), uint32_t(RTMP_STATE_CONNECTED));
        CResult res = OpenWith(s.r, CBuffer());
        code = res.m_code;
        if (code == 4)
            wire.insert(wire.end(), res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
        res.m_buffer.Release();
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(CRTMPTestAccess::State(s.r), uint32_t(RTMP_STATE_SENDING));
    // The statuses carry transaction 0. onMetaData gives rates in thousands: a bitRate of 500000
    // gives videodatarate 500, and 128000 gives audiodatarate 128. H.264 is videocodecid 7, AAC is
    // audiocodecid 10, and two channels give stereo true. The video sequence header puts 17 00 00
    // 00 00 before the avcC bytes, and the audio one puts AF 00 before 12 10.
    const std::vector<std::string> expected = {
        "2/1/0: 00 00 10 00",
        "2/4/0: 00 00 00 00 00 01",
        OnStatus(1, 0, "status", "NetStream.Play.Reset", "resetting play list"),
        OnStatus(1, 0, "status", "NetStream.Play.Start", "starting play back"),
        "5/18/1: |RtmpSampleAccess true true",
        "5/18/1: onMetaData {width:640,height:360,videodatarate:500,framerate:25,videocodecid:7,audiodatarate:128,"
        "audiosamplerate:44100,audiosamplesize:16,stereo:true,audiocodecid:10,duration:0,filesize:0}",
        "7/9/1: 17 00 00 00 00 01 64 00 1F FF E1 00 02 67 64 01 00 01 68",
        "8/8/1: AF 00 12 10",
    };
    EXPECT_EQ(Messages(wire), expected);
    // A player's media is a protocol error.
    const Bytes frame = Msg(6, 9, 1, Hex("17 01 00 00 00 AA"));
    // The frame is video (type 9) on message stream 1, sent to a connection set up to play;
    // readDemux answers with code 1.
    EXPECT_EQ(Released(s.r.readDemux(InputOf(frame.data(), frame.size()))), 1);
}

}  // namespace

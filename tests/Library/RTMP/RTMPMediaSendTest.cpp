// Media chunks written to a player: tags, time stamps relative to the first
// chunk written, the extended time stamp on every chunk of a message,
// 4096-byte chunks, the wait for a key frame, and the output written into a
// small external buffer over several calls.
#include <gtest/gtest.h>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "RtmpMessageText.h"

using namespace rtmpmsg;

namespace {

// A server connection playing to its peer (state 8). With a buffer the
// output goes there; else into chunks of the allocator.
struct Player {
    RtmpLogCapture capture;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CRTMP r{CONTAINER_RTMP_SERVER};
    Bytes start; // the play start messages

    explicit Player(uint8_t* buffer = nullptr, uint32_t size = 0, bool dataTrack = false)
    {
        if (buffer != nullptr)
            r.SetOutputBuffer(buffer, size);
        else
            r.SetAllocators(allocator, nullptr);
        const Bytes input = Concat({PlainClientHandshake(),
                                    Cmd(0, {S("connect"), N(1), Obj({{"app", S("live")}, {"tcUrl", S("u")}})}),
                                    Cmd(0, {S("createStream"), N(2), Null()}),
                                    Cmd(1, {S("play"), N(4), Null(), S("cam")})});
        Transcript t;
        Call(r, input.data(), input.size(), t);
        CMediaContentInfoSource* info = AvcAacDescription(dataTrack);
        EXPECT_EQ(Released(r.SetContentInfo(info)), 0);
        info->Release();
        Transcript played;
        Call(r, nullptr, 0, played);
        start = played.AllSent();
        EXPECT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_SENDING));
    }
    ~Player() { allocator->Release(); }

    // Writes a chunk over a copy of data; answers the code and appends the
    // bytes to wire.
    // flags are added to the chunk's; own is hung on its data.
    int Write(uint32_t kind, uint32_t track, int64_t decodeTime, int64_t time, bool key, const Bytes& data, Bytes& wire,
              uint32_t flags = 0, CStreamInfo* own = nullptr)
    {
        SMediaChunk chunk = SMediaChunk();
        chunk.m_kind = kind;
        chunk.m_mediaType = kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk.m_trackIndex = track;
        chunk.m_decodeTimeMs = decodeTime;
        chunk.m_timestampMs = time;
        chunk.m_flags = (key ? SMediaChunk::kFlagKeyFrame : 0) | flags;
        if (!data.empty()) {
            allocator->AllocBuffer(static_cast<uint32_t>(data.size()), chunk.m_buffer);
            memcpy(chunk.m_buffer.m_cursor, data.data(), data.size());
        }
        if (own != nullptr) {
            EXPECT_TRUE(AttachChunkStreamInfo(chunk, own));
        }
        CResult res = r.write(chunk);
        EXPECT_TRUE(chunk.m_buffer.IsEmpty()); // the connection took the data
        wire.insert(wire.end(), res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
        res.m_buffer.Release();
        return res.m_code;
    }
};

TEST(RtmpMediaSend, MessagesOfChunks)
{
    Player p;
    Bytes wire;
    const Bytes nal = Hex("00 00 00 02 65 88");
    // Before the first key frame: dropped.
    EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 960, 960, false, nal, wire), 2);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 1000, 1040, true, nal, wire), 0);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 1040, 1000, false, Hex("01"), wire), 0);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_AUDIO, 1, 1023, 1023, false, Hex("21 22"), wire), 0);
    // Audio that a publisher sent behind its video, decoded before the first
    // chunk written: left out, rather than stamped 0 after time 23.
    EXPECT_EQ(p.Write(MEDIA_CHUNK_AUDIO, 1, 990, 990, false, Hex("23"), wire), 2);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_AUDIO, 1, 1000, 1000, false, Hex("24"), wire), 0);
    // A stream this connection does not send.
    EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 5, 1100, 1100, true, nal, wire), 2);
    EXPECT_EQ(Messages(wire, 4096), (std::vector<std::string>{
                                        "7/9/1: 17 01 00 00 28 00 00 00 02 65 88",
                                        "7/9/1@40: 27 01 FF FF D8 01",
                                        "8/8/1@23: AF 01 21 22",
                                        "8/8/1: AF 01 24",
                                    }));
}

TEST(RtmpMediaSend, LongMessagesAndExtendedTimeStamps)
{
    const Bytes big(8200 - 5, 0x5A);
    const struct {
        const char* name;
        int64_t decodeTime;
        std::vector<size_t> pieces; // chunk payload sizes
        size_t continuationHeader;
    } cases[] = {
        {"a little over twice 4096 bytes", 0, {4096, 4096, 8}, 1},
        {"2^24 ms after the first: extended time stamp on every chunk", 16777216, {4096, 4096, 8}, 5},
    };
    for (const auto& c : cases) {
        Player p;
        Bytes wire;
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 0, 0, true, Hex("01"), wire), 0) << c.name;
        wire.clear();
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, c.decodeTime, c.decodeTime, true, big, wire), 0) << c.name;
        const bool extended = c.continuationHeader == 5;
        const Bytes header = extended ? Hex("07 FF FF FF 00 20 08 09 01 00 00 00 01 00 00 00")
                                      : Hex("07 00 00 00 00 20 08 09 01 00 00 00");
        ASSERT_GT(wire.size(), header.size());
        EXPECT_EQ(ToHex(Bytes(wire.begin(), wire.begin() + header.size())), ToHex(header)) << c.name;
        size_t at = header.size();
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                const Bytes cont = extended ? Hex("C7 01 00 00 00") : Hex("C7");
                EXPECT_EQ(ToHex(Bytes(wire.begin() + at, wire.begin() + at + cont.size())), ToHex(cont)) << c.name;
                at += cont.size();
            }
            at += c.pieces[i];
        }
        EXPECT_EQ(at, wire.size()) << c.name;
        EXPECT_EQ(Messages(wire, 4096).size(), 1u) << c.name;
    }
}

// A seek of a player that began where the host had it begin (a start time
// into a file): the chunks from the new position go out with times from
// their own first chunk when the position is before the first chunk written,
// rather than being left out up to it; a seek after it keeps the times of
// the first chunk written.
TEST(RtmpMediaSend, SeekOfAPlayer)
{
    const Bytes nal = Hex("00 00 00 02 65 88");
    const struct {
        const char* name;
        double position;
        int64_t at; // the decode time of the first chunk after the seek
        std::vector<std::string> after;
    } cases[] = {
        {"back to before the first chunk written", 2000, 2000,
         {"7/9/1: 17 01 00 00 00 00 00 00 02 65 88", "8/8/1@10: AF 01 21", "7/9/1@40: 27 01 00 00 00 01"}},
        {"on, after the first chunk written", 30000, 30000,
         {"7/9/1@20000: 17 01 00 00 00 00 00 00 02 65 88", "8/8/1@20010: AF 01 21", "7/9/1@20040: 27 01 00 00 00 01"}},
    };
    for (const auto& c : cases) {
        Player p;
        Bytes wire;
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 10000, 10000, true, nal, wire), 0) << c.name;
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 10040, 10040, false, Hex("01"), wire), 0) << c.name;
        const Bytes seek = Cmd(1, {S("seek"), N(5), Null(), N(c.position)});
        CResult request = p.r.readDemux(InputOf(seek.data(), seek.size()));
        EXPECT_EQ(request.m_code, 5) << c.name << ": the seek request";
        request.m_buffer.Release();
        wire.clear();
        EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, c.at, c.at, true, nal, wire), 0) << c.name;
        EXPECT_EQ(p.Write(MEDIA_CHUNK_AUDIO, 1, c.at + 10, c.at + 10, false, Hex("21"), wire), 0) << c.name;
        EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, c.at + 40, c.at + 40, false, Hex("01"), wire), 0) << c.name;
        EXPECT_EQ(Messages(wire, 4096), c.after) << c.name;
    }
}

// A write buffer of 64 bytes: the message continues over flush calls and
// gives the same bytes as one written whole; a chunk that arrives meanwhile
// is dropped.
TEST(RtmpMediaSend, SmallWriteBuffer)
{
    const Bytes frame(300, 0x11);
    Bytes whole;
    {
        Player p;
        p.Write(MEDIA_CHUNK_VIDEO, 0, 0, 0, true, frame, whole);
    }
    uint8_t buffer[64];
    Player p(buffer, sizeof(buffer));
    Bytes pieces;
    int code = p.Write(MEDIA_CHUNK_VIDEO, 0, 0, 0, true, frame, pieces);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pieces.size(), 64u);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_AUDIO, 1, 10, 10, false, Hex("AA"), pieces), 3);
    while (code == 3 && pieces.size() < whole.size())
        code = p.Write(MEDIA_CHUNK_FLUSH, 0, 0, 0, false, Bytes(), pieces);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ToHex(pieces), ToHex(whole));
    Bytes after;
    EXPECT_EQ(p.Write(MEDIA_CHUNK_FLUSH, 0, 0, 0, false, Bytes(), after), 2);
    EXPECT_TRUE(after.empty());
}

// The key frame that opens a new decoder configuration goes behind the
// sequence header of that configuration, at its own time: made from the
// description the frame carries, else from the SPS and PPS in front of its
// units; with neither, the frame goes alone, with a line. Later key frames
// go alone. A small write buffer gives the same bytes over flush calls.
TEST(RtmpMediaSend, NewConfigurationLedByItsSequenceHeader)
{
    const Bytes frame = Hex("00 00 00 05 67 4D 40 28 AA 00 00 00 02 68 CE 00 00 00 02 65 88");
    const std::string frameMessage = "7/9/1@1000: 17 01 00 00 00 00 00 00 05 67 4D 40 28 AA 00 00 00 02 68 CE 00 00 00 "
                                     "02 65 88";
    const Bytes described = Hex("01 4D 40 28 FF E1 00 05 67 4D 40 28 BB 01 00 02 68 CF");
    const struct {
        const char* name;
        bool own;    // the frame carries a description holding `described`
        Bytes data;  // the flagged key frame
        std::vector<std::string> messages;
        size_t lines;
    } cases[] = {
        {"its own description", true, frame,
         {"7/9/1@1000: 17 00 00 00 00 01 4D 40 28 FF E1 00 05 67 4D 40 28 BB 01 00 02 68 CF", frameMessage}, 0},
        {"the sets in front of it", false, frame,
         {"7/9/1@1000: 17 00 00 00 00 01 4D 40 28 FF E1 00 05 67 4D 40 28 AA 01 00 02 68 CE", frameMessage}, 0},
        {"neither", false, Hex("00 00 00 02 65 88"), {"7/9/1@1000: 17 01 00 00 00 00 00 00 02 65 88"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaContentInfoSource* own = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentH264Stream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        video.extradata = const_cast<uint8_t*>(described.data());
        video.extradataSize = static_cast<uint32_t>(described.size());
        video.width = 1280;
        video.height = 720;
        own->AddStream(video, true);
        std::vector<Bytes> outputs;
        uint8_t buffer[64];
        for (bool small : {false, true}) {
            Player p(small ? buffer : nullptr, small ? sizeof(buffer) : 0);
            Bytes wire;
            p.Write(MEDIA_CHUNK_VIDEO, 0, 1000, 1000, true, Hex("00 00 00 02 65 88"), wire);
            wire.clear();
            int code = p.Write(MEDIA_CHUNK_VIDEO, 0, 2000, 2000, true, c.data, wire, SMediaChunk::kFlagNewConfig,
                               c.own ? own : nullptr);
            while (code == 3)
                code = p.Write(MEDIA_CHUNK_FLUSH, 0, 0, 0, false, Bytes(), wire);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(Messages(wire, 4096), c.messages);
            EXPECT_EQ(RtmpLogCapture::Lines().size(), c.lines);
            outputs.push_back(wire);
            wire.clear();
            EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 3000, 3000, true, Hex("00 00 00 02 65 88"), wire), 0);
            EXPECT_EQ(Messages(wire, 4096), std::vector<std::string>{"7/9/1@2000: 17 01 00 00 00 00 00 00 02 65 88"});
        }
        EXPECT_EQ(ToHex(outputs[1]), ToHex(outputs[0]));
        own->Release();
    }
}

// Data tracks: announced before "|RtmpSampleAccess", their units on chunk
// stream 5, messages for the receiver on chunk stream 6.
TEST(RtmpMediaSend, DataTracksAndChannel)
{
    Player p(nullptr, 0, true);
    const std::vector<std::string> start = Messages(p.start, 4096);
    ASSERT_GE(start.size(), 6u);
    EXPECT_EQ(start[4], "5/15/1: 01 0C 80 80 80 0E 54 41 56 4F 00 02 FF FF 00 00 00 01 00 03");
    EXPECT_EQ(start[5], "5/18/1: |RtmpSampleAccess true true");
    Bytes wire;
    EXPECT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 100, 100, true, Hex("01"), wire), 0);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_DATA_TRACK, 2, 110, 110, false, Hex("AA BB"), wire), 0);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_DATA_TRACK, 7, 115, 115, false, Hex("CC"), wire), 2);
    EXPECT_EQ(p.Write(MEDIA_CHUNK_DATA_CHANNEL, 0xFFFFFFFF, 120, 120, false, Hex("DD"), wire), 0);
    EXPECT_EQ(Messages(wire, 4096),
              (std::vector<std::string>{"7/9/1: 17 01 00 00 00 01",
                                        "5/15/1@10: 01 0C 80 80 80 0A 54 41 56 4F 00 03 00 00 AA BB",
                                        "6/15/1@20: 01 0C 80 80 80 09 54 41 56 4F 00 01 FF FF DD"}));
}

}  // namespace

// A playing connection holds no command areas while it sends media; a
// request that comes meanwhile, even one whose bytes arrive around a media
// write, is answered as by a connection that never let them go.
TEST(RtmpMediaSend, RequestsBetweenMediaWrites)
{
    const Bytes request = Cmd(0, {S("createStream"), N(5), Null()});
    Bytes answer;
    {
        Player p;
        CResult r = p.r.readDemux(InputOf(request.data(), request.size()));
        ASSERT_EQ(r.m_code, 4);
        answer.assign(r.m_buffer.m_cursor, r.m_buffer.m_cursor + r.m_buffer.m_size);
        r.m_buffer.Release();
    }
    const struct {
        const char* name;
        size_t split; // bytes of the request before the media write
    } cases[] = {
        {"whole", request.size()},
        {"split inside its body", request.size() - 6},
        {"split inside its header", 5},
    };
    for (const auto& c : cases)
    {
        Player p;
        Bytes wire;
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 0, 0, true, Hex("01 02"), wire), 0) << c.name;
        EXPECT_FALSE(CRTMPTestAccess::HoldsCommandAreas(p.r)) << c.name;
        Bytes got;
        CResult r = p.r.readDemux(InputOf(request.data(), c.split));
        got.insert(got.end(), r.m_buffer.m_cursor, r.m_buffer.m_cursor + r.m_buffer.m_size);
        r.m_buffer.Release();
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 40, 40, false, Hex("03"), wire), 0) << c.name;
        if (c.split < request.size())
        {
            r = p.r.readDemux(InputOf(request.data() + c.split, request.size() - c.split));
            got.insert(got.end(), r.m_buffer.m_cursor, r.m_buffer.m_cursor + r.m_buffer.m_size);
            r.m_buffer.Release();
        }
        EXPECT_EQ(ToHex(got), ToHex(answer)) << c.name;
        ASSERT_EQ(p.Write(MEDIA_CHUNK_VIDEO, 0, 80, 80, false, Hex("04"), wire), 0) << c.name;
        EXPECT_FALSE(CRTMPTestAccess::HoldsCommandAreas(p.r)) << c.name;
        EXPECT_EQ(Messages(wire, 4096).size(), 3u) << c.name;
    }
}

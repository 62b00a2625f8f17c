// What a publisher's messages become: the stream description built from
// onMetaData and the sequence headers (or from the sequence headers after a
// second of media), then one media chunk per whole frame; and the faults a
// peer can cause: too large or too deeply nested metadata, memory that runs
// out.
#include <gtest/gtest.h>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "RtmpMessageText.h"
#include "RtmpProcessUtil.h"

using namespace rtmpmsg;

namespace {

const Bytes kPublish = Concat({Cmd(0, {S("connect"), N(1), Obj({{"app", S("live")}, {"tcUrl", S("u")}})}),
                               Cmd(0, {S("createStream"), N(2), Null()}),
                               Cmd(1, {S("publish"), N(3), Null(), S("cam"), S("live")})});

Bytes Meta(const std::vector<std::pair<std::string, Bytes>>& props)
{
    return Msg(4, 18, 1, Concat({S("@setDataFrame"), S("onMetaData"), Ecma(props)}));
}

Bytes Video(const std::string& hex, uint32_t time = 0)
{
    return Msg(6, 9, 1, Hex(hex), time);
}

Bytes Audio(const std::string& hex, uint32_t time = 0)
{
    return Msg(4, 8, 1, Hex(hex), time);
}

const Bytes kAvcMeta = Meta({{"width", N(640)},
                             {"height", N(360)},
                             {"videocodecid", N(7)},
                             {"framerate", N(25)},
                             {"videodatarate", N(500)},
                             {"audiocodecid", N(10)},
                             {"audiosamplerate", N(44100)},
                             {"audiosamplesize", N(16)},
                             {"stereo", B(true)}});
const Bytes kAvcConfig = Video("17 00 00 00 00 01 64 00 1F FF E1 00 02 67 64 01 00 01 68");
const Bytes kAacConfig = Audio("AF 00 12 10");
const Bytes kKey = Video("17 01 00 00 28 00 00 00 02 65 88");

// A data channel message: 01 0C, the length of the rest in four bytes, "TAVO",
// kind, index, data.
Bytes Channel(uint16_t kind, uint16_t index, const std::string& data, uint32_t time = 0)
{
    const Bytes payload = Hex(data);
    const uint32_t rest = static_cast<uint32_t>(8 + payload.size());
    const Bytes prefix = {0x01, 0x0C, 0x80, 0x80, 0x80, static_cast<uint8_t>(rest), 'T', 'A', 'V', 'O',
                          static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind),
                          static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    return Msg(5, 15, 1, Concat({prefix, payload}), time);
}
const std::string kKeyText = "v key 0/40 #0: 00 00 00 02 65 88";

// An allocator that refuses while told to.
class FailingAllocator : public CBasicAllocator {
public:
    FailingAllocator() : CBasicAllocator(nullptr) {}
    int AllocChunk(uint32_t size, void** chunk, uint8_t** data) override
    {
        if (refuse)
            return 0;
        return CBasicAllocator::AllocChunk(size, chunk, data);
    }
    bool refuse = false;
};

// A server connection with an accepted publish.
struct Publisher {
    RtmpLogCapture capture;
    RtmpRecordSource records;
    FailingAllocator* allocator = new FailingAllocator();
    CRTMP r{CONTAINER_RTMP_SERVER};
    bool failed = false;
    std::vector<std::string> frames;

    Publisher()
    {
        r.SetAllocators(nullptr, allocator);
        Feed(Concat({PlainClientHandshake(), kPublish}));
        EXPECT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_RECEIVE_SETUP));
    }
    ~Publisher()
    {
        allocator->Release();
    }
    void Feed(const Bytes& input)
    {
        std::vector<SMediaChunk*> chunks;
        if (!rtmpproc::Pump(r, -1, input.data(), input.size(), chunks))
            failed = true;
        for (SMediaChunk* c : chunks) {
            char head[64];
            static const char* const kKinds[] = {"v", "a", "d2", "d3", "?", "dc"};
            snprintf(head, sizeof(head), "%s%s %lld/%lld #%d: ", c->m_kind <= 5 ? kKinds[c->m_kind] : "?",
                     c->m_mediaType == MEDIA_TYPE_VIDEO && (c->m_flags & 1) ? " key" : "",
                     static_cast<long long>(c->m_decodeTimeMs), static_cast<long long>(c->m_timestampMs),
                     static_cast<int>(c->m_trackIndex));
            frames.push_back(head + ToHex(Bytes(c->m_buffer.m_cursor, c->m_buffer.m_cursor + c->m_buffer.m_size)));
            ReleaseMediaChunk(c, GetMediaChunkAllocator());
        }
    }
    // The stream description: one line per stream.
    std::vector<std::string> Description()
    {
        std::vector<std::string> out;
        CStreamInfo* info = r.GetStreamInfo();
        if (info == nullptr)
            return out;
        IMediaContentInfo* table = static_cast<IMediaContentInfo*>(info);
        for (uint32_t i = 0; i < table->GetStreamsNumber(); ++i) {
            char line[160];
            if (table->GetStreamType(i) == MEDIA_TYPE_VIDEO) {
                SContentH264Stream* v = static_cast<SContentH264Stream*>(table->GetVideoStream(i));
                snprintf(line, sizeof(line), "video %ux%u %.0f fps %u bit/s profile %u level %u config %u bytes",
                         v->width, v->height, v->frameRate, v->bitRate, v->profile, v->level, v->extradataSize);
            } else if (table->GetStreamType(i) != MEDIA_TYPE_AUDIO) {
                snprintf(line, sizeof(line), "data type %u", table->GetStreamType(i));
            } else {
                SContentAudioStream* a = table->GetAudioStream(i);
                snprintf(line, sizeof(line), "audio kind %u %u Hz %u bits %u channels config %s", a->codec,
                         a->sampleRate, a->sampleSize, a->channels,
                         ToHex(Bytes(a->extradata, a->extradata + a->extradataSize)).c_str());
            }
            out.push_back(line);
        }
        info->Release();
        return out;
    }
};

const std::string kVideoLine = "video 640x360 25 fps 500000 bit/s profile 100 level 31 config 14 bytes";
const std::string kAudioLine = "audio kind 1 44100 Hz 16 bits 2 channels config 12 10";

TEST(RtmpMediaReceive, DescriptionAndFrames)
{
    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> description;
        std::vector<std::string> frames;
    } cases[] = {
        {"metadata and both sequence headers, then frames",
         Concat({kAvcMeta, kAvcConfig, kAacConfig, kKey, Video("27 01 FF FF D8 00 00 00 01 41", 40),
                 Audio("AF 01 21 22", 23)}),
         {kVideoLine, kAudioLine},
         {kKeyText, "v 40/0 #0: 00 00 00 01 41", "a 23/23 #1: 21 22"}},
        {"frames before a key frame are dropped",
         Concat({kAvcMeta, kAvcConfig, kAacConfig, Video("27 01 00 00 00 AA", 0), Video("17 01 00 00 00 BB", 40)}),
         {kVideoLine, kAudioLine},
         {"v key 40/40 #0: BB"}},
        {"codec id avc1 as a string",
         Concat({Meta({{"width", N(2)}, {"height", N(2)}, {"videocodecid", S("avc1")}}), kAvcConfig, kKey}),
         {"video 2x2 0 fps 0 bit/s profile 100 level 31 config 14 bytes"},
         {kKeyText}},
        {"numbers out of range are held to the range",
         Concat({Meta({{"width", N(1e300)}, {"height", N(-5)}, {"framerate", N(1e300)}, {"videodatarate", N(1e300)},
                       {"videocodecid", N(7)}}),
                 kAvcConfig, kKey}),
         {"video 4294967295x0 0 fps 4294967295 bit/s profile 100 level 31 config 14 bytes"},
         {kKeyText}},
        {"a longer codec string is not supported: audio alone",
         Concat({Meta({{"videocodecid", S("avc1x")}, {"audiocodecid", N(10)}}), kAvcConfig, kAacConfig, kKey,
                 Audio("AF 01 33", 5)}),
         {"audio kind 1 44100 Hz 16 bits 2 channels config 12 10"},
         {"a 5/5 #0: 33"}},
        {"16-bit PCM needs no configuration",
         Concat({Meta({{"audiocodecid", N(3)}, {"audiosamplesize", N(16)}, {"audiosamplerate", N(22050)}}),
                 Audio("3E 01 02", 0), Audio("3E 03 04", 20)}),
         {"audio kind 4 22050 Hz 16 bits 1 channels config "},
         {"a 20/20 #0: 03 04"}},
        {"without metadata the description waits for a second of media",
         Concat({kAvcConfig, kAacConfig, Video("17 01 00 00 00 01", 0), Video("27 01 00 00 00 02", 500),
                 Video("27 01 00 00 00 03", 1000), Video("17 01 00 00 00 04", 1040), Audio("AF 01 05", 1050)}),
         {"video 0x0 0 fps 0 bit/s profile 100 level 31 config 14 bytes",
          "audio kind 1 44100 Hz 16 bits 2 channels config 12 10"},
         {"v key 1040/1040 #0: 04", "a 1050/1050 #1: 05"}},
        {"without an audio sequence header audio is given up after a second",
         Concat({kAvcConfig, Video("17 01 00 00 00 01", 0), Video("27 01 00 00 00 02", 1000),
                 Video("17 01 00 00 00 03", 1040)}),
         {"video 0x0 0 fps 0 bit/s profile 100 level 31 config 14 bytes"},
         {"v key 1040/1040 #0: 03"}},
        {"announced data tracks, their units and messages for the receiver",
         Concat({Meta({{"width", N(2)}, {"height", N(2)}, {"videocodecid", N(7)}}),
                 Channel(2, 0xFFFF, "00 00 00 02 00 03 00 04"), Channel(3, 0, "01"), kAvcConfig, kKey,
                 Channel(3, 0, "AA", 10), Channel(4, 1, "BB", 20), Channel(1, 0xFFFF, "CC", 30),
                 Channel(1, 0xFFFF, "", 35), Video("27 01 00 00 00", 36),
                 Channel(3, 1, "DD"), Channel(3, 2, "EE"), Channel(3, 0xFFFF, "FF"),
                 Msg(5, 15, 1, Hex("01 0C 80 80 80 0A 54 41 56 4F 00 03 00 00 11")),
                 Msg(5, 15, 1, Hex("01 0C 80 80 80 09 54 41 56 4F 00 03"))}),
         {"video 2x2 0 fps 0 bit/s profile 100 level 31 config 14 bytes", "data type 2", "data type 3"},
         {kKeyText, "d2 10/10 #1: AA", "d3 20/20 #2: BB", "dc 30/30 #-1: CC", "dc 35/35 #-1: ", "v 36/36 #0: "}},
        // RTMP times wrap at 2^32 ms (49.7 days): read in serial-number
        // order they go on, each track keeping its distance to the other.
        {"times cross the 32-bit wrap and go on",
         Concat({kAvcMeta, kAvcConfig, kAacConfig, Video("17 01 00 00 00 01", 4294967256u),
                 Audio("AF 01 02", 4294967286u), Video("27 01 00 00 50 03", 0), Audio("AF 01 04", 13),
                 Video("27 01 00 00 00 05", 40), Audio("AF 01 06", 4294967290u)}),
         {kVideoLine, kAudioLine},
         {"v key 4294967256/4294967256 #0: 01", "a 4294967286/4294967286 #1: 02", "v 4294967296/4294967376 #0: 03",
          "a 4294967309/4294967309 #1: 04", "v 4294967336/4294967336 #0: 05", "a 4294967290/4294967290 #1: 06"}},
        // A publisher that writes 31-bit times restarts at 0: that is a
        // fall, left to the source's timeline; a step back across 0 at the
        // start is held at 0.
        {"a 31-bit restart falls back",
         Concat({kAvcMeta, kAvcConfig, kAacConfig, Video("17 01 00 00 00 01", 2147483600u),
                 Video("27 01 00 00 00 02", 40), Audio("AF 01 03", 2147483630u), Audio("AF 01 04", 20)}),
         {kVideoLine, kAudioLine},
         {"v key 2147483600/2147483600 #0: 01", "v 40/40 #0: 02", "a 2147483630/2147483630 #1: 03",
          "a 20/20 #1: 04"}},
        {"a step back across 0 at the start is held at 0",
         Concat({kAvcMeta, kAvcConfig, kAacConfig, Video("17 01 00 00 00 01", 10), Audio("AF 01 02", 4294967290u),
                 Audio("AF 01 03", 17)}),
         {kVideoLine, kAudioLine},
         {"v key 10/10 #0: 01", "a 0/0 #1: 02", "a 17/17 #1: 03"}},
        {"a deeper nested onMetaData is unreadable and ignored",
         [] {
             Bytes deep;
             for (int i = 0; i < 40; ++i)
                 deep.insert(deep.end(), {0x03, 0x00, 0x01, 'x'});
             deep.push_back(0x05);
             for (int i = 0; i < 40; ++i)
                 deep.insert(deep.end(), {0x00, 0x00, 0x09});
             return Concat({Meta({{"width", N(640)}, {"nest", deep}}), kAvcConfig, kAacConfig,
                            Video("17 01 00 00 00 01", 0), Video("17 01 00 00 00 02", 1000),
                            Video("17 01 00 00 00 03", 1040)});
         }(),
         {"video 0x0 0 fps 0 bit/s profile 100 level 31 config 14 bytes",
          "audio kind 1 44100 Hz 16 bits 2 channels config 12 10"},
         {"v key 1040/1040 #0: 03"}},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            const std::string name = std::string(c.name) + (byteByByte ? " (one byte per call)" : "");
            Publisher p;
            if (byteByByte) {
                for (uint8_t b : c.input)
                    p.Feed(Bytes{b});
            } else {
                p.Feed(c.input);
            }
            EXPECT_FALSE(p.failed) << name;
            EXPECT_EQ(p.Description(), c.description) << name;
            EXPECT_EQ(p.frames, c.frames) << name;
            EXPECT_EQ(CRTMPTestAccess::State(p.r), uint32_t(RTMP_STATE_RECEIVING)) << name;
        }
    }
}

// Commands are dropped while the publisher sets up and answered again once
// media flows; audio of another format is dropped with an assertion line.
TEST(RtmpMediaReceive, CommandsOnceMediaFlows)
{
    Publisher p;
    const Bytes remove = Cmd(0, {S("deleteStream"), N(6), Null(), N(1)});
    p.Feed(Concat({remove, kAvcMeta, kAvcConfig, kAacConfig}));
    ASSERT_EQ(CRTMPTestAccess::State(p.r), uint32_t(RTMP_STATE_RECEIVING));
    const Bytes input = Concat({Audio("2F 01", 5), remove});
    CResult res = p.r.readDemux(InputOf(input.data(), input.size()));
    ASSERT_EQ(res.m_code, 4);
    EXPECT_EQ(Messages(Bytes(res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size), 4096),
              std::vector<std::string>{
                  "4/20/1: onStatus 6 null {level:status,code:NetStream.Play.Stop,description:deleted stream 1}"});
    res.m_buffer.Release();
    EXPECT_EQ(RtmpLogCapture::Lines().size(), 1u);
    EXPECT_TRUE(p.frames.empty());
}

TEST(RtmpMediaReceive, Faults)
{
    {
        Publisher p;
        const Bytes body = Concat({S("onMetaData"), Ecma({{"x", S(std::string(3046, 'a'))}})});
        ASSERT_EQ(body.size(), 3073u);
        p.Feed(Msg(4, 18, 1, body));
        EXPECT_TRUE(p.failed);
        EXPECT_EQ(RtmpLogCapture::Lines(),
                  std::vector<std::string>{ErrorLine(5585, "Too large metadata from connection peer : 3073 bytes "
                                                           "(buffer is just 3072 bytes)")});
    }
    {
        // Memory for a frame runs out: the frame is skipped, video waits for
        // the next key frame, the connection goes on.
        Publisher p;
        p.Feed(Concat({kAvcMeta, kAvcConfig, kAacConfig, Video("17 01 00 00 00 01", 0)}));
        p.allocator->refuse = true;
        p.Feed(Video("17 01 00 00 00 02", 40));
        p.allocator->refuse = false;
        p.Feed(Concat({Video("27 01 00 00 00 03", 80), Video("17 01 00 00 00 04", 120)}));
        p.records.refuse = true;
        p.Feed(Concat({Video("17 01 00 00 00 05", 160), Audio("AF 01 06", 170)}));
        p.records.refuse = false;
        p.Feed(Concat({Video("27 01 00 00 00 07", 200), Audio("AF 01 08", 210)}));
        EXPECT_FALSE(p.failed);
        EXPECT_EQ(p.frames, (std::vector<std::string>{"v key 0/0 #0: 01", "v key 120/120 #0: 04", "a 210/210 #1: 08"}));
        EXPECT_EQ(RtmpLogCapture::Lines().size(), 3u);
    }
    {
        // A frame that declares 16 MiB is taken, or skipped when the memory
        // is not there, without ending the connection.
        Publisher p;
        p.Feed(Concat({kAvcMeta, kAvcConfig, kAacConfig}));
        p.allocator->refuse = true;
        Bytes huge = Hex("06 00 00 00 FF FF FF 09 01 00 00 00 17 01 00 00 00");
        p.Feed(huge);
        p.Feed(Bytes(127 - 5, 0));
        EXPECT_FALSE(p.failed);
        EXPECT_TRUE(p.frames.empty());
    }
    {
        // Metadata that declares nothing leaves nothing to describe.
        Publisher p;
        p.Feed(Meta({{"duration", N(0)}}));
        EXPECT_TRUE(p.failed);
    }
}

}  // namespace

// What a publisher's messages become: the stream description built from
// onMetaData and the sequence headers (or from the sequence headers after a
// second of media), then one media chunk per whole frame; a declared kind
// that comes late, with the other kind's frames held meanwhile; a sequence
// header that changes mid-stream; and the faults a peer can cause: too large
// or too deeply nested metadata, memory that runs out.
#include <gtest/gtest.h>

#include <regex>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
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

// Real parameter sets of 640x360 and 1280x720 pictures, and their avcC
// records (4-byte NAL lengths).
const std::string kSps360 = "67 42 C0 1E D9 00 A0 2F F9 70 11 00 00 03 00 01 00 00 03 00 32 0F 16 2E 48";
const std::string kSps720 = "67 42 C0 1F D9 00 50 05 BB 01 10 00 00 03 00 10 00 00 03 03 20 F1 83 24 80";
const std::string kPps = "68 CB 83 CB 20";
const std::string kAvcC360 = "01 42 C0 1E FF E1 00 19 " + kSps360 + " 01 00 05 " + kPps;
const std::string kAvcC720 = "01 42 C0 1F FF E1 00 19 " + kSps720 + " 01 00 05 " + kPps;
// Their descriptions with kAvcMeta.
const std::string kVideo360 = "video 640x360 25 fps 500000 bit/s profile 66 level 30 config 41 bytes";
const std::string kVideo720 = "video 1280x720 25 fps 500000 bit/s profile 66 level 31 config 41 bytes";
// The chunk of a key frame (payload byte b) that carries the parameter sets
// of the 1280x720 or the 640x360 configuration.
std::string NewKey(int64_t time, bool large, const std::string& b)
{
    const std::string t = std::to_string(time);
    return "v key new " + t + "/" + t + " #0: 00 00 00 19 " + (large ? kSps720 : kSps360) + " 00 00 00 05 " + kPps +
           " " + b;
}

// The parameter sets of a configuration as a key frame carries them in band.
const std::string kInBand360 = "00 00 00 19 " + kSps360 + " 00 00 00 05 " + kPps;
const std::string kInBand720 = "00 00 00 19 " + kSps720 + " 00 00 00 05 " + kPps;
// The chunk of a key frame with the 1280x720 sets in band that begins that
// configuration: the new sets in front of the frame's own (81 bytes).
std::string NewKeyInBand(int64_t time)
{
    const std::string t = std::to_string(time);
    return "v key new " + t + "/" + t + " #0: 00 00 00 19 .. 81 bytes";
}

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

// The stream description: one line per stream.
std::vector<std::string> Describe(CStreamInfo* info)
{
    std::vector<std::string> out;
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
    return out;
}

// The codec bytes of the description's first stream, in hex.
std::string FirstExtradata(CStreamInfo* info)
{
    IMediaContentInfo* table = static_cast<IMediaContentInfo*>(info);
    const SContentStream* stream = table != nullptr ? table->GetStream(0) : nullptr;
    return stream != nullptr ? ToHex(Bytes(stream->extradata, stream->extradata + stream->extradataSize)) : "";
}

// A server connection with an accepted publish. As in the daemon, the
// connection gets its chunk allocator only once the stream is described
// (its source joins the stream then), and the source takes the description
// then.
struct Publisher {
    RtmpLogCapture capture;
    RtmpRecordSource records;
    FailingAllocator* allocator = new FailingAllocator();
    CRTMP r{CONTAINER_RTMP_SERVER};
    bool failed = false;
    std::vector<std::string> frames;
    // The description each chunk of a new configuration carries.
    std::vector<std::string> carried;
    // The description when the stream was described.
    std::vector<std::string> described;

    Publisher()
    {
        Feed(Concat({PlainClientHandshake(), kPublish}));
        EXPECT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_RECEIVE_SETUP));
    }
    ~Publisher()
    {
        allocator->Release();
    }
    // Each chunk becomes a line: kind, key and new-configuration marks,
    // times, stream index, data (a long one by its first bytes and size).
    // Like the source, a chunk of a new configuration first has the
    // connection's new description taken.
    void Feed(const Bytes& input)
    {
        std::vector<SMediaChunk*> chunks;
        const auto joined = [this]() {
            r.SetAllocators(nullptr, allocator);
            described = Description();
        };
        if (!rtmpproc::Pump(r, -1, input.data(), input.size(), chunks, joined))
            failed = true;
        for (SMediaChunk* c : chunks) {
            if (c->m_flags & SMediaChunk::kFlagNewConfig) {
                CStreamInfo* own = ChunkStreamInfo(*c);
                carried.push_back(own != nullptr ? Describe(own).front() : "none");
                if (own != nullptr)
                    own->Release();
                r.RefreshStreamInfo();
            }
            char head[64];
            static const char* const kKinds[] = {"v", "a", "d2", "d3", "?", "dc"};
            snprintf(head, sizeof(head), "%s%s%s %lld/%lld #%d: ", c->m_kind <= 5 ? kKinds[c->m_kind] : "?",
                     c->m_mediaType == MEDIA_TYPE_VIDEO && (c->m_flags & 1) ? " key" : "",
                     c->m_flags & SMediaChunk::kFlagNewConfig ? " new" : "",
                     static_cast<long long>(c->m_decodeTimeMs), static_cast<long long>(c->m_timestampMs),
                     static_cast<int>(c->m_trackIndex));
            const uint8_t* data = c->m_buffer.m_cursor;
            const uint32_t size = c->m_buffer.m_size;
            frames.push_back(head + (size <= 64 ? ToHex(Bytes(data, data + size))
                                                : ToHex(Bytes(data, data + 4)) + " .. " + std::to_string(size) +
                                                      " bytes"));
            ReleaseMediaChunk(c, GetMediaChunkAllocator());
        }
    }
    std::vector<std::string> Description()
    {
        CStreamInfo* info = r.GetStreamInfo();
        std::vector<std::string> out = Describe(info);
        if (info != nullptr)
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

// Feeds a prefix, then the case, whole and one byte per call; afterPrefix
// looks at the connection between the two, check at the end.
template <class AfterPrefix, class Check>
void RunBothWays(const std::string& caseName, const Bytes& prefix, const Bytes& input, AfterPrefix afterPrefix,
                 Check check)
{
    for (bool byteByByte : {false, true}) {
        const std::string name = caseName + (byteByByte ? " (one byte per call)" : "");
        Publisher p;
        for (const Bytes* part : {&prefix, &input}) {
            if (byteByByte) {
                for (uint8_t b : *part)
                    p.Feed(Bytes{b});
            } else {
                p.Feed(*part);
            }
            if (part == &prefix)
                afterPrefix(p);
        }
        EXPECT_FALSE(p.failed) << name;
        EXPECT_EQ(CRTMPTestAccess::State(p.r), uint32_t(RTMP_STATE_RECEIVING)) << name;
        check(p, name);
    }
}

// A kind that onMetaData declares is awaited while the other kind's frames
// are held; they go out in order, with their stream index, once the stream
// is described (before the connection had an allocator). One that never
// comes is left out at the bound, with its line. A new video header while
// video is held is a change: the frames before it go out under the
// description made from the first, the next key frame carries the new
// parameter sets and its own description; before anything is held the
// newest header is the one described. Without onMetaData the second of
// media stays, frames before the description dropped, the newest header
// described.
TEST(RtmpMediaReceive, DeclaredKindComesLate)
{
    const std::string lateVideo =
        ErrorLine(5795, "Declared video from connection peer never came within 10000 ms of audio, going on without it");
    const Bytes config360 = Video("17 00 00 00 00 " + kAvcC360);
    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> description;  // when the stream is described
        std::vector<std::string> frames;
        std::vector<std::string> log;
        std::vector<std::string> carried;  // by the chunks of a new configuration
    } cases[] = {
        {"video's sequence header and frames 5 s after the audio",
         Concat({kAvcMeta, kAacConfig, Audio("AF 01 A0", 0), Audio("AF 01 A1", 2000), Audio("AF 01 A2", 4000),
                 Video("17 00 00 00 00 01 64 00 1F FF E1 00 02 67 64 01 00 01 68", 5000),
                 Video("17 01 00 00 00 B0", 5000), Audio("AF 01 A3", 5010), Video("27 01 00 00 00 B1", 5040)}),
         {kVideoLine, kAudioLine},
         {"a 0/0 #1: A0", "a 2000/2000 #1: A1", "a 4000/4000 #1: A2", "v key 5000/5000 #0: B0", "a 5010/5010 #1: A3",
          "v 5040/5040 #0: B1"},
         {},
         {}},
        {"audio's sequence header and frames 5 s after the video: held video from its first key frame",
         Concat({kAvcMeta, kAvcConfig, Video("27 01 00 00 00 C0", 0), Video("17 01 00 00 00 C1", 40),
                 Video("27 01 00 00 00 C2", 80), Audio("AF 00 12 10", 5000), Audio("AF 01 D0", 5000),
                 Video("27 01 00 00 00 C3", 5020)}),
         {kVideoLine, kAudioLine},
         {"v key 40/40 #0: C1", "v 80/80 #0: C2", "a 5000/5000 #1: D0", "v 5020/5020 #0: C3"},
         {},
         {}},
        {"declared video that never comes is left out after 10 s of audio",
         Concat({kAvcMeta, kAacConfig, Audio("AF 01 A0", 0), Audio("AF 01 A1", 9999), Audio("AF 01 A2", 10000),
                 Audio("AF 01 A3", 10020), kAvcConfig, Video("17 01 00 00 00 B0", 10040)}),
         {kAudioLine},
         {"a 0/0 #0: A0", "a 9999/9999 #0: A1", "a 10000/10000 #0: A2", "a 10020/10020 #0: A3"},
         {lateVideo},
         {}},
        {"a new video header while video is held",
         Concat({kAvcMeta, config360, Video("17 01 00 00 00 10", 0), Video("27 01 00 00 00 11", 40),
                 Video("17 00 00 00 00 " + kAvcC720, 60), Video("27 01 00 00 00 12", 80),
                 Video("17 01 00 00 00 13", 120), Video("27 01 00 00 00 14", 160), Audio("AF 00 12 10", 5000),
                 Audio("AF 01 D0", 5000)}),
         {kVideo360, kAudioLine},
         {"v key 0/0 #0: 10", "v 40/40 #0: 11", "v 80/80 #0: 12", NewKey(120, true, "13"), "v 160/160 #0: 14",
          "a 5000/5000 #1: D0"},
         {},
         {kVideo720}},
        {"two new video headers while video is held",
         Concat({kAvcMeta, config360, Video("17 01 00 00 00 10", 0), Video("17 00 00 00 00 " + kAvcC720, 20),
                 Video("17 01 00 00 00 11", 40), Video("17 00 00 00 00 " + kAvcC360, 60),
                 Video("17 01 00 00 00 12", 80), Audio("AF 00 12 10", 5000), Audio("AF 01 D0", 5000)}),
         {kVideo360, kAudioLine},
         {"v key 0/0 #0: 10", NewKey(40, true, "11"), NewKey(80, false, "12"), "a 5000/5000 #1: D0"},
         {},
         {kVideo720, kVideo360}},
        {"sets of a new size in band while video is held",
         Concat({kAvcMeta, config360, Video("17 01 00 00 00 10", 0),
                 Video("17 01 00 00 00 " + kInBand720 + " 00 00 00 01 13", 120), Video("27 01 00 00 00 14", 160),
                 Audio("AF 00 12 10", 5000), Audio("AF 01 D0", 5000)}),
         {kVideo360, kAudioLine},
         {"v key 0/0 #0: 10", NewKeyInBand(120), "v 160/160 #0: 14", "a 5000/5000 #1: D0"},
         {},
         {kVideo720}},
        {"an unreadable video header while the stream is set up is skipped with its line",
         Concat({kAvcMeta, config360, Video("17 00 00 00 00 01 42 C0 1F FF E1 00 02 67 42 01 00 01 68", 0),
                 kAacConfig, Video("17 01 00 00 00 10", 0)}),
         {kVideo360, kAudioLine},
         {"v key 0/0 #0: 10"},
         {ErrorLine(5791, "Unreadable AVC sequence header of 14 bytes from connection peer while the stream is set "
                          "up, skipped")},
         {}},
        {"a new video header before any video is held is the one described",
         Concat({kAvcMeta, config360, Video("17 00 00 00 00 " + kAvcC720, 0), Video("17 01 00 00 00 10", 0),
                 Audio("AF 00 12 10", 5000), Audio("AF 01 D0", 5000)}),
         {kVideo720, kAudioLine},
         {"v key 0/0 #0: 10", "a 5000/5000 #1: D0"},
         {},
         {}},
        {"without metadata the newest video header is the one described",
         Concat({config360, kAacConfig, Video("17 01 00 00 00 01", 0), Video("17 00 00 00 00 " + kAvcC720, 500),
                 Video("17 01 00 00 00 02", 500), Video("27 01 00 00 00 03", 1000), Video("17 01 00 00 00 04", 1040),
                 Audio("AF 01 05", 1050)}),
         {"video 1280x720 0 fps 0 bit/s profile 66 level 31 config 41 bytes", kAudioLine},
         {"v key 1040/1040 #0: 04", "a 1050/1050 #1: 05"},
         {},
         {}},
        {"without metadata late video is left out after a second, earlier frames dropped",
         Concat({kAacConfig, Audio("AF 01 A0", 0), Audio("AF 01 A1", 500), Audio("AF 01 A2", 1000),
                 Audio("AF 01 A3", 1020), Video("17 00 00 00 00 01 64 00 1F FF E1 00 02 67 64 01 00 01 68", 5000),
                 Video("17 01 00 00 00 B0", 5000)}),
         {kAudioLine},
         {"a 1020/1020 #0: A3"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        RunBothWays(c.name, Bytes(), c.input, [](Publisher&) {}, [&](Publisher& p, const std::string& name) {
            EXPECT_EQ(p.described, c.description) << name;
            EXPECT_EQ(p.frames, c.frames) << name;
            EXPECT_EQ(RtmpLogCapture::Lines(), c.log) << name;
            EXPECT_EQ(p.carried, c.carried) << name;
        });
    }
}

// A publisher cannot fill memory while a declared kind is awaited: once the
// held frames reach their bound in bytes (each counted with its records) or
// in frames, the kind is left out as at the time bound, and what was held
// goes out.
TEST(RtmpMediaReceive, HeldFramesBounded)
{
    const struct {
        const char* name;
        uint32_t frameBytes;
        uint32_t stepMs;  // between the frames' times
        uint32_t held;    // frames held when the kind is given up
        bool byBytes;     // the line's bytes reach the byte bound
    } cases[] = {
        {"frames whose payload alone stays under the byte bound", CRTMP::kDeclaredTrackHoldBytes / 8 - 16, 20, 8,
         true},
        {"one-byte frames at one time", 1, 0, CRTMP::kDeclaredTrackHoldFrames, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Publisher p;
        p.Feed(Concat({kAvcMeta, kAacConfig}));
        size_t outBefore = 0;
        for (uint32_t i = 0; i <= c.held; ++i) {
            Bytes body = Hex("AF 01");
            body.resize(2 + c.frameBytes, static_cast<uint8_t>(i));
            p.Feed(Msg(4, 8, 1, body, c.stepMs * i));
            const uint32_t state = CRTMPTestAccess::State(p.r);
            ASSERT_EQ(state, uint32_t(i + 1 < c.held ? RTMP_STATE_RECEIVE_SETUP : RTMP_STATE_RECEIVING))
                << "after frame " << i;
            if (i + 1 < c.held)
                outBefore += p.frames.size();
        }
        EXPECT_FALSE(p.failed);
        EXPECT_EQ(outBefore, 0u) << "frames out before the bound";
        EXPECT_EQ(p.described, std::vector<std::string>{kAudioLine});
        // Every frame, in order.
        ASSERT_EQ(p.frames.size(), c.held + 1);
        for (uint32_t i = 0; i <= c.held; ++i) {
            const std::string time = std::to_string(c.stepMs * i);
            const std::string byte = ToHex(Bytes{static_cast<uint8_t>(i)});
            const std::string head = "a " + time + "/" + time + " #0: " + byte;
            EXPECT_EQ(p.frames[i].substr(0, head.size()), head) << "frame " << i;
        }
        const std::vector<std::string> log = RtmpLogCapture::Lines();
        ASSERT_EQ(log.size(), 1u);
        const std::regex line(".* line 5796 : Declared video from connection peer never came while " +
                              std::to_string(c.held) + " frames of audio \\((\\d+) bytes\\) were held, going on "
                              "without it\r?\n?");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log[0], m, line)) << log[0];
        EXPECT_EQ(std::stoull(m[1].str()) >= CRTMP::kDeclaredTrackHoldBytes, c.byBytes) << log[0];
    }
}

uint32_t g_clockMs = 0;
uint32_t TestClock()
{
    return g_clockMs;
}

// A declared kind is not awaited longer on the clock than in media time:
// audio that never comes while the video's times stand still is given up
// once the clock has gone 10 s past the first media message, with the
// line of the time bound, and the held video goes out.
TEST(RtmpMediaReceive, DeclaredKindGivenUpOnTheClock)
{
    Publisher p;
    g_clockMs = 50000;
    CRTMPTestAccess::SetClock(p.r, TestClock);
    p.Feed(Concat({kAvcMeta, Video("17 00 00 00 00 " + kAvcC360)}));
    const uint32_t frames = CRTMP::kDeclaredTrackWaitMs / 1000 + 1;
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < frames; ++i) {
        p.Feed(Video(i % 5 == 0 ? "17 01 00 00 00 20" : "27 01 00 00 00 21", 7000));
        expected.push_back(i % 5 == 0 ? "v key 7000/7000 #0: 20" : "v 7000/7000 #0: 21");
        EXPECT_EQ(CRTMPTestAccess::State(p.r), uint32_t(i + 1 < frames ? RTMP_STATE_RECEIVE_SETUP : RTMP_STATE_RECEIVING))
            << "after frame " << i << " at " << g_clockMs - 50000 << " ms";
        g_clockMs += 1000;
    }
    p.Feed(Video("27 01 00 00 00 22", 7000));
    expected.push_back("v 7000/7000 #0: 22");
    EXPECT_FALSE(p.failed);
    EXPECT_EQ(p.described, std::vector<std::string>{kVideo360});
    EXPECT_EQ(p.frames, expected);
    EXPECT_EQ(RtmpLogCapture::Lines(),
              std::vector<std::string>{ErrorLine(
                  5795, "Declared audio from connection peer never came within 10000 ms of video, going on without it")});
}

// An AVC sequence header once media flows: one equal to the configuration
// in use changes nothing, byte for byte; a changed one takes effect at the
// next key frame, which carries its SPS and PPS in band, with a new
// description of the new size (the old description object stays as it
// was). An unreadable header and a changed AAC configuration (which is not
// taken) are reported once a connection, however many come.
TEST(RtmpMediaReceive, SequenceHeaderMidStream)
{
    const Bytes setup = Concat({kAvcMeta, Video("17 00 00 00 00 " + kAvcC360), kAacConfig, Video("17 01 00 00 00 10")});
    const std::vector<std::string> before = {
        "video 640x360 25 fps 500000 bit/s profile 66 level 30 config 41 bytes", kAudioLine};
    const std::vector<std::string> after = {
        "video 1280x720 25 fps 500000 bit/s profile 66 level 31 config 41 bytes", kAudioLine};
    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> frames;
        bool newDescription;
        std::vector<std::string> log;
    } cases[] = {
        {"a header equal to the one in use is skipped",
         Concat({Video("17 00 00 00 00 " + kAvcC360, 40), Video("27 01 00 00 00 11", 40),
                 Video("17 01 00 00 00 12", 80)}),
         {"v 40/40 #0: 11", "v key 80/80 #0: 12"},
         false,
         {}},
        {"a changed header takes effect at the next key frame",
         Concat({Video("17 00 00 00 00 " + kAvcC720, 40), Video("27 01 00 00 00 11", 40), Audio("AF 01 21", 50),
                 Video("17 01 00 00 00 12", 80), Video("17 01 00 00 00 13", 120)}),
         {"v 40/40 #0: 11", "a 50/50 #1: 21",
          "v key new 80/80 #0: 00 00 00 19 " + kSps720 + " 00 00 00 05 " + kPps + " 12", "v key 120/120 #0: 13"},
         true,
         {}},
        {"a changed header, then the one in use again before a key frame",
         Concat({Video("17 00 00 00 00 " + kAvcC720, 40), Video("17 00 00 00 00 " + kAvcC360, 60),
                 Video("17 01 00 00 00 12", 80)}),
         {"v key 80/80 #0: 12"},
         false,
         {}},
        {"unreadable headers are skipped with one line",
         Concat({Video("17 00 00 00 00 01 42 C0 1F FF E1 00 02 67 42 01 00 01 68", 40),
                 Video("17 00 00 00 00 01 42 C0 1E FF E1 00 03 67 42 02 01 00 01 68", 60),
                 Video("17 00 00 00 00 01 42 C0 1F FF E1 00 02 67 42 01 00 01 68", 70),
                 Video("17 01 00 00 00 12", 80)}),
         {"v key 80/80 #0: 12"},
         false,
         {ErrorLine(5791, "Unreadable AVC sequence header of 14 bytes from connection peer mid-stream, skipped")}},
        {"changed sets in band at a key frame begin a new configuration, the same again change nothing",
         Concat({Video("27 01 00 00 00 11", 40), Video("17 01 00 00 00 " + kInBand720 + " 00 00 00 01 12", 80),
                 Video("17 01 00 00 00 " + kInBand720 + " 00 00 00 01 13", 120)}),
         {"v 40/40 #0: 11", NewKeyInBand(80), "v key 120/120 #0: " + kInBand720 + " 00 00 00 01 13"},
         true,
         {}},
        {"sets in band equal to the ones in use stay as they are",
         Concat({Video("17 01 00 00 00 " + kInBand360 + " 00 00 00 01 12", 80)}),
         {"v key 80/80 #0: " + kInBand360 + " 00 00 00 01 12"},
         false,
         {}},
        {"unreadable sets in band are reported once, the frames go on as they are",
         Concat({Video("17 01 00 00 00 00 00 00 03 67 42 C0 00 00 00 01 12", 80),
                 Video("17 01 00 00 00 00 00 00 03 67 42 C1 00 00 00 01 13", 120)}),
         {"v key 80/80 #0: 00 00 00 03 67 42 C0 00 00 00 01 12", "v key 120/120 #0: 00 00 00 03 67 42 C1 00 00 00 01 13"},
         false,
         {ErrorLine(5791, "Unreadable AVC parameter sets in a key frame from connection peer mid-stream, skipped")}},
        {"changed AAC configurations are reported once, audio goes on as it was",
         Concat({Audio("AF 00 11 90", 40), Audio("AF 01 21", 50), Audio("AF 00 11 88", 55), Audio("AF 00 11 90", 60),
                 Audio("AF 00 13 90", 65), Audio("AF 01 22", 70)}),
         {"a 50/50 #1: 21", "a 70/70 #1: 22"},
         false,
         {ErrorLine(5792, "Changed AAC configuration from connection peer mid-stream not taken, the stream keeps its "
                          "first one")}},
    };
    for (const auto& c : cases) {
        // The description of the set-up, held as an output that joined
        // then holds it.
        CStreamInfo* old = nullptr;
        RunBothWays(
            c.name, setup, c.input, [&](Publisher& p) { old = p.r.GetStreamInfo(); },
            [&](Publisher& p, const std::string& name) {
                ASSERT_NE(old, nullptr) << name;
                CStreamInfo* now = p.r.GetStreamInfo();
                std::vector<std::string> frames = {"v key 0/0 #0: 10"};
                frames.insert(frames.end(), c.frames.begin(), c.frames.end());
                EXPECT_EQ(p.frames, frames) << name;
                EXPECT_EQ(Describe(now), c.newDescription ? after : before) << name;
                EXPECT_EQ(p.carried, c.newDescription ? std::vector<std::string>{after.front()}
                                                      : std::vector<std::string>{})
                    << name;
                EXPECT_EQ(FirstExtradata(now), c.newDescription ? kAvcC720 : kAvcC360) << name;
                EXPECT_EQ(now != old, c.newDescription) << name;
                EXPECT_EQ(Describe(old), before) << name;
                EXPECT_EQ(FirstExtradata(old), kAvcC360) << name;
                EXPECT_EQ(RtmpLogCapture::Lines(), c.log) << name;
                now->Release();
                old->Release();
                old = nullptr;
            });
    }
}

// A publisher that keeps two PPS in its sequence header (every slice uses
// id 0, the other has id 1) and repeats all three sets in band at its key
// frames: nothing changes, whichever sets it repeats. A changed PPS 0 in
// band makes a configuration that still holds PPS 1.
TEST(RtmpMediaReceive, TwoPpsInTheHeaderAndInBand)
{
    const std::string pps1 = "68 53 83 F2";
    const std::string pps0b = "68 CB 83 CB 21";
    const std::string header = "01 42 C0 1E FF E1 00 19 " + kSps360 + " 02 00 05 " + kPps + " 00 04 " + pps1;
    const std::string all = "00 00 00 19 " + kSps360 + " 00 00 00 05 " + kPps + " 00 00 00 04 " + pps1;
    const Bytes setup = Concat({kAvcMeta, Video("17 00 00 00 00 " + header), kAacConfig,
                                Video("17 01 00 00 00 " + all + " 00 00 00 01 10")});
    const struct {
        const char* name;
        Bytes input;
        std::vector<std::string> frames;
        std::string record;  // of the description afterwards
    } cases[] = {
        {"all three repeated, or the second PPS alone",
         Concat({Video("17 01 00 00 00 " + all + " 00 00 00 01 12", 40),
                 Video("17 01 00 00 00 00 00 00 04 " + pps1 + " 00 00 00 01 13", 80)}),
         {"v key 40/40 #0: " + all + " 00 00 00 01 12", "v key 80/80 #0: 00 00 00 04 " + pps1 + " 00 00 00 01 13"},
         header},
        {"a changed PPS 0",
         Concat({Video("17 01 00 00 00 00 00 00 05 " + pps0b + " 00 00 00 01 12", 40)}),
         {"v key new 40/40 #0: 00 00 00 19 " + kSps360 + " 00 00 00 05 " + pps0b + " 00 00 00 04 " + pps1 +
          " 00 00 00 05 " + pps0b + " 00 00 00 01 12"},
         "01 42 C0 1E FF E1 00 19 " + kSps360 + " 02 00 05 " + pps0b + " 00 04 " + pps1},
    };
    for (const auto& c : cases) {
        RunBothWays(
            c.name, setup, c.input, [](Publisher&) {},
            [&](Publisher& p, const std::string& name) {
                std::vector<std::string> frames = {"v key 0/0 #0: " + all + " 00 00 00 01 10"};
                frames.insert(frames.end(), c.frames.begin(), c.frames.end());
                EXPECT_EQ(p.frames, frames) << name;
                CStreamInfo* now = p.r.GetStreamInfo();
                EXPECT_EQ(FirstExtradata(now), c.record) << name;
                EXPECT_EQ(Describe(now).front().substr(0, 13), "video 640x360") << name;
                now->Release();
                EXPECT_EQ(RtmpLogCapture::Lines(), std::vector<std::string>{}) << name;
            });
    }
}

// A sequence header that names PPS 0 twice (another QP first, then the one
// the slices were coded with) is taken by its last, as decoders of the
// record take it: key frames that repeat the SPS and that PPS in band
// change nothing. The header is said once, however often it comes again.
TEST(RtmpMediaReceive, PpsNamedTwiceInTheHeader)
{
    const std::string otherQp = "68 CB 83 CB 21";
    const std::string header = "01 42 C0 1E FF E1 00 19 " + kSps360 + " 02 00 05 " + otherQp + " 00 05 " + kPps;
    const Bytes setup = Concat({kAvcMeta, Video("17 00 00 00 00 " + header), kAacConfig,
                                Video("17 01 00 00 00 " + kInBand360 + " 00 00 00 01 10")});
    const Bytes input = Concat({Video("17 01 00 00 00 " + kInBand360 + " 00 00 00 01 12", 40),
                                Video("17 00 00 00 00 " + header, 60),
                                Video("17 01 00 00 00 " + kInBand360 + " 00 00 00 01 13", 80)});
    RunBothWays(
        "PPS 0 twice", setup, input, [](Publisher&) {},
        [&](Publisher& p, const std::string& name) {
            EXPECT_EQ(p.frames, (std::vector<std::string>{"v key 0/0 #0: " + kInBand360 + " 00 00 00 01 10",
                                                          "v key 40/40 #0: " + kInBand360 + " 00 00 00 01 12",
                                                          "v key 80/80 #0: " + kInBand360 + " 00 00 00 01 13"}))
                << name;
            CStreamInfo* now = p.r.GetStreamInfo();
            EXPECT_EQ(FirstExtradata(now), header) << name;
            now->Release();
            EXPECT_EQ(RtmpLogCapture::Lines(),
                      std::vector<std::string>{ErrorLine(5791, "AVC sequence header of 48 bytes from connection peer "
                                                               "names PPS 0 twice with different sets, the last one "
                                                               "taken")})
                << name;
        });
}

// Two changes before any output meets the first: each key frame carries the
// description of its own parameter sets, not the connection's newest.
TEST(RtmpMediaReceive, EachNewConfigurationRidesWithItsKeyFrame)
{
    const Bytes setup = Concat({kAvcMeta, Video("17 00 00 00 00 " + kAvcC360), kAacConfig, Video("17 01 00 00 00 10")});
    const Bytes input = Concat({Video("17 00 00 00 00 " + kAvcC720, 40), Video("17 01 00 00 00 12", 80),
                                Video("17 00 00 00 00 " + kAvcC360, 100), Video("17 01 00 00 00 13", 120)});
    RunBothWays(
        "two changes in flight", setup, input, [](Publisher&) {},
        [&](Publisher& p, const std::string& name) {
            EXPECT_EQ(p.frames, (std::vector<std::string>{
                                    "v key 0/0 #0: 10",
                                    "v key new 80/80 #0: 00 00 00 19 " + kSps720 + " 00 00 00 05 " + kPps + " 12",
                                    "v key new 120/120 #0: 00 00 00 19 " + kSps360 + " 00 00 00 05 " + kPps + " 13"}))
                << name;
            EXPECT_EQ(p.carried,
                      (std::vector<std::string>{
                          "video 1280x720 25 fps 500000 bit/s profile 66 level 31 config 41 bytes",
                          "video 640x360 25 fps 500000 bit/s profile 66 level 30 config 41 bytes"}))
                << name;
        });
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

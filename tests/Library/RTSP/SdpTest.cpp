/*
 * Tests the SDP writer and reader in both directions. SdpWrite is checked against exact text for
 * fixed stream sets and against configuration records that are cut short or hold many sets.
 * SdpParse turns an ANNOUNCE body into content info plus reader state, and the parameter-set and
 * record builders are tested on their own. Write wraps SdpWrite and also checks that the output
 * ends in a NUL. Parsed puts an RTSP request head in front of a description and owns the info it
 * yields. Several tests parse a description, then write the result back, so each direction is
 * checked against the other.
 */
#include "Library/RTSP/Sdp.h"

#include "../RTP/RtpTestUtil.h"

#include "Library/ContentWriter/Base64.h"
#include "Library/RTP/RtpPayloadWriters.h"

#include "../MediaContentInfo/ParameterSetUnits.h"

#include <gtest/gtest.h>

#include <string>

using namespace rtptest;

namespace {

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};
const Bytes kVps = {0x40, 0x01, 0x0C};

// The default address and session give the session lines in kHead.
std::string Write(IMediaContentInfo* info, bool tcp, const char* url, const char* address = "10.0.0.1",
                  int32_t session = 1234)
{
    CBuffer out;
    EXPECT_TRUE(SdpWrite(out, info, address, session, tcp, url));
    std::string text(reinterpret_cast<const char*>(out.m_cursor), out.m_size);
    // The writer also puts a NUL after the text.
    EXPECT_EQ('\0', out.m_cursor[out.m_size]);
    out.Release();
    return text;
}

const char kHead[] = "v=0\r\no=- 1234 1 IN IP4 10.0.0.1\r\ns=Tavo RTSP Session:1234\r\nt=0 0\r\n"
                     "a=tool:Tavo Server beta-0.3.30 rev: 979\r\na=type:broadcast\r\n";

// Payload types are 96 for H.264 and H.265, 97 for audio, and 26 for JPEG; tcp gives RTP/AVP/TCP.
// A full URL makes absolute control lines, and an empty or relative one makes relative lines. A
// null URL also changes the s= line. JPEG with AAC writes video alone, and an empty stream list
// still writes an H264 section.
TEST(SdpWriteTest, TemplatesAsPrinted)
{
    struct Case
    {
        std::vector<StreamSpec> streams;
        bool tcp;
        const char* url;
        std::string expected;
    };
    const std::string head = kHead;
    const std::vector<Case> cases = {
        {{{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps, kPps)},
          {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}},
         false,
         "rtsp://10.0.0.1/live/cam",
         head +
             "a=control:rtsp://10.0.0.1/live/cam/*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 "
             "0.0.0.0\r\nb=AS:2500\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
             "packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=Z2QAH6zZ,aOvj\r\n"
             "a=control:rtsp://10.0.0.1/live/cam/track1\r\nm=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\n"
             "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 "
             "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;"
             "indexDeltaLength=3\r\na=control:rtsp://10.0.0.1/live/cam/track2\r\n"},
        {{{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H265, MakeHvcC(kVps, kSps, kPps)}},
         true,
         "",
         head +
             "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP/TCP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2500\r\n"
             "a=rtpmap:96 H265/90000\r\na=fmtp:96 "
             "packetization-mode=1;profile-level-id=1.60.L93.0;sprop-parameter-sets=QAEM,Z2QAH6zZ,aOvj\r\n"
             "a=control:track1\r\n"},
        {{{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps, kPps)},
          {MEDIA_TYPE_AUDIO, AUDIO_CODEC_PCM_S16BE, {}, 0, 0, 44100, 1}},
         false,
         nullptr,
         "v=0\r\no=- 1234 1 IN IP4 10.0.0.1\r\ns=RTSP Session:1234\r\nt=0 0\r\n"
         "a=tool:Tavo Server beta-0.3.30 rev: 979\r\na=type:broadcast\r\n"
         "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2500\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 "
         "packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=Z2QAH6zZ,aOvj\r\na=control:track1\r\n"
         "m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\na=rtpmap:97 L16/44100/1\r\na=control:track2\r\n"},
        {{{MEDIA_TYPE_VIDEO, VIDEO_CODEC_JPEG, {}, 640, 480},
          {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}},
         true,
         "u",
         head +
             "a=control:u/*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP/TCP 26\r\nc=IN IP4 0.0.0.0\r\nb=AS:2500\r\n"
             "a=rtpmap:26 JPEG/90000\r\na=mimetype: video/JPEG\r\na=control:u/track1\r\n"},
        {{},
         false,
         "",
         head +
             "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2500\r\n"
             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track1\r\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        CMediaContentInfoSource* info = MakeInfo(cases[i].streams);
        EXPECT_EQ(cases[i].expected, Write(info, cases[i].tcp, cases[i].url));
        info->Release();
    }
}

// Records from a remote publisher, cut at every length: no read past the
// end, and no parameter sets unless the record is whole.
TEST(SdpWriteTest, ConfigurationRecordsCutAtEveryLength)
{
    for (uint32_t codec : {uint32_t(VIDEO_CODEC_H264), uint32_t(VIDEO_CODEC_H265)})
    {
        const Bytes whole = codec == VIDEO_CODEC_H264 ? MakeAvcC(kSps, kPps) : MakeHvcC(kVps, kSps, kPps);
        // Every prefix length from 1 to the whole record; only the whole record may list parameter
        // sets.
        for (size_t cut = 1; cut <= whole.size(); ++cut)
        {
            CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, codec, Bytes(whole.begin(), whole.begin() + cut)}});
            const std::string text = Write(info, false, "");
            EXPECT_EQ(cut == whole.size(), text.find("sprop-parameter-sets") != std::string::npos) << cut;
            info->Release();
        }
    }
}

struct Parsed
{
    CMediaContentInfoSource* info = nullptr;
    SSdpReaderState state;
    // The default head is a complete ANNOUNCE with a CSeq and a blank line. info stays null when
    // the parse is refused.
    explicit Parsed(const std::string& description, const std::string& head = "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\n\r\n")
    {
        SdpReaderStateInit(state);
        const std::string message = head + description;
        info = SdpParse(&state, message.data(), uint32_t(message.size()));
    }
    ~Parsed()
    {
        if (info)
            info->Release();
    }
};

const std::string kH264Section =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=64001f;sprop-parameter-sets=Z2QAH6zZ,aOvjAQ==\r\n"
    "a=control:streamid=0\r\n";

TEST(SdpParseTest, H264RoundTrip)
{
    Parsed p("v=0\r\ns=x\r\n" + kH264Section);
    ASSERT_NE(nullptr, p.info);
    // An m= line without TCP leaves the state at UDP.
    EXPECT_TRUE(p.state.udp);
    EXPECT_TRUE(p.state.videoConfigPresent);
    EXPECT_EQ(96, p.state.videoPayloadType);
    ASSERT_EQ(1u, p.info->GetStreamsNumber());
    const SContentH264Stream* v = static_cast<const SContentH264Stream*>(p.info->GetStream(0));
    EXPECT_EQ(VIDEO_CODEC_H264, v->codec);
    // The PPS ends in "==": four bytes.
    EXPECT_EQ(MakeAvcC(kSps, {0x68, 0xEB, 0xE3, 0x01}), Bytes(v->extradata, v->extradata + v->extradataSize));
    EXPECT_EQ(0x64, v->profile);
    EXPECT_EQ(0x00, v->compatibility);
    EXPECT_EQ(0x1F, v->level);
    // The default 2500000 bit/s is what the writer prints as b=AS:2500.
    EXPECT_EQ(2500000u, v->bitRate);
    const std::string text = Write(p.info, true, "");
    EXPECT_NE(std::string::npos,
              text.find("m=video 0 RTP/AVP/TCP 96\r\n"));
    EXPECT_NE(std::string::npos,
              text.find("a=fmtp:96 packetization-mode=1;profile-level-id=64001F;sprop-parameter-sets=Z2QAH6zZ,aOvjAQ==\r\n"));
}

Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A sender that keeps two PPS lists every set: the record holds them all,
// and the description written back lists them all, in the order sent. One
// that lists an id twice is read by the last, as decoders take it, and the
// error log says so.
TEST(SdpParseTest, EverySetOfTheSender)
{
    const Bytes pps0 = {0x68, 0xCE, 0x0F, 0xC8}, pps1 = {0x68, 0x53, 0x83, 0xF2};
    const Bytes hvps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01, 0x02, 0x60};
    const Bytes hpps0 = {0x44, 0x01, 0xC1, 0x72}, hpps1 = {0x44, 0x01, 0x50, 0x5C, 0xAD, 0x18, 0x90};
    const struct
    {
        const char* codec;
        const char* sets;    // announced
        const char* listed;  // written back
        Bytes records;       // the sets of the record, each behind its 16-bit length
        size_t errorLines = 0;
    } cases[] = {
        {"H264", "Z2QAH6zZ,aM4PyA==,aFOD8g==", "Z2QAH6zZ,aM4PyA==,aFOD8g==",
         Join({{0xE1, 0, 6}, kSps, {2, 0, 4}, pps0, {0, 4}, pps1})},
        // Listed in another order: sent SPS first.
        {"H264", "aM4PyA==,Z2QAH6zZ,aFOD8g==", "Z2QAH6zZ,aM4PyA==,aFOD8g==",
         Join({{0xE1, 0, 6}, kSps, {2, 0, 4}, pps0, {0, 4}, pps1})},
        // PPS 0 twice (kPps, then pps0).
        {"H264", "Z2QAH6zZ,aOvj,aM4PyA==", "Z2QAH6zZ,aM4PyA==", Join({{0xE1, 0, 6}, kSps, {1, 0, 4}, pps0}), 1},
        {"H265", "QAEM,QgEBAmA=,RAHBcg==,RAFQXK0YkA==", "QAEM,QgEBAmA=,RAHBcg==,RAFQXK0YkA==",
         Join({{0x20, 0, 1, 0, 3}, hvps, {0x21, 0, 1, 0, 5}, hsps, {0x22, 0, 2, 0, 4}, hpps0, {0, 7}, hpps1})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sets);
        ErrorLogLines errors;
        Parsed p(std::string("v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 ") + c.codec +
                 "/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + c.sets + "\r\n");
        ASSERT_NE(nullptr, p.info);
        EXPECT_TRUE(p.state.videoConfigPresent);
        const SContentStream* v = p.info->GetStream(0);
        // c.codec[3] tells "H264" from "H265"; the sets begin after 5 header bytes for H.264 and
        // 23 for H.265.
        const uint32_t arrays = c.codec[3] == '4' ? 5 : 23;  // the sets begin behind the header
        ASSERT_GT(v->extradataSize, arrays);
        EXPECT_EQ(c.records, Bytes(v->extradata + arrays, v->extradata + v->extradataSize));
        EXPECT_NE(std::string::npos, Write(p.info, false, "").find(std::string("sprop-parameter-sets=") + c.listed +
                                                                   "\r\n"));
        // Only the case that lists PPS 0 twice logs one error line.
        EXPECT_EQ(c.errorLines, errors.Lines().size()) << errors.Text();
    }
}

// The sprop-parameter-sets value of units.
std::string SpropOf(const std::vector<Bytes>& units)
{
    std::string text;
    for (const Bytes& unit : units)
    {
        // Each unit is Base64-encoded into a string of Base64EncodedSize; units are joined by
        // commas.
        std::string part(Base64EncodedSize(uint32_t(unit.size())), '\0');
        Base64EncodeToBuffer(unit.data(), uint32_t(unit.size()), &part[0], uint32_t(part.size()));
        text += (text.empty() ? "" : ",") + part;
    }
    return text;
}

// A configuration with many parameter sets (as a publisher's sequence
// header of 1 SPS and 16 PPS) is described whole: written with every set
// and the first SPS's profile, and read from such an SDP, with an audio
// section behind it, into one record. A
// record with more sets than a kind's ids name is described by the ones in
// front, and the error log says so.
TEST(SdpWriteTest, ManyParameterSetsDescribedWhole)
{
    using parameter_sets::Joined;
    using parameter_sets::PpsOfIds;
    const Bytes hsps = {0x42, 0x01, 0x01, 0x02, 0x60};
    // 1 SPS plus PPS ids 0 to 15 is 17 sets. hevc22 has a VPS, an SPS and 20 PPS; hevc72 has 70
    // PPS.
    const std::vector<Bytes> avc17 = Joined({kSps}, PpsOfIds(0, 16));
    const std::vector<Bytes> hevc22 = Joined({kVps, hsps}, PpsOfIds(0, 20, true));
    const std::vector<Bytes> hevc72 = Joined({kVps, hsps}, PpsOfIds(0, 70, true));
    const Bytes otherPps0 = {0x68, 0xCE, 0x0F, 0xC8};  // id 0, as kPps
    const struct
    {
        const char* name;
        bool h265;
        std::vector<Bytes> record;  // the stream's sets
        std::vector<Bytes> listed;  // in the SDP
        size_t errorLines;
    } cases[] = {
        {"H.264 1 SPS and 16 PPS", false, avc17, avc17, 0},
        {"H.265 1 VPS, 1 SPS and 20 PPS", true, hevc22, hevc22, 0},
        {"H.265 70 PPS, 64 ids", true, hevc72, std::vector<Bytes>(hevc72.begin(), hevc72.begin() + 66), 1},
        // Decoders of the record take the last.
        {"H.264 PPS 0 twice", false, {kSps, kPps, otherPps0}, {kSps, otherPps0}, 1},
        {"H.264 PPS 0 twice, the other way", false, {kSps, otherPps0, kPps}, {kSps, kPps}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ErrorLogLines errors;
        CMediaContentInfoSource* info = MakeInfo(
            {{MEDIA_TYPE_VIDEO, c.h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264, RecordOf(c.h265, c.record), 640, 360}});
        const std::string text = Write(info, false, "");
        // Released right after writing; the text holds everything the checks need.
        info->Release();
        const std::string sprop = SpropOf(c.listed);
        EXPECT_NE(std::string::npos, text.find(std::string(c.h265 ? ";profile-level-id=1.60.L93.0" :
                                                                    ";profile-level-id=64001F") +
                                               ";sprop-parameter-sets=" + sprop + "\r\n"))
            << text;
        EXPECT_EQ(c.errorLines, errors.Lines().size()) << errors.Text();

        // Read back: one record of the listed sets (the value ends with its
        // line, not at the audio section's parameters).
        Parsed p(std::string("v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 ") + (c.h265 ? "H265" : "H264") +
                 "/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + sprop +
                 "\r\na=control:track1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                 "a=fmtp:97 streamtype=5;profile-level-id=2;config=1190\r\n");
        ASSERT_NE(nullptr, p.info);
        EXPECT_TRUE(p.state.videoConfigPresent);
        const SContentStream* v = p.info->GetStream(0);
        const Bytes expected = RecordOf(c.h265, c.listed);
        const uint32_t arrays = c.h265 ? 23 : 5;  // the sets begin behind the header
        // The record's size is compared whole; its bytes are compared only from the first set on.
        ASSERT_EQ(expected.size(), v->extradataSize);
        EXPECT_TRUE(std::equal(expected.begin() + arrays, expected.end(), v->extradata + arrays));
        EXPECT_EQ(c.errorLines, errors.Lines().size()) << errors.Text();
    }
}

TEST(SdpParseTest, AudioSections)
{
    struct Case
    {
        std::string description;
        uint32_t streams;
        uint32_t index;  // of the audio stream
        uint32_t codec;
        uint32_t sampleRate;
        uint32_t channels;
        uint32_t bitRate;
        uint32_t extradataSize;
        Bytes extradata;  // empty: only the size is checked
        std::vector<std::string> written;  // lines of the description written back
    };
    // L16 at 44100 with one channel gives 44100 x 16 = 705600 bit/s and a 6-byte extradata. An
    // input profile-level-id of 15 is written back as 2.
    const Case cases[] = {
        // L16 without a channel count: one channel. Audio only, written back:
        // still a video section first, named H264.
        {"v=0\r\nm=audio 0 RTP/AVP/TCP 97\r\na=rtpmap:97 L16/44100\r\na=control:x/y\r\n",
         1, 0, AUDIO_CODEC_PCM_S16BE, 44100, 1, 44100u * 16, 6, {},
         {"m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2500\r\na=rtpmap:96 H264/90000",
          "a=rtpmap:97 L16/44100/1\r\n"}},
        {kH264Section + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                        "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;sizeLength=13\r\n",
         2, 1, AUDIO_CODEC_AAC, 48000, 2, 256000, 2, {0x11, 0x90},
         {"a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        Parsed p(c.description);
        ASSERT_NE(nullptr, p.info);
        ASSERT_EQ(c.streams, p.info->GetStreamsNumber());
        const SContentAudioStream* a = p.info->GetAudioStream(c.index);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(c.codec, a->codec);
        EXPECT_EQ(c.sampleRate, a->sampleRate);
        EXPECT_EQ(c.channels, a->channels);
        EXPECT_EQ(c.bitRate, a->bitRate);
        EXPECT_EQ(c.extradataSize, a->extradataSize);
        if (!c.extradata.empty())
        {
            EXPECT_EQ(c.extradata, Bytes(a->extradata, a->extradata + a->extradataSize));
        }
        const std::string text = Write(p.info, false, "");
        for (const std::string& line : c.written)
            EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
    {
        // JPEG video with AAC audio is written back as JPEG alone.
        Parsed p("m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\nm=audio 0 RTP/AVP 97\r\n"
                 "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 config=1408\r\n");
        ASSERT_NE(nullptr, p.info);
        ASSERT_EQ(2u, p.info->GetStreamsNumber());
        const SContentVideoStream* v = p.info->GetVideoStream(0);
        EXPECT_EQ(VIDEO_CODEC_JPEG, v->codec);
        // A JPEG section without a size reads as 2048 wide.
        EXPECT_EQ(2048u, v->width);
        const std::string text = Write(p.info, false, "");
        EXPECT_NE(std::string::npos, text.find("JPEG/90000"));
        EXPECT_EQ(std::string::npos, text.find("m=audio"));
    }
}

TEST(SdpParseTest, DefaultsAndRefusals)
{
    {
        // No usable parameter sets: the default description.
        Parsed p("m=video 5000 RTP/AVP/TCP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=Z2Q,aOvj\r\n");
        ASSERT_NE(nullptr, p.info);
        EXPECT_FALSE(p.state.udp);
        EXPECT_EQ(5000, p.state.videoPort);
        EXPECT_FALSE(p.state.videoConfigPresent);
        const SContentH264Stream* v = static_cast<const SContentH264Stream*>(p.info->GetStream(0));
        EXPECT_EQ(1024u, v->extradataSize);
        EXPECT_EQ(0, v->extradata[0]);
        EXPECT_EQ(1280u, v->width);
        EXPECT_EQ(720u, v->height);
        EXPECT_EQ(100, v->profile);
        EXPECT_EQ(31, v->level);
    }
    {
        Parsed p("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                 "a=fmtp:96 sprop-parameter-sets=QAEMAQ==,Z2QAH6zZ,aOvjAQ==\r\n");
        ASSERT_NE(nullptr, p.info);
        const SContentH265Stream* v = static_cast<const SContentH265Stream*>(p.info->GetStream(0));
        EXPECT_EQ(VIDEO_CODEC_H265, v->codec);
        // 4 + 6 + 4 + 38 = 52 bytes for these three sets.
        EXPECT_EQ(4u + 6 + 4 + 38, v->extradataSize);
        EXPECT_EQ(0x60000000u, v->values[H265_VALUE_COMPATIBILITY]);
        EXPECT_EQ(123u, v->values[H265_VALUE_LEVEL]);
    }
    // Refused: an unsupported video codec, H.265 at an 80000 clock, PCMU audio alone, and a
    // description with no media section.
    const std::vector<std::string> refused = {
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n",
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/80000\r\n",
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
        "v=0\r\ns=none\r\n",
    };
    for (const std::string& d : refused)
        EXPECT_EQ(nullptr, Parsed(d).info) << d;
    // A head without CSeq or its blank line is refused too.
    EXPECT_EQ(nullptr, Parsed(kH264Section, "ANNOUNCE rtsp://h/a RTSP/1.0\r\n").info);
}

TEST(SdpParseTest, ParameterSetsAndRecordBuilders)
{
    CBuffer vps, sps, pps;
    // A lone SPS, a PPS cut inside a Base64 group, and a name without a value each return -1. The
    // value is found among other parameters and ends at ';'.
    EXPECT_EQ(-1, SdpParseSpropParameterSets(nullptr, "sprop-parameter-sets=Z2QAH6zZ,aOvj", 3, &vps, &sps, &pps));
    EXPECT_EQ(-1, SdpParseSpropParameterSets(nullptr, "sprop-parameter-sets=Z2QAH6zZ", 1, &vps, &sps, &pps));
    EXPECT_EQ(-1, SdpParseSpropParameterSets(nullptr, "sprop-parameter-sets=Z2QAH6zZ,aOv", 1, &vps, &sps, &pps));
    EXPECT_EQ(-1, SdpParseSpropParameterSets(nullptr, "sprop-parameter-sets", 1, &vps, &sps, &pps));
    ASSERT_EQ(0, SdpParseSpropParameterSets(nullptr, "x;sprop-parameter-sets=Z2QAH6zZ,aOvj;y=1", 1, &vps, &sps, &pps));
    EXPECT_EQ(kSps, BufferBytes(sps));
    EXPECT_EQ(kPps, BufferBytes(pps));
    sps.Release();
    pps.Release();

    SContentH264Stream avc;
    // An SPS under 4 bytes or a record over 10000 bytes builds nothing.
    for (uint32_t size : {0u, 1u, 3u})
    {
        SdpMakeAvcConfig(avc, kSps.data(), size, kPps.data(), 3);
        EXPECT_EQ(nullptr, avc.extradata) << size;
    }
    // 9987 SPS bytes with 11 record bytes and the 3-byte PPS make 10001, one over the limit. One
    // byte fewer gives exactly 10000.
    Bytes big(10000 - 11 - 3 + 1, 0x11);
    big[0] = 0x67;
    SdpMakeAvcConfig(avc, big.data(), uint32_t(big.size()), kPps.data(), 3);
    EXPECT_EQ(nullptr, avc.extradata);
    big.pop_back();
    SdpMakeAvcConfig(avc, big.data(), uint32_t(big.size()), kPps.data(), 3);
    ASSERT_NE(nullptr, avc.extradata);
    EXPECT_EQ(10000u, avc.extradataSize);
    // The caller owns the built record and frees it with TrackedDeleteArray.
    TrackedDeleteArray(avc.extradata, TAVO_HERE);

    SContentH265Stream hevc;
    SdpMakeHevcConfig(hevc, kVps.data(), 3, kSps.data(), 6, kPps.data(), 3);
    ASSERT_NE(nullptr, hevc.extradata);
    // The 23-byte header followed by the VPS array entry.
    EXPECT_EQ(Bytes({0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7B, 0xF0, 0x00, 0xFE,
                     0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03, 0x20, 0x00, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C}),
              Bytes(hevc.extradata, hevc.extradata + 31));
    // These sets give a width of 1920.
    EXPECT_EQ(1920u, hevc.width);
    TrackedDeleteArray(hevc.extradata, TAVO_HERE);
}

}

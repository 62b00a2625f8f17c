// The TS muxer: level rows, tables, PES framing, PCR fields and a whole
// clip through the checker.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/FramesBuffer/CFramesBuffer.h"
#include "Library/MPEG2TS/TsChecker.h"
#include "Library/MPEG2TS/TsTestMedia.h"
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace TsTest;

namespace
{
struct InfoRef
{
    // The destructor releases the info on every exit from a test scope, so each MakeInfo or
    // TrackedConstruct result is released once. The pointer must not be null, because the
    // destructor dereferences it.
    explicit InfoRef(CMediaContentInfoSource* i) : info(i) {}
    ~InfoRef() { info->Release(); }
    CMediaContentInfoSource* info;
};

const SMedia& Media()
{
    // The media is loaded once, on the first call, and shared by all tests. Tests that change
    // fields copy it first, as in "SMedia m = Media()", so the shared value stays as loaded.
    static const SMedia media = LoadCustomSource(CustomSourceDir());
    return media;
}

// The section of the PMT packet (the second packet after Start with tables).
std::vector<uint8_t> PmtSection(const std::vector<uint8_t>& ts)
{
    // The PMT is taken from the second packet. Its section starts at byte 5: four header bytes,
    // then the pointer field. This holds only if that packet has no adaptation field. The 12-bit
    // section_length in section bytes 1 and 2 counts everything after it, including the CRC. The
    // returned vector therefore holds 3 + length bytes.
    const uint8_t* p = ts.data() + 188;
    const uint32_t s = 5;
    const uint32_t length = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
    return std::vector<uint8_t>(p + s, p + s + 3 + length);
}
} // namespace

// The rates follow ticksPerPacket = 188 * 27000000 / tsRate. For example, 188 * 27000000 / 2115000
// = 2400, and 188 * 27000000 / 36000000 = 141. Levels 60 and 14 have no row and must make
// Initialize fail.
TEST(CMpeg2tsBasicMuxerTest, LevelRowsSetTheRate)
{
    struct Case
    {
        uint8_t level;
        uint8_t constraints;
        bool accepted;
        uint32_t tsRate;
        uint32_t ticksPerPacket;
    } cases[] = {
        {31, 0x00, true, 2115000, 2400},
        {11, 0x10, true, 19200, 264375},   // level 1b
        {11, 0x00, true, 28800, 176250},
        {13, 0xC0, true, 120000, 42300},
        {51, 0x00, true, 36000000, 141},
        {60, 0x00, false, 0, 0},
        {14, 0x00, false, 0, 0},
    };
    // This is a copy, because each case overwrites level and compatibility.
    SMedia m = Media();
    for (const Case& c : cases)
    {
        m.level = c.level;
        m.compatibility = c.constraints;
        InfoRef info(MakeInfo(m, true, false));
        CVectorMuxer muxer;
        EXPECT_EQ(c.accepted, muxer.Initialize(info.info, 0)) << int(c.level);
        if (!c.accepted)
            continue;
        EXPECT_EQ(c.tsRate, muxer.GetTsByteRate()) << int(c.level);
        EXPECT_EQ(c.ticksPerPacket, muxer.GetTicksPerPacket()) << int(c.level);
    }
}

TEST(CMpeg2tsBasicMuxerTest, StreamChoiceAndRefusals)
{
    const SMedia& m = Media();
    {
        // Two H.264 streams: the smaller picture is carried.
        InfoRef info(MakeInfo(m, true, true));
        // The first stream is copied, shrunk to 160x120 and added as stream 2. The muxer must pick
        // this smaller one over stream 0, while the audio stays at index 1.
        SContentH264Stream small = *static_cast<SContentH264Stream*>(info.info->GetStream(0));
        small.width = 160;
        small.height = 120;
        ASSERT_TRUE(info.info->AddStream(small, true));
        CVectorMuxer muxer;
        ASSERT_TRUE(muxer.Initialize(info.info, 0));
        EXPECT_EQ(2, muxer.GetVideoStreamIndex());
        EXPECT_EQ(1, muxer.GetAudioStreamIndex());
    }
    {
        // H.265 has no signalling here: the program is refused, not sent
        // as H.264.
        InfoRef info(TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE));
        SContentH265Stream hevc{};
        hevc.mediaType = MEDIA_TYPE_VIDEO;
        hevc.codec = VIDEO_CODEC_H265;
        hevc.width = 320;
        hevc.height = 240;
        // Only the first byte is 1; the other 22 are zero.
        uint8_t config[23] = {1};
        hevc.extradata = config;
        hevc.extradataSize = sizeof(config);
        ASSERT_TRUE(info.info->AddStream(hevc, true));
        CVectorMuxer muxer;
        EXPECT_FALSE(muxer.Initialize(info.info, CMpeg2tsBasicMuxer::kFlagAudioAdts));
    }
    {
        // AAC object type 5 (HE) is not carried as LATM, and then nothing is.
        SMedia he = m;
        // The top five bits of 0x2B are 00101, which is object type 5. With flags 0 the audio
        // would go out as LATM. It is refused, and because this info holds audio only, the whole
        // Initialize fails.
        he.asc = {0x2B, 0x88};  // object type 5
        InfoRef info(MakeInfo(he, false, true));
        CVectorMuxer latm;
        EXPECT_FALSE(latm.Initialize(info.info, 0));
    }
    {
        // An info with no streams at all cannot be initialized.
        InfoRef info(TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE));
        CVectorMuxer muxer;
        EXPECT_FALSE(muxer.Initialize(info.info, 0));
    }
}

TEST(CMpeg2tsBasicMuxerTest, ProgramTables)
{
    const SMedia& m = Media();
    struct Case
    {
        bool video;
        bool audio;
        uint32_t flags;
        uint32_t sectionLength;
        uint32_t tsRate;
    } cases[] = {
        {true, false, 0, 28, 120000},
        {false, true, CMpeg2tsBasicMuxer::kFlagAudioAdts, 9 + 2 + 12 + 4, 250000},
        {true, true, 0, 9 + 15 + 2 + 12 + 4, 120000},
    };
    for (const Case& c : cases)
    {
        InfoRef info(MakeInfo(m, c.video, c.audio));
        CVectorMuxer muxer;
        ASSERT_TRUE(muxer.Initialize(info.info, c.flags));
        EXPECT_EQ(c.tsRate, muxer.GetTsByteRate());
        // With tables requested, Start writes exactly three packets: PAT, PMT and a PCR-only
        // packet.
        ASSERT_TRUE(muxer.Start(0, true));
        const std::vector<uint8_t> ts = muxer.Bytes();
        ASSERT_EQ(3u * 188, ts.size());
        const TsCheck::SReport r = TsCheck::Check(ts, true);
        EXPECT_EQ("", r.error);

        // PAT: fixed section, PCR in its adaptation field.
        const uint8_t pat[] = {0x47, 0x40, 0x00, 0x31, 0x07, 0x10};
        EXPECT_EQ(0, memcmp(pat, ts.data(), sizeof(pat)));
        const uint8_t patSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
        // The section begins at 4 + 1 + 7 + 1 = 13, after the header, the adaptation length, the
        // adaptation field and the pointer field. It maps program 1 to PMT PID 0x10.
        EXPECT_EQ(0, memcmp(patSection, ts.data() + 13, sizeof(patSection)));

        const std::vector<uint8_t> pmt = PmtSection(ts);
        EXPECT_EQ(c.sectionLength, pmt.size() - 3);
        // Section byte 9 is the low byte of PCR_PID, after table_id, length, program number,
        // version and the two section numbers. Stream entries start at 12, after the 2-byte
        // program_info_length.
        EXPECT_EQ(0x11, pmt[9]) << "PCR PID";
        size_t at = 12;
        if (c.video)
        {
            // This is stream type 0x1B (H.264) on PID 0x12 with 10 descriptor bytes. An AVC
            // descriptor (0x28) carries profile, constraint flags and level, then a second
            // descriptor, 0x2A, follows.
            const uint8_t entry[] = {0x1B, 0xE0, 0x12, 0xF0, 0x0A, 0x28, 0x04, m.profile, m.compatibility,
                                     m.level, 0x3F, 0x2A, 0x02, 0x7E, 0x1F};
            EXPECT_EQ(0, memcmp(entry, pmt.data() + at, sizeof(entry)));
            at += sizeof(entry);
        }
        if (c.audio)
        {
            // The stream type is 0x0F for ADTS and 0x11 for LATM. The flags here are only ever 0
            // or kFlagAudioAdts. The two descriptors carry the two AudioSpecificConfig bytes from
            // the media.
            const uint8_t entry[] = {uint8_t(c.flags ? 0x0F : 0x11), 0xE0, 0x13, 0xF0, 9, 0x1C, 0x01, 0xFF, 0x2E, 4,
                                     0xF0, 2, m.asc[0], m.asc[1]};
            EXPECT_EQ(0, memcmp(entry, pmt.data() + at, sizeof(entry)));
        }
        // PCR packet: adaptation only, counter 0.
        const uint8_t pcr[] = {0x47, 0x00, 0x11, 0x20, 0xB7, 0x10};
        EXPECT_EQ(0, memcmp(pcr, ts.data() + 376, sizeof(pcr)));
    }
}

TEST(CMpeg2tsBasicMuxerTest, PcrField)
{
    struct Case
    {
        // The 27 MHz PCR splits into a 33-bit base (ticks / 300) and a 9-bit extension (ticks %
        // 300), with six reserved bits set between them.
        uint64_t ticks;
        uint8_t bytes[6];
    } cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00, 0x7E, 0x00}},
        {299, {0x00, 0x00, 0x00, 0x00, 0x7F, 0x2B}},
        {300, {0x00, 0x00, 0x00, 0x00, 0xFE, 0x00}},
        {(0x1FFFFFFFFull * 300) + 256, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {27000000ull * 3600, {0x09, 0xA7, 0xEC, 0x80, 0x7E, 0x00}},
    };
    for (const Case& c : cases)
    {
        uint8_t out[6];
        Mpeg2ts::WritePcrField(out, c.ticks);
        EXPECT_EQ(0, memcmp(c.bytes, out, 6)) << c.ticks;
        EXPECT_EQ(c.ticks, TsCheck::ReadPcr(out)) << c.ticks;
    }
    // CRC-32/MPEG-2 check value.
    EXPECT_EQ(0x0376E6E7u, Mpeg2ts::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9));
}

TEST(CMpeg2tsBasicMuxerTest, AudioFrameOfOnePacket)
{
    const SMedia& m = Media();
    InfoRef info(MakeInfo(m, false, true));
    CVectorMuxer muxer;
    ASSERT_TRUE(muxer.Initialize(info.info, CMpeg2tsBasicMuxer::kFlagAudioAdts));
    ASSERT_TRUE(muxer.Start(1000, true));
    // The frame holds 93 data bytes. Adding the 7-byte ADTS header gives 100 bytes of elementary
    // stream.
    SFrame frame{std::vector<uint8_t>(93, 0x21), 1000, false, true};  // 100 bytes with the ADTS header
    ASSERT_TRUE(muxer.PushChunk(ChunkOf(frame, 0)));
    const std::vector<uint8_t> ts = muxer.Bytes();
    ASSERT_EQ(4u * 188, ts.size());
    const uint8_t* p = ts.data() + 3 * 188;
    EXPECT_EQ(0x47, p[0]);
    EXPECT_EQ(0x40, p[1]);
    EXPECT_EQ(0x13, p[2]);
    EXPECT_EQ(0x31, p[3]) << "adaptation and payload, counter 1";
    // The PES is 9 header bytes, a 5-byte PTS and 100 payload bytes, which is 114. That leaves 184
    // - 114 = 70 bytes to stuff. The stuffing is the length byte 69 plus the 69 bytes it counts.
    EXPECT_EQ(69, p[4]) << "70 bytes of stuffing";
    EXPECT_EQ(0x00, p[5]);
    const uint8_t* pes = p + 4 + 70;
    // Stream id 0xC0 carries PES_packet_length 108, which is 3 + 5 + 100. The flag bytes 0x85 and
    // 0x80 mark aligned data and a PTS only.
    const uint8_t header[] = {0x00, 0x00, 0x01, 0xC0, 0x00, 108, 0x85, 0x80, 0x05};
    EXPECT_EQ(0, memcmp(header, pes, sizeof(header)));
    // The PTS is the frame time plus 20 ms, at 90 kHz: 1020 * 90 = 91800.
    EXPECT_EQ(uint64_t(1000 + 20) * 90, TsCheck::ReadTimestamp(pes + 9));
    EXPECT_EQ(2, pes[9] >> 4) << "PTS prefix 2";
    // Byte 14 is the first byte after the 9-byte header and the 5-byte PTS.
    EXPECT_EQ(0xFF, pes[14]) << "ADTS sync";
    EXPECT_EQ("", TsCheck::Check(ts, true).error);
}

TEST(CMpeg2tsBasicMuxerTest, ClipPassesTheChecker)
{
    const SMedia& m = Media();
    // The same clip is checked once with LATM audio (flags 0) and once with ADTS audio.
    for (uint32_t flags : {0u, uint32_t(CMpeg2tsBasicMuxer::kFlagAudioAdts)})
    {
        InfoRef info(MakeInfo(m, true, true));
        CVectorMuxer muxer;
        ASSERT_TRUE(muxer.Initialize(info.info, flags));
        ASSERT_TRUE(muxer.Start(0, true));
        uint32_t video = 0, audio = 0;
        for (const SFrame& f : m.frames)
        {
            ASSERT_TRUE(muxer.PushChunk(ChunkOf(f, f.video ? 0 : 1)));
            ++(f.video ? video : audio);
        }
        ASSERT_TRUE(muxer.Flush());
        const std::vector<uint8_t> ts = muxer.Bytes();
        TsCheck::SReport r = TsCheck::Check(ts, true);
        EXPECT_EQ("", r.error);
        // The checker counts payload-unit starts per PID. It expects one per pushed video frame on
        // 0x12 and one per audio frame on 0x13.
        EXPECT_EQ(video, r.pesStarts[0x12]);
        EXPECT_EQ(audio, r.pesStarts[0x13]);
        // Three seconds of media bridged by PCRs at most 100 ms apart.
        ASSERT_FALSE(r.pcrs.empty());
        // The span between the first and last PCR must cover at least one second of 27 MHz ticks.
        EXPECT_GE(r.pcrs.back() - r.pcrs.front(), 27000000ull);
    }
}

// Frames stored in a frames buffer (spread over its blocks, one across
// three of them) come out as the same bytes as the chunks they were made
// from; each is given back to the buffer once written and counted.
TEST(CMpeg2tsBasicMuxerTest, FramesFromAFramesBufferGiveTheSameBytes)
{
    SMedia m = Media();
    // A key frame of one 1.2 MB unit.
    SFrame big{std::vector<uint8_t>(4 + 1200000, 0x5A), m.frames.back().timeMs + 40, true, true};
    big.data[0] = 0x00, big.data[1] = 0x12, big.data[2] = 0x4F, big.data[3] = 0x80, big.data[4] = 0x65;
    m.frames.push_back(big);
    struct Case
    {
        bool video, audio;
        uint32_t flags;
    };
    const Case cases[] = {{true, true, 0}, {true, true, CMpeg2tsBasicMuxer::kFlagAudioAdts}, {false, true, 0},
                          {true, false, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.video) + std::to_string(c.audio) + std::to_string(c.flags));
        InfoRef info(MakeInfo(m, c.video, c.audio));
        CVectorMuxer direct;
        CVectorMuxer buffered;
        ASSERT_TRUE(direct.Initialize(info.info, c.flags));
        ASSERT_TRUE(buffered.Initialize(info.info, c.flags));
        CFramesBuffer* frames = TrackedConstruct<CFramesBuffer>(TAVO_HERE);
        // Payloads can be created from a frames buffer only once per muxer; the second call is
        // refused.
        ASSERT_TRUE(buffered.CreateStreamPayloads(frames));
        EXPECT_FALSE(buffered.CreateStreamPayloads(frames));
        std::vector<SFrameHeader*> stored;
        uint32_t expectVideo = 0, expectAudio = 0;
        ASSERT_TRUE(direct.Start(0, true));
        for (const SFrame& f : m.frames)
        {
            if ((f.video && !c.video) || (!f.video && !c.audio))
                continue;
            // When video is present, video frames are stream 0 and audio frames stream 1. With
            // audio alone, the audio is stream 0.
            const uint32_t track = f.video || !c.video ? 0 : 1;
            const uint32_t index = c.video ? track : 0;
            ASSERT_TRUE(direct.PushChunk(ChunkOf(f, index)));
            SFrameDescription d{};
            d.streamValue = index;
            // Both buffer times are the frame time in milliseconds. The key flag goes in
            // furtherValue as kFrameKey.
            d.firstTime = d.secondTime = uint64_t(f.timeMs);
            d.furtherValue = f.key ? CMpeg2tsBasicMuxer::kFrameKey : 0;
            d.data = f.data.data();
            d.size = uint32_t(f.data.size());
            SFrameHeader* h = nullptr;
            ASSERT_TRUE(frames->AddFrame(d, &h));
            stored.push_back(h);
            ++(f.video ? expectVideo : expectAudio);
        }
        ASSERT_TRUE(direct.Flush());
        ASSERT_TRUE(buffered.Start(0, true));
        uint32_t video = 0, audio = 0;
        for (SFrameHeader* h : stored)
            ASSERT_TRUE(buffered.PushFrame(h, &video, &audio));
        ASSERT_TRUE(buffered.Flush());
        EXPECT_EQ(expectVideo, video);
        EXPECT_EQ(expectAudio, audio);
        // An empty buffer shows that every stored frame was handed back after being written.
        EXPECT_EQ(nullptr, frames->NewestFrame());
        EXPECT_TRUE(direct.Bytes() == buffered.Bytes());
        EXPECT_EQ("", TsCheck::Check(buffered.Bytes(), true).error);
        frames->Release();
    }
}

TEST(CMpeg2tsBasicMuxerTest, IdleTimeIsBridgedAndNoWriteWithoutRoom)
{
    const SMedia& m = Media();
    InfoRef info(MakeInfo(m, false, true));
    CVectorMuxer muxer;
    ASSERT_TRUE(muxer.Initialize(info.info, CMpeg2tsBasicMuxer::kFlagAudioAdts));
    ASSERT_TRUE(muxer.Start(0, true));
    // Two frames five seconds apart.
    SFrame a{std::vector<uint8_t>(50, 1), 0, false, true};
    SFrame b{std::vector<uint8_t>(50, 1), 5000, false, true};
    ASSERT_TRUE(muxer.PushChunk(ChunkOf(a, 0)));
    ASSERT_TRUE(muxer.PushChunk(ChunkOf(b, 0)));
    const TsCheck::SReport r = TsCheck::Check(muxer.Bytes(), true);
    EXPECT_EQ("", r.error);
    // Five seconds with a PCR at least every 100 ms needs about 50 PCR packets. The range allows
    // some slack at each end.
    EXPECT_GE(r.pcrPackets, 40u);
    EXPECT_LE(r.pcrPackets, 60u);

    // The base class has nowhere to write.
    CMpeg2tsBasicMuxer base;
    ASSERT_TRUE(base.Initialize(info.info, CMpeg2tsBasicMuxer::kFlagAudioAdts));
    EXPECT_FALSE(base.Start(0, true));
    EXPECT_FALSE(base.PushChunk(ChunkOf(a, 0)));
}

// Idle time before a frame whose first slot lies past the 100 ms after the
// last PCR: the slots that lead up to the frame carry the PCR in time, not
// only null packets. At level 1 a packet takes 19.6 ms, so a frame due just
// before the PCR's deadline starts in a slot after it.
TEST(CMpeg2tsBasicMuxerTest, PcrsStayWithin100MsOfIdleTime)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int64_t, uint32_t>> frames;  // time ms, NAL unit bytes
    } cases[] = {
        // Three packets after the opening PCR, then a frame due 2 ms before
        // its deadline, two slots ahead.
        {"frame due just before the PCR deadline", {{0, 400}, {1138, 0}}},
        {"single-packet frames then the same gap", {{0, 0}, {0, 0}, {0, 0}, {1139, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SMedia m = Media();
        // Level 10 is the slowest row used here, so each packet takes long enough that slot timing
        // matters.
        m.level = 10;
        m.compatibility = 0;
        InfoRef info(MakeInfo(m, true, false));
        CVectorMuxer muxer;
        ASSERT_TRUE(muxer.Initialize(info.info, 0));
        ASSERT_TRUE(muxer.Start(0, true));
        for (const auto& f : c.frames)
        {
            // The frame is a key video frame whose data is a 4-byte big-endian length followed by
            // that many 0x41 bytes. A length of 0 gives a frame of just the prefix.
            SFrame frame{std::vector<uint8_t>(4 + f.second, 0x41), f.first, true, false};
            frame.data[0] = uint8_t(f.second >> 24), frame.data[1] = uint8_t(f.second >> 16);
            frame.data[2] = uint8_t(f.second >> 8), frame.data[3] = uint8_t(f.second);
            ASSERT_TRUE(muxer.PushChunk(ChunkOf(frame, 0)));
        }
        ASSERT_TRUE(muxer.Flush());
        EXPECT_EQ("", TsCheck::Check(muxer.Bytes(), true, false).error);
    }
}

namespace
{
std::string RunTool(const std::string& command)
{
    std::string out;
    // The function returns everything the command printed, read in pieces of up to 511 characters.
    // If popen fails it returns an empty string. Callers append 2>&1, so stderr is included.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char line[512];
        while (fgets(line, sizeof(line), pipe))
            out += line;
        pclose(pipe);
    }
    return out;
}
} // namespace

// ffprobe and ffmpeg read the clip muxed with ADTS and with LATM audio.
TEST(CMpeg2tsBasicMuxerNativeOnlyTest, FfprobeReadsTheProgram)
{
    const SMedia& m = Media();
    struct Case
    {
        uint32_t flags;
        const char* audioCodec;
    } cases[] = {{CMpeg2tsBasicMuxer::kFlagAudioAdts, "aac"}, {0, "aac_latm"}};
    for (const Case& c : cases)
    {
        InfoRef info(MakeInfo(m, true, true));
        CVectorMuxer muxer;
        ASSERT_TRUE(muxer.Initialize(info.info, c.flags));
        ASSERT_TRUE(muxer.Start(0, true));
        for (const SFrame& f : m.frames)
            ASSERT_TRUE(muxer.PushChunk(ChunkOf(f, f.video ? 0 : 1)));
        ASSERT_TRUE(muxer.Flush());
        const std::vector<uint8_t> ts = muxer.Bytes();
        ASSERT_EQ("", TsCheck::Check(ts, true).error);
        CTestTempFile temp("tavo-ts", ".ts");
        const std::string& file = temp.Path();
        ASSERT_FALSE(file.empty());
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(ts.size()), write(fd, ts.data(), ts.size()));
        close(fd);

        const std::string programs =
            RunTool("ffprobe -v error -show_programs -of flat " + file + " 2>&1");
        // The PIDs expected here are the ones the tables above write: PMT 0x10 and PCR 0x11, with
        // streams on 0x12 and 0x13.
        EXPECT_NE(std::string::npos, programs.find("pmt_pid=16")) << programs;
        EXPECT_NE(std::string::npos, programs.find("pcr_pid=17")) << programs;
        EXPECT_NE(std::string::npos, programs.find("streams.stream.0.codec_name=\"h264\"")) << programs;
        EXPECT_NE(std::string::npos, programs.find("streams.stream.0.id=\"0x12\"")) << programs;
        EXPECT_NE(std::string::npos,
                  programs.find(std::string("streams.stream.1.codec_name=\"") + c.audioCodec + "\""))
            << programs;
        EXPECT_NE(std::string::npos, programs.find("streams.stream.1.id=\"0x13\"")) << programs;

        // Every packet has pts and dts, and dts rises per stream.
        const std::string packets =
            RunTool("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 " + file + " 2>&1");
        std::map<int, long long> lastDts;
        size_t lines = 0;
        // Each CSV line is "index,pts,dts". A missing final newline is handled by jumping to the
        // end of the output, and blank lines are skipped.
        for (size_t at = 0; at < packets.size();)
        {
            const size_t end = packets.find('\n', at);
            const std::string line = packets.substr(at, end - at);
            at = end == std::string::npos ? packets.size() : end + 1;
            if (line.empty())
                continue;
            int index = -1;
            long long pts = -1, dts = -1;
            ASSERT_EQ(3, sscanf(line.c_str(), "%d,%lld,%lld", &index, &pts, &dts)) << line;
            // Only the first DTS of each stream has nothing to compare against. Every later one
            // must be strictly greater.
            if (lastDts.count(index))
            {
                EXPECT_GT(dts, lastDts[index]) << line;
            }
            lastDts[index] = dts;
            ++lines;
        }
        EXPECT_GT(lines, 150u);

        // At error level, decoding must print nothing. The debug run is searched only for the
        // continuity-counter complaint.
        EXPECT_EQ("", RunTool("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1"));
        const std::string debug = RunTool("ffmpeg -nostdin -v debug -i " + file + " -f null - 2>&1");
        EXPECT_EQ(std::string::npos, debug.find("Continuity check failed"));
    }
}

// The checker itself finds each kind of damage in a good stream.
TEST(TsCheckerTest, FindsDamage)
{
    const SMedia& m = Media();
    InfoRef info(MakeInfo(m, true, true));
    CVectorMuxer muxer;
    ASSERT_TRUE(muxer.Initialize(info.info, CMpeg2tsBasicMuxer::kFlagAudioAdts));
    ASSERT_TRUE(muxer.Start(0, true));
    for (const SFrame& f : m.frames)
        ASSERT_TRUE(muxer.PushChunk(ChunkOf(f, f.video ? 0 : 1)));
    const std::vector<uint8_t> good = muxer.Bytes();
    ASSERT_EQ("", TsCheck::Check(good, true).error);
    // The first packet of a PID and of a kind after the tables.
    auto find = [&](uint16_t pid, bool start) {
        for (size_t at = 3 * 188; at < good.size(); at += 188)
            if ((((good[at + 1] & 0x1F) << 8) | good[at + 2]) == pid && bool(good[at + 1] & 0x40) == start)
                return at;
        return size_t(0);
    };
    struct Case
    {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"sync byte", [&](std::vector<uint8_t>& b) { b[find(0x12, false)] = 0x48; }},
        {"continuity", [&](std::vector<uint8_t>& b) { b[find(0x12, false) + 3] ^= 0x01; }},
        {"PMT CRC", [&](std::vector<uint8_t>& b) { b[188 + 20] ^= 0x40; }},
        {"opening tables", [&](std::vector<uint8_t>& b) { std::swap_ranges(b.begin(), b.begin() + 188, b.begin() + 188); }},
        {"PCR gap", [&](std::vector<uint8_t>& b) {
             // Later PCRs stamped 200 ms later.
             for (size_t at = 4 * 188; at < b.size(); at += 188)
             {
                 uint64_t pcr;
                 if ((((b[at + 1] & 0x1F) << 8) | b[at + 2]) == 0x11 && TsCheck::PacketPcr(&b[at], pcr))
                     Mpeg2ts::WritePcrField(&b[at + 6], pcr + 5400000);
             }
         }},
        {"DTS before PCR", [&](std::vector<uint8_t>& b) {
             const size_t at = find(0x13, true);
             // The first audio PES gets PTS 0 with prefix 2, written at byte 9 of its header. That
             // places it before the stream's PCRs.
             const uint32_t payload = TsCheck::PayloadOffset(&b[at]);
             Mpeg2ts::WriteTimestamp(&b[at + payload + 9], 2, 0);
         }},
        {"short", [&](std::vector<uint8_t>& b) { b.pop_back(); }},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        EXPECT_NE("", TsCheck::Check(bad, true).error) << c.what;
    }
}

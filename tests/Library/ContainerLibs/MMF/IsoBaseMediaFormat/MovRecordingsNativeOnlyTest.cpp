// JPEG video and PCM audio recorded through the library interface with the
// MP4 sink's parameters (ms packet times, PCM tracks in 1/576000 s, the
// sink's file-type box), read back by Debian's ffprobe and ffmpeg and by our
// reader. The JPEG frames are made by ffmpeg when the test runs.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Runs the command through popen with stderr merged into stdout and returns everything it printed;
// the exit status from pclose is dropped, so callers judge success by the output alone, and an
// unopened pipe yields the text "popen failed".
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A frame every 100 ms and audio every 20 ms put a frame on every fifth audio packet; in the
// 576000 track scale one sample lasts 72 ticks at 8000 Hz and 12 ticks at 48000 Hz.
constexpr uint32_t kFrameMs = 100;
constexpr uint32_t kAudioPacketMs = 20;
constexpr uint32_t kPcmTrackScale = 576000;

// PCM format shared by Packets (payload size) and Record (stream info); rate is in Hz and bits is
// per sample.
struct SPcm
{
    uint32_t codec;
    uint32_t rate;
    uint32_t channels;
    uint32_t bits;
};

// One packet as written: its stream index, one time in ms used for both DTS and PTS, and the
// payload.
struct SInput
{
    uint32_t stream;
    uint64_t time;
    std::vector<uint8_t> bytes;
};

// One recording: optional JPEG video (64 x 48) and optional PCM audio.
class CMovRecording
{
public:
    // Neither pointer is owned and either may be null; the caller keeps them alive until Record
    // returns.
    CMovRecording(const std::vector<std::vector<uint8_t>>* jpegs, const SPcm* pcm) : m_jpegs(jpegs), m_pcm(pcm) {}
    // Frees whatever Record acquired, including when Record returned early.
    ~CMovRecording()
    {
        if (m_object != nullptr) MMF_DELETE(m_object);
        if (m_streams != nullptr) m_streams->Release();
        if (m_params != nullptr) m_params->Release();
    }

    // The packets in decoding order: 5 frames, 500 ms of sound.
    std::vector<SInput> Packets() const
    {
        std::vector<SInput> in;
        // Audio is stream 1 only when a video stream was added before it, matching the AddStream
        // order in Record.
        const uint32_t video = 0, audio = m_jpegs != nullptr ? 1 : 0;
        uint32_t frame = 0;
        // 25 steps, 0 to 480 ms; with five JPEGs, frames go at 0, 100, 200, 300 and 400 ms, each
        // before the audio packet of the same time.
        for (uint32_t ms = 0; ms < 500; ms += kAudioPacketMs)
        {
            if (m_jpegs != nullptr && ms % kFrameMs == 0 && frame < m_jpegs->size())
                in.push_back(SInput{video, ms, (*m_jpegs)[frame++]});
            if (m_pcm != nullptr)
            {
                // The division happens before the channel factor, e.g. 8000 Hz mono 16-bit gives
                // 160 samples and 320 bytes, and 48000 Hz stereo 16-bit gives 960 samples and 3840
                // bytes.
                std::vector<uint8_t> sound(m_pcm->rate * kAudioPacketMs / 1000 * m_pcm->channels * m_pcm->bits / 8);
                // The fill depends on both index and time, so bytes that are swapped or misplaced
                // between packets fail the comparison.
                for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<uint8_t>(i * 7 + ms);
                in.push_back(SInput{audio, ms, sound});
            }
        }
        return in;
    }

    // Returns 0 on success, 1 if the stream or parameter objects cannot be made, otherwise the
    // first nonzero library code. Steps run in the sink's order: container parameters, OpenFile,
    // packet scales, file-type box, header, packets, Close.
    uint32_t Record(const std::string& path)
    {
        CMMFApi& api = *MMFApiGetInstance();
        m_streams = api.CreateStreamsInfo();
        m_params = api.CreateParamsContainer();
        if (m_streams == nullptr || m_params == nullptr) return 1;
        m_params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
        uint32_t index = 0;
        if (m_jpegs != nullptr)
        {
            SVideoStreamInfo v;
            v.CreateBuffers();
            v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
            v.codec = MMF_CODEC_VIDEO;
            v.width = 64;
            v.height = 48;
            if (m_streams->AddStream(v) != 0) return 1;
            // Each row is {stream index, track time scale}; the container gets only the row's
            // address, so the rows live in the object.
            m_scales[index][0] = index;
            m_scales[index][1] = 1000;
            ++index;
        }
        if (m_pcm != nullptr)
        {
            SAudioStreamInfo a;
            a.CreateBuffers();
            a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = m_pcm->codec;
            a.sampleRate = m_pcm->rate;
            a.channels = m_pcm->channels;
            a.sampleSize = m_pcm->bits;
            // Bits per second, e.g. 8000 * 1 * 16 = 128000.
            a.bitRate = m_pcm->rate * m_pcm->channels * m_pcm->bits;
            if (m_streams->AddStream(a) != 0) return 1;
            m_scales[index][0] = index;
            m_scales[index][1] = kPcmTrackScale;
            ++index;
        }
        // One track-scale entry per stream, in stream order.
        for (uint32_t s = 0; s < index; ++s) m_params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(m_scales[s]));
        uint32_t code = api.OpenFile(path.c_str(), 2, m_streams, m_params, &m_object);
        if (code != 0) return code;
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(m_object);
        for (uint32_t s = 0; s < index; ++s)
        {
            // Packet-scale rows are {scale, stream}, the reverse layout of m_scales; packet times
            // are given in ms for every stream.
            m_packetScales[s][0] = 1000;
            m_packetScales[s][1] = s;
            code = writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(m_packetScales[s]));
            if (code != 0) return code;
        }
        // Neither brand flag applies, so this is the bare 20-byte 'isom' box.
        m_ftyp = SinkFtyp(false, false);
        m_ftypBox = FileStartBox(m_ftyp);
        // Parameter 1 must come before WriteHeader; m_ftypBox points into m_ftyp, so both stay
        // members for the writer's lifetime.
        if ((code = writer->SetParameter(1, reinterpret_cast<uintptr_t>(&m_ftypBox))) != 0 ||
            (code = writer->WriteHeader()) != 0)
            return code;
        // The loop runs over m_input itself, so each packet's data pointer refers to bytes the
        // test later compares against.
        for (SInput& p : m_input = Packets())
        {
            MMF::SMediaPacketInfo in{};
            in.streamIndex = p.stream;
            in.dts = p.time;
            in.pts = p.time;
            // Every JPEG frame and PCM packet is flagged as a key frame.
            in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
            in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(p.bytes.size());
            in.data = p.bytes.data();
            if ((code = writer->WritePacket(&in)) != 0) return code;
        }
        return writer->Close(0);
    }

    // Public so the test can copy the written packets before the recording is destroyed.
    std::vector<SInput> m_input;

private:
    const std::vector<std::vector<uint8_t>>* m_jpegs;
    const SPcm* m_pcm;
    CStreamsInfo* m_streams = nullptr;
    CParamsContainer* m_params = nullptr;
    CMMFFileAccessObject* m_object = nullptr;
    // Two rows because a recording has at most one video and one audio stream.
    uint32_t m_scales[2][2] = {};
    uint32_t m_packetScales[2][2] = {};
    std::vector<uint8_t> m_ftyp;
    CCustomBoxConfiguration m_ftypBox{};
};

// Every sample of each track, in order, as our reader gives them back.
std::map<uint32_t, std::vector<std::vector<uint8_t>>> ReadBack(const std::string& path, uint32_t tracks)
{
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a failure
    // leaves a partial map that the callers' comparisons then catch.
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> out;
    CBasicStreamsInfo streams;
    EXPECT_TRUE(streams.Reset());
    CBaseMediaReaderInterfaceObject reader;
    EXPECT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
    EXPECT_EQ(tracks, streams.GetCount());
    for (uint32_t t = 0; t < streams.GetCount(); ++t)
    {
        STrackReadingParams params{0, t, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(0u, reader.SetTrackReadingParams(t, &params));
    }
    // Decoding-time order returns each track's samples in the order they were written.
    EXPECT_EQ(0u, reader.StartReading(0, ORDER_BY_DECODING_TIME));
    const uint64_t count = reader.GetPacketCount64();
    for (uint64_t i = 0; i < count; ++i)
    {
        IsoBaseMediaObjects::SMediaPacketInfo info{};
        // Stops at the first failed read or move.
        if (reader.ReadPacket(&info) != 0) break;
        // The bytes are copied before ReleasePacket hands the buffer back.
        out[info.track].emplace_back(info.unit.data, info.unit.data + info.unit.size);
        reader.ReleasePacket(&info);
        if (reader.MovePosition(1) != 0) break;
    }
    return out;
}

class MovRecordingsNativeOnlyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_library.Started());
        const std::string pattern = m_dir.Path() + "/f%02d.jpg";
        // Five 64x48 MJPEG test frames, numbered f01 to f05 by the image2 muxer; the output is
        // ignored, so a failed run shows up only as an empty read below.
        Shell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 5 -c:v mjpeg -f image2 '" + pattern + "'");
        for (int i = 1; i <= 5; ++i)
        {
            // Sixteen bytes fit "/f05.jpg" and its terminator.
            char name[16];
            snprintf(name, sizeof(name), "/f%02d.jpg", i);
            const std::string bytes = ReadFile(m_dir.Path() + name);
            ASSERT_FALSE(bytes.empty()) << name;
            m_jpegs.emplace_back(bytes.begin(), bytes.end());
        }
    }

    CLibraryFixture m_library;
    CTempDir m_dir;
    std::vector<std::vector<uint8_t>> m_jpegs;
};

TEST_F(MovRecordingsNativeOnlyTest, JpegAndPcmPlayAndReadBack)
{
    struct SCase
    {
        const char* name;
        bool video;
        bool audio;
        SPcm pcm;
        const char* codecName;
    };
    // Video alone, three PCM layouts alone, and video with PCM, where audio becomes stream 1.
    const SCase cases[] = {
        {"jpeg", true, false, {}, "mjpeg"},
        {"s16le", false, true, {MMF_CODEC_PCM_S16LE, 8000, 1, 16}, "pcm_s16le"},
        {"s16be", false, true, {MMF_CODEC_PCM_S16BE, 48000, 2, 16}, "pcm_s16be"},
        {"u8", false, true, {MMF_CODEC_PCM_U8, 8000, 1, 8}, "pcm_u8"},
        {"jpeg+s16le", true, true, {MMF_CODEC_PCM_S16LE, 8000, 1, 16}, "pcm_s16le"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.Path() + "/" + c.name + ".mov";
        std::vector<SInput> input;
        {
            // The inner scope destroys the writer and releases its objects before anything reads
            // the file.
            CMovRecording recording(c.video ? &m_jpegs : nullptr, c.audio ? &c.pcm : nullptr);
            ASSERT_EQ(0u, recording.Record(path));
            input = recording.m_input;
        }
        // With -v error and -xerror, any decoding problem prints something, so only an empty
        // string passes.
        EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
        const std::string streams = Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
                                          "-of default=nw=1 '" + path + "'");
        if (c.video)
        {
            EXPECT_NE(std::string::npos, streams.find("codec_name=mjpeg")) << streams;
        }
        if (c.audio)
        {
            EXPECT_NE(std::string::npos, streams.find(std::string("codec_name=") + c.codecName)) << streams;
            EXPECT_NE(std::string::npos, streams.find("sample_rate=" + std::to_string(c.pcm.rate))) << streams;
            EXPECT_NE(std::string::npos, streams.find("channels=" + std::to_string(c.pcm.channels))) << streams;
        }
        // Every case must last 500 ms: 25 audio packets of 20 ms, or 5 frames 100 ms apart.
        EXPECT_NE(std::string::npos, streams.find("duration=0.500000")) << streams;

        // Our reader: the JPEG frames byte for byte, the PCM bytes in order.
        const uint32_t tracks = (c.video ? 1 : 0) + (c.audio ? 1 : 0);
        std::map<uint32_t, std::vector<std::vector<uint8_t>>> read = ReadBack(path, tracks);
        std::map<uint32_t, std::vector<uint8_t>> written, back;
        std::map<uint32_t, size_t> writtenCount;
        for (const SInput& p : input)
        {
            // Concatenating per stream checks the PCM bytes and their order however the reader
            // divides them into samples.
            written[p.stream].insert(written[p.stream].end(), p.bytes.begin(), p.bytes.end());
            ++writtenCount[p.stream];
        }
        for (auto& [track, samples] : read)
        {
            for (const auto& s : samples) back[track].insert(back[track].end(), s.begin(), s.end());
        }
        EXPECT_EQ(written, back);
        if (c.video)
        {
            // JPEG frames are also compared one sample at a time, not just as a byte stream.
            ASSERT_EQ(m_jpegs.size(), read[0].size());
            EXPECT_EQ(m_jpegs, read[0]);
        }
    }
}

} // namespace

namespace {

// A text track added to a JPEG recording while it is written: QuickTime's
// text boxes, read back by ffprobe and by our reader.
TEST_F(MovRecordingsNativeOnlyTest, TextTrackAddedWhileWriting)
{
    const std::string path = m_dir.Path() + "/text.mov";
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    ASSERT_NE(nullptr, streams);
    SVideoStreamInfo v;
    v.CreateBuffers();
    v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    v.codec = MMF_CODEC_VIDEO;
    v.width = 64;
    v.height = 48;
    ASSERT_EQ(0u, streams->AddStream(v));
    CMMFFileAccessObject* object = nullptr;
    // No parameter container, so no movie, track or packet time scales are given at open.
    ASSERT_EQ(0u, api.OpenFile(path.c_str(), 2, streams, nullptr, &object));
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    ASSERT_EQ(0u, writer->WriteHeader());
    // The bytes are taken by value, and WritePacket gets a pointer to them that is used only
    // during the call.
    auto write = [&](uint32_t stream, uint64_t ms, std::vector<uint8_t> bytes) {
        MMF::SMediaPacketInfo in{};
        in.streamIndex = stream;
        in.dts = in.pts = ms;
        in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(bytes.size());
        in.data = bytes.data();
        return writer->WritePacket(&in);
    };
    ASSERT_EQ(0u, write(0, 0, m_jpegs[0]));
    // The text stream is added after the first video packet is written and becomes stream 1; the
    // packet scale below is set for stream 1.
    ASSERT_EQ(0u, writer->AddTextStream());
    const uint32_t scale[2] = {1000, 1};
    ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale)));
    // Each text sample is a 2-byte big-endian length, 5, followed by the text.
    const std::vector<uint8_t> hello = {0, 5, 'h', 'e', 'l', 'l', 'o'};
    const std::vector<uint8_t> world = {0, 5, 'w', 'o', 'r', 'l', 'd'};
    ASSERT_EQ(0u, write(1, 100, hello));
    for (uint32_t i = 1; i < m_jpegs.size(); ++i) ASSERT_EQ(0u, write(0, i * kFrameMs, m_jpegs[i]));
    ASSERT_EQ(0u, write(1, 300, world));
    ASSERT_EQ(0u, writer->Close(0));
    // The writer object is deleted and the stream info released before the file is inspected.
    MMF_DELETE(object);
    streams->Release();

    const std::vector<uint8_t> file = FileBytes(path);
    const std::vector<uint8_t> trak = FindBox(file, "moov/trak", 1);
    const std::vector<uint8_t> tkhd = FindBox(trak, "trak/tkhd");
    ASSERT_GE(tkhd.size(), 24u);
    // With its 8-byte header, byte 11 is the last byte of the tkhd flags, expected to be 0x0E, and
    // in a version-0 tkhd byte 23 is the low byte of the track id.
    EXPECT_EQ(0x0E, tkhd[11]);
    EXPECT_EQ(2u, tkhd[23]);  // track id
    EXPECT_EQ(44u, FindBox(trak, "trak/mdia/minf/gmhd/text").size());
    const std::string probe = Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'");
    EXPECT_NE(std::string::npos, probe.find("video")) << probe;
    // ffprobe lists the text track as a subtitle stream.
    EXPECT_NE(std::string::npos, probe.find("subtitle")) << probe;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> read = ReadBack(path, 2);
    EXPECT_EQ(m_jpegs, read[0]);
    // The text samples come back exactly as written, length prefix included.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{hello, world}), read[1]);
}

} // namespace

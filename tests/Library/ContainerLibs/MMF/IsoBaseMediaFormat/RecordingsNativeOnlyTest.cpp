// Recordings written through the library interface the way the MP4 sink
// writes them (parameters 12, 13 and 20, OpenFile mode 2, parameter 8 per
// stream, the caller's file-type box as parameter 1, WriteHeader, packets in
// decoding order, Close(0)), read back by Debian's ffprobe and ffmpeg.

#include "Library/ContainerLibs/MMF/WriterClips.h"
#include "Library/ContainerLibs/MMF/WriterTestComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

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

std::string Packets(const std::string& path, int stream)
{
    return Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
                 " -show_entries packet=pts_time,dts_time,size,flags -of csv=p=0 '" + path + "'");
}

struct SAudioClip
{
    std::vector<uint8_t> config;  // AudioSpecificConfig
    std::vector<SClipPacket> frames;
};

// The AAC tags of an FLV file; every length is checked against what is left.
SAudioClip ReadFlvAudio(const std::string& path)
{
    SAudioClip clip;
    const std::string text = ReadFile(path);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    if (size < 13) return clip;
    size_t at = (static_cast<size_t>(p[5]) << 24 | p[6] << 16 | p[7] << 8 | p[8]) + 4;
    while (at + 11 <= size)
    {
        const size_t length = static_cast<size_t>(p[at + 1]) << 16 | p[at + 2] << 8 | p[at + 3];
        const uint64_t time = (static_cast<uint64_t>(p[at + 7]) << 24) | p[at + 4] << 16 | p[at + 5] << 8 | p[at + 6];
        const size_t body = at + 11;
        if (body + length + 4 > size) break;
        if (p[at] == 8 && length >= 2 && (p[body] >> 4) == 10)
        {
            const uint8_t* data = p + body + 2;
            if (p[body + 1] == 0)
                clip.config.assign(data, data + length - 2);
            else
                clip.frames.push_back(SClipPacket{time, time, true, std::vector<uint8_t>(data, data + length - 2)});
        }
        at = body + length + 4;
    }
    return clip;
}

// Top-level boxes of a file: type and size, in file order.
std::vector<std::string> TopLevelBoxes(const std::vector<uint8_t>& file)
{
    std::vector<std::string> boxes;
    size_t at = 0;
    while (at + 8 <= file.size())
    {
        uint64_t size = BoxU32(file, at);
        if (size == 1 && at + 16 <= file.size()) size = BoxU64(file, at + 8);
        boxes.push_back(std::string(reinterpret_cast<const char*>(&file[at + 4]), 4) + " " + std::to_string(size));
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The file-type box of the MP4 sink: "isom", then "avc1" with video, then
// "mp41" with AAC.
std::vector<uint8_t> SinkFtyp(bool video, bool aac)
{
    std::vector<uint8_t> box = {0, 0, 0, 0, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
    if (video) box.insert(box.end(), {'a', 'v', 'c', '1'});
    if (aac) box.insert(box.end(), {'m', 'p', '4', '1'});
    box[3] = static_cast<uint8_t>(box.size());
    return box;
}

CCustomBoxConfiguration FileStartBox(const std::vector<uint8_t>& bytes)
{
    CCustomBoxConfiguration c{};
    c.configurationId = 39;
    c.usageFlags = CUSTOM_BOX_FOR_WRITING;
    c.placementMode = 2;
    c.positionId = BOX_ID_FILE_START;
    c.operation = BOX_POSITION_OPEN;
    c.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
    c.bufferSize = static_cast<uint32_t>(bytes.size());
    c.buffer = bytes.data();
    return c;
}

// The library as the server starts it: the 'iso6' file-type box registered
// at the file start.
class RecordingsNativeOnlyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, MMFApiInitialize());
        CCustomBoxConfigurations& boxes = *MMFApiGetInstance()->GetCustomBoxConfigurations();
        boxes.SetTrackSelectCallback([](void*, uint32_t, uint32_t* track) {
            *track = 0xFFFFFFFF;
            return 1u;
        });
        ASSERT_EQ(0u, boxes.Add(FileStartBox(FtypBox())));
    }
    void TearDown() override { MMFApiDeinitialize(); }

    CTempDir m_dir;
};

struct SRecording
{
    const char* name;
    bool audio;
    uint32_t reserve;  // 0: none
    bool callerFtyp;
};

// Writes the clip through the interface; the writer object is handed back
// open after WriteHeader when stopAfterHeader is set.
void Record(const SRecording& c, const std::string& path)
{
    const SFlvClip video = ReadFlvClip(ClipPath("bframes.flv"));
    const SAudioClip audio = ReadFlvAudio(ClipPath("bframes.flv"));
    ASSERT_FALSE(audio.frames.empty());
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    ASSERT_NE(nullptr, streams);
    {
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.width = 64;
        v.height = 48;
        v.buffers->Add(video.avcC.data(), static_cast<uint32_t>(video.avcC.size()));
        ASSERT_EQ(0u, streams->AddStream(v));
    }
    if (c.audio)
    {
        SAudioStreamInfo a;
        a.CreateBuffers();
        a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
        a.codec = MMF_CODEC_AAC;
        a.sampleRate = 22050;
        a.channels = 1;
        a.sampleSize = 16;
        a.bitRate = 24000;
        a.samplesPerFrame = 1024;
        a.buffers->Add(audio.config.data(), static_cast<uint32_t>(audio.config.size()));
        ASSERT_EQ(0u, streams->AddStream(a));
    }
    CParamsContainer* params = api.CreateParamsContainer();
    ASSERT_NE(nullptr, params);
    const uint32_t scales[2][2] = {{0, 1000}, {1, 1000}};
    params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
    for (uint32_t s = 0; s < streams->GetCount(); ++s) params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[s]));
    if (c.reserve != 0) params->Add(PARAM_MOVIE_RESERVE, c.reserve);

    CMMFFileAccessObject* object = nullptr;
    ASSERT_EQ(0u, api.OpenFile(path.c_str(), 2, streams, params, &object));
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    const uint32_t packetScales[2][2] = {{1000, 0}, {1000, 1}};
    for (uint32_t s = 0; s < streams->GetCount(); ++s)
        EXPECT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(packetScales[s])));
    const std::vector<uint8_t> ftyp = SinkFtyp(true, c.audio);
    const CCustomBoxConfiguration ftypBox = FileStartBox(ftyp);
    if (c.callerFtyp) EXPECT_EQ(0u, writer->SetParameter(1, reinterpret_cast<uintptr_t>(&ftypBox)));
    ASSERT_EQ(0u, writer->WriteHeader());
    EXPECT_EQ(50u, writer->SetParameter(1, reinterpret_cast<uintptr_t>(&ftypBox)));

    // Decoding order across the streams, video first on equal times.
    size_t v = 0, a = 0;
    while (v < video.video.size() || (c.audio && a < audio.frames.size()))
    {
        const bool takeVideo = v < video.video.size() &&
                               (!c.audio || a == audio.frames.size() || video.video[v].dts <= audio.frames[a].dts);
        const SClipPacket& p = takeVideo ? video.video[v++] : audio.frames[a++];
        SMediaPacketInfo in{};
        in.streamIndex = takeVideo ? 0 : 1;
        in.dts = p.dts;
        in.pts = p.pts;
        in.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(p.bytes.size());
        std::vector<uint8_t> bytes = p.bytes;
        in.data = bytes.data();
        ASSERT_EQ(0u, writer->WritePacket(&in));
    }
    EXPECT_EQ(0u, writer->Close(0));
    MMF_DELETE(object);
    streams->Release();
    params->Release();
}

TEST_F(RecordingsNativeOnlyTest, RecordingsReadSilentlyWithTheInputPackets)
{
    const SRecording cases[] = {
        {"h264", false, 0, false},
        {"h264-aac", true, 0, true},
        {"reserve-fits", true, 16384, true},
        {"reserve-short", true, 129, true},
    };
    for (const SRecording& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File((std::string(c.name) + ".mp4").c_str());
        Record(c, path);
        EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
        EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
        EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), Packets(path, 0));
        if (c.audio) EXPECT_EQ(Packets(ClipPath("bframes.flv"), 1), Packets(path, 1));

        const std::vector<uint8_t> file = FileBytes(path);
        const std::vector<std::string> boxes = TopLevelBoxes(file);
        const std::string ftyp = "ftyp " + std::to_string(c.callerFtyp ? SinkFtyp(true, c.audio).size() : 20);
        const std::string mdat = "mdat " + std::to_string(FindBox(file, "mdat").size());
        const std::string moov = "moov " + std::to_string(FindBox(file, "moov").size());
        std::vector<std::string> expected;
        if (c.reserve == 0)
            expected = {ftyp, "wide 8", mdat, moov};
        else if (FindBox(file, "moov").size() <= c.reserve)
            expected = {ftyp, moov, "free " + std::to_string(c.reserve - FindBox(file, "moov").size() + 8), "wide 8",
                        mdat};
        else
            expected = {ftyp, "free " + std::to_string(c.reserve + 8), "wide 8", mdat, moov};
        EXPECT_EQ(expected, boxes);
        const std::vector<uint8_t> brand(file.begin() + 8, file.begin() + 12);
        EXPECT_EQ(std::string(c.callerFtyp ? "isom" : "iso6"), std::string(brand.begin(), brand.end()));
    }
}

} // namespace

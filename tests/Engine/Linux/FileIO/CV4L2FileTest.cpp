// Camera devices over the fake V4L2 device: the open texts of every
// configuration and host answer, the frame record a read gives (whole video
// frames, the time-stamp SEI, bytes as the device captured them), hostile
// driver answers, and the clean-up at close.
#include "Engine/Linux/FileIO/CV4L2File.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Engine/Linux/FileIO/FakeV4L2Device.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// Configuration values that ConfigValue hands to the code under test, keyed by names such as
// "stream3_video"; each test clears it before filling it.
std::map<std::string, std::string> g_keys;
// Scripted answer of the audio host callback: OpeningAudio copies parameters and useHost out and
// returns result, while calls counts how often it ran.
struct HostAnswer {
    int32_t result = 0;
    int32_t parameters[4] = {0, 0, 0, 0};
    int32_t useHost = 0;
    int calls = 0;
} g_host;

bool ConfigValue(const char* key, char* out, size_t size)
{
    auto found = g_keys.find(key);
    if (found == g_keys.end())
        return false;
    // snprintf cuts the value to the caller's size and terminates it when size is nonzero, so an
    // over-long value never overruns out.
    snprintf(out, size, "%s", found->second.c_str());
    return true;
}

int32_t OpeningAudio(const char*, int64_t, int32_t parameters[4], int32_t* useHost)
{
    g_host.calls++;
    for (int i = 0; i < 4; i++)
        parameters[i] = g_host.parameters[i];
    *useHost = g_host.useHost;
    return g_host.result;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes)
{
    return std::vector<uint8_t>(bytes);
}

// AUD, SPS-like, PPS-like, then an IDR slice of n bytes.
FakeV4L2Frame H264Frame(size_t sliceBytes, bool key = true)
{
    FakeV4L2Frame frame;
    frame.bytes = Bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                         0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)});
    // The slice bytes follow a 27-byte prefix, so H264Frame(n) is 27 + n bytes long and its slice
    // start code sits at offset 22.
    for (size_t i = 0; i < sliceBytes; i++)
        frame.bytes.push_back(static_cast<uint8_t>(0x10 + i % 200));
    frame.key = key;
    return frame;
}

FakeV4L2Frame RawFrame(size_t n, uint8_t seed)
{
    FakeV4L2Frame frame;
    // Bytes step by 13 from seed and wrap at 256, so frames built with different seeds differ.
    for (size_t i = 0; i < n; i++)
        frame.bytes.push_back(static_cast<uint8_t>(seed + i * 13));
    return frame;
}

FakeV4L2Config Video(uint32_t format, std::vector<FakeV4L2Frame> frames)
{
    FakeV4L2Config config;
    config.pixelFormat = format;
    config.frames = std::move(frames);
    return config;
}

FakeV4L2Config Audio(size_t frames)
{
    FakeV4L2Config config;
    // Pixel format 0 and 200-byte raw frames, each seeded by its index, make up the audio device
    // the tests open.
    config.pixelFormat = 0;
    for (size_t i = 0; i < frames; i++)
        config.frames.push_back(RawFrame(200, static_cast<uint8_t>(i)));
    return config;
}

class CV4L2FileTest : public ::testing::Test {
protected:
    // Collects only log index 1, the stream the tests read as the error log, into the std::string
    // passed as argument.
    static void Hook(int logIndex, const char* data, uint32_t length, void* argument)
    {
        if (logIndex == 1)
            static_cast<std::string*>(argument)->append(data, length);
    }
    void SetUp() override
    {
        InitVirtualFdGenerator();
        // Each test gets a fresh fake device table, configuration and host answer. The hooks
        // struct is static, so the pointer given to SetV4L2Hooks stays valid after SetUp returns.
        FakeV4L2Install();
        g_keys.clear();
        g_host = HostAnswer();
        static const SV4L2Hooks hooks = {ConfigValue, OpeningAudio};
        SetV4L2Hooks(&hooks);
        SLogFileSettings access, error, debug;
        access.Init(LOG_DISABLED_PATH);
        error.Init(ProcessTempFile("v4l2-error.log").c_str());
        debug.Init(LOG_DISABLED_PATH);
        // Access and debug logs go nowhere; error lines reach both the temp file and Hook, which
        // appends them to m_errors.
        LogsCreate(nullptr, access, error, debug, &CV4L2FileTest::Hook, &m_errors);
    }
    void TearDown() override
    {
        LogsDestroy();
        SetV4L2Hooks(nullptr);
        // Every fake device opened during the test must be released before the fake is removed.
        EXPECT_TRUE(FakeV4L2AllReleased());
        FakeV4L2Uninstall();
    }
    std::string Errors()
    {
        // Flushes first so that error lines still held by the logger reach the hook before
        // m_errors is read.
        if (g_errorLog != nullptr)
            g_errorLog->Flush();
        return m_errors;
    }
    CV4L2File* Open(int id, const char* audio, int* result)
    {
        // The file is returned even when openByDevId fails, so the caller can check its state and
        // release it; the tests expect 0 for success and -1 for failure.
        CV4L2File* file = FileIoCreate<CV4L2File>();
        *result = file->openByDevId(id, audio);
        return file;
    }
    void Done(CV4L2File* file)
    {
        file->Close();
        file->Release();
    }
    // Reads until a record comes (the fake hands frames out at once).
    CBuffer ReadRecord(CV4L2File* file, uint32_t size)
    {
        // Up to four reads; an empty CBuffer comes back if none of them yields a record.
        for (int i = 0; i < 4; i++) {
            CBuffer record = file->Read(size);
            if (record.m_size != 0)
                return record;
        }
        return CBuffer();
    }
    std::string m_errors;
};

TEST_F(CV4L2FileTest, OpenFailuresAreLoggedAndLeaveNothingOpen)
{
    FakeV4L2Add("/fake/h264", Video(V4L2_PIX_FMT_H264, {H264Frame(10)}));
    FakeV4L2Add("/fake/yuyv", Video(V4L2_PIX_FMT_YUYV, {H264Frame(10)}));
    FakeV4L2Config zero = Video(V4L2_PIX_FMT_H264, {H264Frame(10)});
    // A zero numerator makes this device fail to open, as the third case expects.
    zero.numerator = 0;
    FakeV4L2Add("/fake/zero", zero);
    FakeV4L2Add("/fake/audio", Audio(2));
    const std::string noParams =
        "V4L2 device open failure: audio stream parameters for V4L2 audio device \"/fake/audio\" must be specified in "
        "the Tavo configuration file or by the onOpeningAudioDevice callback or thru Tavo command line interface!";
    // Each case gives the configured video and audio values, the audio text passed to openByDevId,
    // the host callback's answer, and the error lines that must all appear.
    struct Case {
        const char* video;
        const char* audio;
        const char* text;  // the caller's audio text
        HostAnswer host;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, nullptr, nullptr, {}, {"CV4L2File::openByDevId 3 - missing v4l2 stream configuration"}},
        {"/fake/yuyv", nullptr, nullptr, {}, {"CV4L2File::openByDevId 3 - failed to open /fake/yuyv"}},
        {"/fake/zero", nullptr, nullptr, {}, {"CV4L2File::openByDevId 3 - failed to open /fake/zero"}},
        {"/fake/absent", nullptr, nullptr, {}, {"failed to open /fake/absent"}},
        {"/fake/h264", "/fake/audio", nullptr, {}, {noParams, "(search for \"stream0_audio\" word)",
                                                    "CV4L2File::openByDevId 3 - failed to open /fake/audio"}},
        {nullptr, "/fake/audio", " ", {}, {"failed to get codec name from audio params: \" \""}},
        {nullptr, "/fake/audio AAC 44100 2", nullptr, {},
         {"4 audio parameters expected if codec specified as AAC: codec name, sample rate, channels number, bitRate. "
          "Wrong params string: \" AAC 44100 2\"."}},
        {nullptr, "/fake/audio", "MP3 44100 0 128000", {},
         {"sample rate, channels number, bitRate audio parameters all must be non zero. Wrong params string: \"MP3 "
          "44100 0 128000\"."}},
        {nullptr, "/fake/audio", "PCM_U8 8000", {},
         {"3 audio parameters expected if codec specified as PCM_U8: codec name, sample rate, channels number."}},
        {nullptr, "/fake/audio", "PCM_S16BE 0 1", {},
         {"sample rate, channels number audio parameters all must be non zero. Wrong params string: \"PCM_S16BE 0 1\"."}},
        {nullptr, "/fake/audio", "OPUS 48000 2", {},
         {"unknown codec name in audio parameters string: \"OPUS 48000 2\". Valid codec names: \"AAC\",  \"MP3\", "
          "\"PCM_U8\", \"PCM_S16LE\", \"PCM_S16BE\"."}},
        {nullptr, "/fake/audio", "AAC 44100 1 64000", {-1, {}, 0, 0},
         {"CV4L2Device::Open onOpeningAudioDevice returned error, device name: /fake/audio"}},
        {nullptr, "/fake/audio", nullptr, {0, {100, 44100, 1, 0}, 1, 0},
         {"onOpeningAudioDevice callback returned bitRate as 0, device name \"/fake/audio\""}},
        {nullptr, "/fake/audio", nullptr, {0, {105, 44100, 1, 64000}, 1, 0},
         {"onOpeningAudioDevice callback returned unknown codec id 105"}},
        {nullptr, "/fake/audio", nullptr, {0, {102, 0, 1, 0}, 1, 0},
         {"onOpeningAudioDevice callback returned sampleRate and(or) channelsNumber as 0, device name \"/fake/audio\""}},
    };
    // Device id 3 reads the "stream3_video" and "stream3_audio" keys; a key a case leaves null
    // stays absent, so that case can fail on it.
    for (const Case& c : cases) {
        g_keys.clear();
        if (c.video != nullptr)
            g_keys["stream3_video"] = c.video;
        if (c.audio != nullptr)
            g_keys["stream3_audio"] = c.audio;
        g_host = c.host;
        m_errors.clear();
        int result = 0;
        CV4L2File* file = Open(3, c.text, &result);
        // Every case must fail with -1, leave no descriptor, and release every fake device before
        // the next case runs.
        EXPECT_EQ(-1, result) << c.lines[0];
        EXPECT_EQ(-1, file->GetFd());
        const std::string errors = Errors();
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, errors.find(line)) << line << "\n" << errors;
        Done(file);
        EXPECT_TRUE(FakeV4L2AllReleased()) << c.lines[0];
    }
    // Every device that was opened was closed again.
    EXPECT_EQ(FakeV4L2Get("/fake/audio").opens, FakeV4L2Get("/fake/audio").closes);
    EXPECT_EQ(FakeV4L2Get("/fake/yuyv").opens, FakeV4L2Get("/fake/yuyv").closes);
}

// Where the audio parameters come from, and what they give.
TEST_F(CV4L2FileTest, AudioParametersFromTextConfigurationOrHost)
{
    FakeV4L2Add("/fake/audio", Audio(3));
    struct Case {
        const char* key;
        const char* text;
        HostAnswer host;
        uint32_t codec, rate, channels, bits, bitRate;
    } cases[] = {
        {"/fake/audio", "PCM_S16LE 16000 1", {}, 4, 16000, 1, 16, 256000},
        {"/fake/audio AAC 48000 2 128000", "PCM_U8 8000 1", {0, {104, 8000, 1, 0}, 1, 0}, 1, 48000, 2, 16, 128000},
        {"/fake/audio", "PCM_U8 8000 1", {0, {101, 44100, 2, 96000}, 1, 0}, 2, 44100, 2, 16, 96000},
        {"/fake/audio", "PCM_U8 8000 1", {0, {101, 44100, 2, 96000}, 0, 0}, 3, 8000, 1, 8, 64000},
        {"/fake/audio", nullptr, {0, {104, 8000, 2, 0}, 0, 0}, 5, 8000, 2, 16, 256000},
    };
    // Worked cases. Plain PCM_S16LE text at 16000 Hz and 1 channel gives 16 bits and 16000*1*16 =
    // 256000 bit/s. Parameters in the configuration value win over both text and host. With
    // useHost 1 the host's values win over the text. With useHost 0 the text wins, so PCM_U8 8000
    // 1 gives 8 bits and 8000*1*8 = 64000. With no text, the host's 8000 Hz and 2 channels give
    // 256000 even with useHost 0.
    for (const Case& c : cases) {
        g_keys.clear();
        g_keys["stream7_audio"] = c.key;
        g_host = c.host;
        int result = -1;
        CV4L2File* file = Open(7, c.text, &result);
        ASSERT_EQ(0, result) << c.key << Errors();
        EXPECT_EQ(7, file->GetDeviceId());
        EXPECT_GT(file->GetRfd(), 0);
        CBuffer record = ReadRecord(file, 4096);
        // The first 72 bytes of a record are its header; the rest is the 200-byte audio frame.
        ASSERT_EQ(72u + 200u, record.m_size);
        SCameraAudioDescription audio;
        CameraRecordGetWords(record.m_cursor, kCameraRecordAudio, &audio);
        EXPECT_EQ(kCameraKindAudio, CameraRecordU32(record.m_cursor, kCameraRecordKind));
        EXPECT_EQ(kCameraFlagHasAudio, CameraRecordU32(record.m_cursor, kCameraRecordFlags));
        EXPECT_EQ(c.codec, audio.codec) << c.key;
        EXPECT_EQ(c.rate, audio.sampleRate);
        EXPECT_EQ(c.channels, audio.channels);
        EXPECT_EQ(c.bits, audio.bitsPerSample);
        EXPECT_EQ(c.bitRate, audio.bitRate);
        record.Release();
        // Only audio: every read is an audio record.
        CBuffer second = ReadRecord(file, 4096);
        EXPECT_EQ(kCameraKindAudio, CameraRecordU32(second.m_cursor, kCameraRecordKind));
        second.Release();
        Done(file);
    }
}

TEST_F(CV4L2FileTest, VideoRecordsCarryTheFrameAsCaptured)
{
    // 2 << 20 = 2097152 slice bytes make a frame far larger than the 128-byte read below; the
    // second frame is not a key frame.
    FakeV4L2Config h264 = Video(V4L2_PIX_FMT_H264, {H264Frame(2 << 20), H264Frame(40, false)});
    h264.bitRateControl = false;
    h264.timePerFrame = false;
    FakeV4L2Add("/fake/h264", h264);
    FakeV4L2Config mjpeg = Video(V4L2_PIX_FMT_MJPEG, {RawFrame(5000, 7)});
    // Bytes that look like an H.264 slice start code inside a JPEG.
    mjpeg.frames[0].bytes[100] = 0;
    mjpeg.frames[0].bytes[101] = 0;
    mjpeg.frames[0].bytes[102] = 1;
    mjpeg.frames[0].bytes[103] = 0x65;
    mjpeg.denominator = 15;
    FakeV4L2Add("/fake/mjpeg", mjpeg);
    FakeV4L2Config hevc = Video(V4L2_PIX_FMT_HEVC, {RawFrame(700, 3)});
    hevc.frames[0].bytes[0] = 0;
    hevc.frames[0].bytes[1] = 0;
    hevc.frames[0].bytes[2] = 1;
    hevc.frames[0].bytes[3] = 0x01;  // an H.264 slice header byte in an H.265 stream
    FakeV4L2Add("/fake/hevc", hevc);

    // Device ids 0, 1 and 2 each read their own streamN_video key.
    g_keys["stream0_video"] = "/fake/h264";
    g_keys["stream1_video"] = "/fake/mjpeg";
    g_keys["stream2_video"] = "/fake/hevc";
    int result = -1;
    CV4L2File* file = Open(0, nullptr, &result);
    ASSERT_EQ(0, result) << Errors();
    EXPECT_EQ(64u, FakeV4L2Get("/fake/h264").requested);
    // A 128-byte read still gives the 2 MB frame whole: SEI before the
    // IDR slice, everything else as captured.
    CBuffer record = ReadRecord(file, 128);
    const std::vector<uint8_t>& frame = h264.frames[0].bytes;
    // The record must be longer than header plus frame; the excess is the SEI the read inserted.
    ASSERT_GT(record.m_size, 72u + frame.size());
    const uint8_t* out = record.m_cursor + 72;
    const uint32_t sei = record.m_size - 72 - static_cast<uint32_t>(frame.size());
    EXPECT_GE(sei, 32u);
    EXPECT_LE(sei, 54u);
    // The first 22 bytes, everything before the slice start code, come out unchanged, and the SEI
    // follows at offset 22.
    EXPECT_EQ(0, memcmp(out, frame.data(), 22));
    EXPECT_EQ(Bytes({0, 0, 0, 1, 0x06, 0x05, 0x18, 0x64}), std::vector<uint8_t>(out + 22, out + 30));
    // After the SEI the frame resumes at its own offset 22, so none of it is dropped or moved.
    EXPECT_EQ(0, memcmp(out + 22 + sei, frame.data() + 22, frame.size() - 22));
    SCameraVideoDescription video;
    CameraRecordGetWords(record.m_cursor, kCameraRecordVideo, &video);
    EXPECT_EQ(kCameraVideoH264, video.codec);
    EXPECT_EQ(320u, video.width);
    EXPECT_EQ(2000000u, video.bitRate);
    EXPECT_EQ(30.0f, video.frameRate);
    EXPECT_EQ(kCameraFlagHasVideo | kCameraFlagKeyFrame, CameraRecordU32(record.m_cursor, kCameraRecordFlags));
    EXPECT_EQ(CameraRecordI64(record.m_cursor, kCameraRecordTime), CameraRecordI64(record.m_cursor, kCameraRecordTime2));
    record.Release();
    CBuffer second = ReadRecord(file, 1 << 20);
    // The second frame was built without the key flag, so only HasVideo is set.
    EXPECT_EQ(kCameraFlagHasVideo, CameraRecordU32(second.m_cursor, kCameraRecordFlags));
    second.Release();
    Done(file);

    // MJPEG and H.265 bytes come out exactly as the device captured them.
    for (int id : {1, 2}) {
        const FakeV4L2Config& config = id == 1 ? mjpeg : hevc;
        CV4L2File* camera = Open(id, nullptr, &result);
        ASSERT_EQ(0, result);
        CBuffer got = ReadRecord(camera, 128);
        // No SEI is added here: the record is exactly header plus frame, even where the bytes
        // mimic an H.264 slice start.
        ASSERT_EQ(72u + config.frames[0].bytes.size(), got.m_size) << id;
        EXPECT_EQ(0, memcmp(got.m_cursor + 72, config.frames[0].bytes.data(), config.frames[0].bytes.size())) << id;
        CameraRecordGetWords(got.m_cursor, kCameraRecordVideo, &video);
        EXPECT_EQ(id == 1 ? kCameraVideoMjpeg : kCameraVideoH265, video.codec);
        if (id == 1) {
            // The denominator 15 set on the MJPEG fake shows up as a frame rate of 15.
            EXPECT_EQ(15.0f, video.frameRate);
        }
        got.Release();
        Done(camera);
    }
}

// A fixed output: the video read needs room for the header, the SEI and a
// byte; a larger frame is handed out over several records.
TEST_F(CV4L2FileTest, ReadFrameIntoAFixedOutput)
{
    // The 27-byte prefix plus 100000 - 27 slice bytes make a frame of exactly 100000 bytes.
    FakeV4L2Config h264 = Video(V4L2_PIX_FMT_H264, {H264Frame(100000 - 27)});
    FakeV4L2Add("/fake/h264", h264);
    CV4L2Device device;
    ASSERT_GE(device.Open("/fake/h264", kCameraKindVideo, nullptr, false), 0);
    std::vector<uint8_t> out(65536 + 64, 0xAB);
    // 72 header bytes, 54 bytes of SEI room and one frame byte make 127, so every size up to 126
    // is refused with -1. Byte 72 of out keeps its fill value, so nothing was written.
    for (uint32_t size : {0u, 72u, 73u, 125u, 126u})
        EXPECT_EQ(-1, device.ReadFrame(out.data(), size)) << size;
    EXPECT_EQ(0xAB, out[72]);
    int32_t length = 0;
    // A read may return 0 before the fake hands out its frame, so up to four attempts are made.
    for (int i = 0; i < 4 && length == 0; i++)
        length = device.ReadFrame(out.data(), 65536);
    // With 65536 bytes of room the read gives 65536 - 72 - 54 = 65410 frame bytes; whatever the
    // length holds beyond the header and those bytes is the SEI actually written.
    const uint32_t sei = static_cast<uint32_t>(length) - 72 - (65536 - 72 - 54);
    EXPECT_GE(sei, 32u);
    EXPECT_LE(sei, 54u);
    // 100000 - 65410 = 34590 bytes of the frame stay pending for the next read.
    EXPECT_EQ(100000u - (65536 - 72 - 54), device.PendingBytes());
    EXPECT_EQ(0, memcmp(out.data() + 72, h264.frames[0].bytes.data(), 22));
    // The tail: no slice start, no SEI, the bytes as they are.
    std::vector<uint8_t> tail(65536);
    const int32_t rest = device.ReadFrame(tail.data(), static_cast<uint32_t>(tail.size()));
    // The tail record is 72 + 34590 = 34662 bytes long and resumes at frame offset 65410.
    ASSERT_EQ(static_cast<int32_t>(72 + 100000 - (65536 - 72 - 54)), rest);
    EXPECT_EQ(0, memcmp(tail.data() + 72, h264.frames[0].bytes.data() + (65536 - 72 - 54), rest - 72));
    EXPECT_EQ(0u, device.PendingBytes());
    // The smallest video read: one frame byte.
    device.Close();
    ASSERT_GE(device.Open("/fake/h264", kCameraKindVideo, nullptr, false), 0);
    length = 0;
    for (int i = 0; i < 4 && length == 0; i++)
        length = device.ReadFrame(out.data(), 127);
    // 127 bytes of room return 73: the header and a single frame byte.
    EXPECT_EQ(73, length);
    device.Close();
}

TEST_F(CV4L2FileTest, HostileDriverAnswersAreErrorsNeverReads)
{
    for (FakeV4L2Config::Hostile hostile : {FakeV4L2Config::kIndexOutOfRange, FakeV4L2Config::kBytesUsedAboveLength}) {
        FakeV4L2Config config = Video(V4L2_PIX_FMT_H264, {H264Frame(500), H264Frame(500)});
        config.hostile = hostile;
        FakeV4L2Add("/fake/bad", config);
        CV4L2Device device;
        ASSERT_GE(device.Open("/fake/bad", kCameraKindVideo, nullptr, false), 0);
        std::vector<uint8_t> out(4096);
        int32_t length = 0;
        for (int i = 0; i < 4 && length == 0; i++)
            length = device.ReadFrame(out.data(), static_cast<uint32_t>(out.size()));
        // In both hostile modes the read must end in -1 with nothing left pending, never in frame
        // bytes.
        EXPECT_EQ(-1, length) << hostile;
        EXPECT_EQ(0u, device.PendingBytes());
        device.Close();
    }
}

TEST_F(CV4L2FileTest, BothDevicesInterleaveAndCloseCleanly)
{
    FakeV4L2Config video = Video(V4L2_PIX_FMT_H264, {});
    // Ten frames with 50-byte slices, of which only the first is a key frame.
    for (int i = 0; i < 10; i++)
        video.frames.push_back(H264Frame(50, i == 0));
    FakeV4L2Add("/fake/video", video);
    FakeV4L2Add("/fake/audio", Audio(30));
    g_keys["stream4_video"] = "/fake/video";
    g_keys["stream4_audio"] = "/fake/audio AAC 44100 1 64000";
    int result = -1;
    CV4L2File* file = Open(4, nullptr, &result);
    ASSERT_EQ(0, result) << Errors();
    std::string kinds;
    // Twelve reads against 30 audio and 10 video frames; the expected order is two audio records
    // before each video one.
    for (int i = 0; i < 12; i++) {
        CBuffer record = file->Read(4096);
        ASSERT_NE(0u, record.m_size);
        kinds += CameraRecordU32(record.m_cursor, kCameraRecordKind) == kCameraKindVideo ? 'v' : 'a';
        // Both devices are open, so every record of either kind must set HasAudio and HasVideo;
        // the mask keeps only the two lowest bits for the comparison.
        EXPECT_EQ(kCameraFlagHasAudio | kCameraFlagHasVideo,
                  CameraRecordU32(record.m_cursor, kCameraRecordFlags) & 3u);
        record.Release();
    }
    EXPECT_EQ("aavaavaavaav", kinds);
    // Twelve reads took 8 audio and 4 video frames, so frames remain and data is still reported
    // available.
    EXPECT_EQ(1, file->IsDataAvailable());
    Done(file);
    for (const char* path : {"/fake/video", "/fake/audio"}) {
        const FakeV4L2Counters counters = FakeV4L2Get(path);
        // Closing must stop streaming once, unmap every mapped buffer and close each device once.
        EXPECT_EQ(1, counters.streamOffs) << path;
        EXPECT_EQ(counters.maps, counters.unmaps) << path;
        EXPECT_EQ(1, counters.closes) << path;
        // maps must be greater than 7, that is at least 8 for each device.
        EXPECT_LT(8u - 1, static_cast<uint32_t>(counters.maps)) << path;  // every granted buffer
    }
}

}  // namespace

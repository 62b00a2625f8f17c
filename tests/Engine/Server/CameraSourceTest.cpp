// Cameras on the real server over the fake V4L2 device: "v4l2-start" opens
// the devices of the configuration, and the streams play over RTMP and RTSP
// in ffprobe and ffmpeg; kicking the source stops and releases the devices.
// The frames come from Debian's ffmpeg, made when the suite starts.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/FakeV4L2Device.h"
#include "Engine/Linux/TestCommand.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Linux/Pal/TestTempDir.h"

// Host entry points of the server, called here as a host would call them: the consent callback
// completes and authorizes each opening connection, and the slow-open test asks for a camera
// directly.
extern "C" int completeOpen(int64_t fd);
extern "C" int authorizeClient(int64_t fd, const char* data);
extern "C" int createV4L2Source(int32_t deviceId, int32_t* outFd);

namespace {

// WaitLong polls the condition every 10 ms for up to 60 seconds, then checks once more, so a
// condition that turns true right at the deadline still counts; it returns whether the condition
// held.
template <class F>
bool WaitLong(F condition)
{
    for (int waited = 0; waited < 60000; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The command runs under timeout 120 so a hanging player cannot stall the suite, and stderr is
// folded into the returned output, which is how the tests see ffmpeg's error lines.
std::string Shell(const std::string& command)
{
    return TestCommandOutput("timeout 120 " + command + " 2>&1");
}

class CameraSourceNativeOnly : public CServerFixture {
protected:
    // The clips are made once per suite: two seconds each of H.264 and H.265 at 25 fps with a
    // keyframe every 25 frames and headers repeated in each, MJPEG at 15 fps, and mono AAC in
    // ADTS; Add fails a test when a clip splits into ten frames or fewer.
    static void SetUpTestSuite()
    {
        s_clips = MakeTestTempDir("tavo_camera");
        ASSERT_FALSE(s_clips.empty());
        const std::string lavfi = "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i ";
        Shell(lavfi + "testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 "
                    "-x264-params repeat-headers=1 -bsf:v h264_metadata=aud=insert -f h264 " + s_clips + "/v.h264");
        Shell(lavfi + "testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx265 -preset ultrafast -g 25 "
                    "-x265-params repeat-headers=1:aud=1:bframes=0:log-level=error -f hevc " + s_clips + "/v.hevc");
        // Cameras code JPEG with the standard Huffman tables, which RTP/JPEG
        // assumes.
        Shell(lavfi + "testsrc2=size=320x240:rate=15 -t 2 -pix_fmt yuvj420p -c:v mjpeg -huffman default -f mjpeg " + s_clips + "/v.mjpeg");
        Shell(lavfi + "sine=sample_rate=44100 -t 2 -ac 1 -c:a aac -b:a 48000 -f adts " + s_clips + "/a.aac");
    }
    static void TearDownTestSuite() { RemoveTestTempPath(s_clips); }

    // The frame intervals in microseconds follow the clips: 40000 for 25 fps, 66666 for 15 fps,
    // and 23220 for an AAC frame of 1024 samples at 44100 Hz (1024 / 44100 s is about 23220 us).
    void SetUp() override
    {
        CServerFixture::SetUp();
        FakeV4L2Install();
        Add("/fake/video0", V4L2_PIX_FMT_H264, FakeV4L2SplitH264(FakeV4L2ReadFile(s_clips + "/v.h264")), 40000);
        Add("/fake/audio0", 0, FakeV4L2SplitAdts(FakeV4L2ReadFile(s_clips + "/a.aac")), 23220);
        Add("/fake/video1", V4L2_PIX_FMT_MJPEG, FakeV4L2SplitMjpeg(FakeV4L2ReadFile(s_clips + "/v.mjpeg")), 66666);
        Add("/fake/video2", V4L2_PIX_FMT_HEVC, FakeV4L2SplitH265(FakeV4L2ReadFile(s_clips + "/v.hevc")), 40000);
        // Every connection the host is asked about is completed and authorized at once with empty
        // data, so the players below are not left waiting for consent.
        FakeHostSetConsent([](const std::string&, int64_t fd) {
            completeOpen(fd);
            authorizeClient(fd, "");
        });
        m_bindReplies = true;
        // Streams 0 to 2 name the fake devices; device ID 3 has no configuration, which the first
        // test relies on for its failing v4l2-start 3.
        ASSERT_EQ(0, InitServer("stream0_video: /fake/video0\nstream0_audio: /fake/audio0\n"
                                "stream1_video: /fake/video1\nstream2_video: /fake/video2\n"));
        ASSERT_EQ(0, m_server->Start());
        // The run loop gets its own thread; tests that stop the server themselves join it, and
        // TearDown stops and joins only a loop that is still joinable.
        m_loop = std::thread([this] { m_server->Run(); });
        DropReplies();
    }

    void TearDown() override
    {
        if (m_loop.joinable()) {
            m_server->RequestStop();
            m_loop.join();
        }
        FakeHostSetConsent(nullptr);
        // Every fake device opened during the test must be closed and released by now; the error
        // log is printed on failure.
        EXPECT_TRUE(FakeV4L2AllReleased()) << ReadLog("error.log");
        FakeV4L2Uninstall();
        CServerFixture::TearDown();
    }

    // Each device loops its frames forever at the given interval with six buffers granted, so a
    // player may connect at any time during a test.
    static void Add(const std::string& path, uint32_t format, std::vector<FakeV4L2Frame> frames, uint32_t intervalUs)
    {
        ASSERT_GT(frames.size(), 10u) << path;
        FakeV4L2Config config;
        config.pixelFormat = format;
        config.frames = std::move(frames);
        config.loop = true;
        config.frameIntervalUs = intervalUs;
        config.grantedBuffers = 6;
        FakeV4L2Add(path, config);
    }

    std::string Url(const char* scheme, int device)
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_streamPort) + "/v4l2/device" +
               std::to_string(device);
    }

    // With csv=p=0 ffprobe prints one line per stream, codec then width and height, such as
    // "h264,320,240"; as the expectations show, an audio stream gives just "aac".
    std::string Probe(const std::string& options, const std::string& url)
    {
        return Shell("ffprobe -v error " + options + " -show_entries stream=codec_name,width,height -of csv=p=0 '" + url + "'");
    }

    // At most five seconds are decoded to a null output; with -v error any printed line is an
    // error, so the tests expect an empty string.
    std::string Decode(const std::string& options, const std::string& url)
    {
        return Shell("ffmpeg -hide_banner -nostdin -v error " + options + " -i '" + url + "' -t 5 -f null -");
    }

    // v4l2-start must answer with exactly one line, and the device counts as started only once the
    // access log names its stream.
    void Start(int device)
    {
        EXPECT_EQ(std::vector<std::string>{"Connecting v4l2 device ID " + std::to_string(device)},
                  Command("v4l2-start " + std::to_string(device)));
        EXPECT_TRUE(WaitLong([&] {
            return ReadLog("access.log").find("v4l2/device" + std::to_string(device)) != std::string::npos;
        })) << ReadLog("error.log");
    }

    static std::string s_clips;
    std::thread m_loop;
};

std::string CameraSourceNativeOnly::s_clips;

TEST_F(CameraSourceNativeOnly, H264CameraWithAacPlaysOverRtmpAndRtsp)
{
    // The audio parameters are set before the start: AAC, 44100 Hz, one channel, 48000 bit/s,
    // matching a.aac.
    EXPECT_EQ(std::vector<std::string>{"v4l2 audio string set for devId 0"},
              Command("v4l2-audio-str 0 AAC 44100 1 48000"));
    Start(0);
    const std::string access = ReadLog("access.log");
    EXPECT_NE(std::string::npos, access.find("Accepted v4l2 source fd:")) << access;
    EXPECT_NE(std::string::npos, access.find(" v4l2/device0")) << access;
    EXPECT_EQ("h264,320,240\naac\n", Probe("", Url("rtmp", 0))) << ReadLog("error.log");
    EXPECT_EQ("h264,320,240\naac\n", Probe("-rtsp_transport tcp", Url("rtsp", 0)));
    EXPECT_EQ("h264,320,240\naac\n", Probe("-rtsp_transport udp", Url("rtsp", 0)));
    EXPECT_EQ("", Decode("", Url("rtmp", 0)));

    // A second start of a running device is refused; device 3 fails to open for lack of
    // configuration, and its error log line is written later, hence the wait.
    EXPECT_EQ((std::vector<std::string>{"Connecting v4l2 device ID 0", "Stream for v4l2 device ID 0 already exists",
                                        "v4l2 connection failed"}),
              Command("v4l2-start 0"));
    EXPECT_EQ((std::vector<std::string>{"Connecting v4l2 device ID 3", "Can't open v4l2 device ID 3",
                                        "v4l2 connection failed"}),
              Command("v4l2-start 3"));
    EXPECT_TRUE(WaitLong([&] {
        return ReadLog("error.log").find("CV4L2File::openByDevId 3 - missing v4l2 stream configuration") !=
               std::string::npos;
    }));

    // Kicking the source stops the devices and gives everything back.
    const size_t at = access.find("Accepted v4l2 source fd:");
    // The descriptor is the number right after "Accepted v4l2 source fd:" in the access log; atoll
    // stops at the first character that is not a digit.
    const int64_t fd = atoll(access.c_str() + at + strlen("Accepted v4l2 source fd:"));
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0, m_server->KickFd(fd, 0));
    // After the kick each device must be closed once, streamed off once, and have every mapped
    // buffer unmapped.
    for (const char* path : {"/fake/video0", "/fake/audio0"}) {
        EXPECT_TRUE(WaitLong([&] { return FakeV4L2Get(path).closes == 1; })) << path;
        const FakeV4L2Counters counters = FakeV4L2Get(path);
        EXPECT_EQ(1, counters.streamOffs) << path;
        EXPECT_EQ(counters.maps, counters.unmaps) << path;
    }
    m_server->RequestStop();
    m_loop.join();
    // Once stopped, every storage pool of the server must show no element in use.
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
}

TEST_F(CameraSourceNativeOnly, MjpegAndH265CamerasPlayOverRtsp)
{
    Start(1);
    Start(2);
    EXPECT_EQ("mjpeg,320,240\n", Probe("-rtsp_transport tcp", Url("rtsp", 1))) << ReadLog("error.log");
    EXPECT_EQ("hevc,320,240\n", Probe("-rtsp_transport tcp", Url("rtsp", 2))) << ReadLog("error.log");
    EXPECT_EQ("", Decode("-rtsp_transport tcp", Url("rtsp", 2)));
    // Every JPEG the camera captured reaches the player as a picture, and
    // the pictures rebuilt from the RTP/JPEG payload decode without a
    // complaint (an "overread" or any other error fails).
    const std::string frames = Shell("ffprobe -v quiet -rtsp_transport tcp -read_intervals %+3 -count_frames "
                                     "-show_entries stream=nb_read_frames -of csv=p=0 '" + Url("rtsp", 1) + "'");
    // The probe reads three seconds at 15 fps, 45 frames, and at least 30 of them must be counted.
    EXPECT_GE(atoi(frames.c_str()), 30) << frames;
    // With -xerror any decode complaint stops ffmpeg and is printed, over TCP and over UDP alike.
    EXPECT_EQ("", Decode("-xerror -rtsp_transport tcp", Url("rtsp", 1)));
    EXPECT_EQ("", Decode("-xerror -rtsp_transport udp", Url("rtsp", 1)));
    // GStreamer depayloads and decodes 30 frames, then ends with end-of-stream; echo appends the
    // exit code so that only "status 0" passes.
    const std::string gst = Shell("gst-launch-1.0 -q rtspsrc location=" + Url("rtsp", 1) +
                                  " protocols=tcp ! rtpjpegdepay ! jpegdec ! identity eos-after=30 ! fakesink; echo status $?");
    EXPECT_EQ("status 0\n", gst);
    // The same camera as MJPEG over HTTP on the streaming port.
    const std::string mjpeg = "http://127.0.0.1:" + std::to_string(m_streamPort) + "/v4l2/device1/mjpeg";
    EXPECT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -xerror -f mpjpeg -i '" + mjpeg +
                        "' -frames:v 10 -f null -"));
}

// A host that asks for a camera just as the server stops: the device is
// still opening (slowly) when the stop sends its close requests, and is
// registered only after the stop has walked the streams. The stop still
// closes it: the request is refused or its stream is closed with the rest.
TEST_F(CameraSourceNativeOnly, ADeviceOpeningAsTheServerStopsIsClosedByTheStop)
{
    // The same camera as video1, but its open takes 1500000 us (1.5 s), long enough for the stop
    // to arrive while the device is still opening.
    FakeV4L2Config slow;
    slow.pixelFormat = V4L2_PIX_FMT_MJPEG;
    slow.frames = FakeV4L2SplitMjpeg(FakeV4L2ReadFile(s_clips + "/v.mjpeg"));
    slow.loop = true;
    slow.frameIntervalUs = 66666;
    slow.openDelayUs = 1500000;
    FakeV4L2Add("/fake/video1", slow);
    int result = 1;
    int32_t fd = -1;
    // createV4L2Source runs on a thread of its own because it blocks through the slow open.
    std::thread host([&] { result = createV4L2Source(1, &fd); });
    // The stop is requested only once the fake device has seen the open call, so the stop overlaps
    // the open.
    EXPECT_TRUE(WaitLong([] { return FakeV4L2Get("/fake/video1").openCalls == 1; }))
        << "waited for the host's request to open the device";
    m_server->RequestStop();
    JoinServerLoop(m_loop);
    host.join();
    // Either outcome passes: the request succeeded and its stream closed with the rest, or it
    // returned -11.
    EXPECT_TRUE(result == 0 || result == -11) << result;
    const FakeV4L2Counters counters = FakeV4L2Get("/fake/video1");
    // Exactly one open, matched by one close, with every mapped buffer unmapped.
    EXPECT_EQ(1, counters.opens);
    EXPECT_EQ(counters.opens, counters.closes) << ReadLog("error.log");
    EXPECT_EQ(counters.maps, counters.unmaps);
    EXPECT_TRUE(FakeV4L2AllReleased()) << ReadLog("error.log");
    // Nothing the request made outlives the stop.
    const std::string errors = ReadLog("error.log");
    // The stop must leave no unreleased-elements or failed epoll-add lines in the error log.
    EXPECT_EQ(std::string::npos, errors.find("unreleased elements")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("failed to add to epoll")) << errors;
}

}  // namespace

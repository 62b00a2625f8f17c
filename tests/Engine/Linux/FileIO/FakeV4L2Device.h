#pragma once
// A fake V4L2 capture device for tests: CV4L2Device's call table pointed at
// devices that live in this process. Each fake path has a pixel format,
// frames to hand out (paced in real time or all due at once) and optional
// hostile answers; its descriptor is an eventfd made readable per frame, so
// an epoll loop sees the camera as it would see the kernel's.
#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

struct FakeV4L2Frame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

struct FakeV4L2Config {
    uint32_t pixelFormat = V4L2_PIX_FMT_H264;
    uint32_t width = 320;
    uint32_t height = 240;
    bool timePerFrame = true;
    uint32_t numerator = 1;
    uint32_t denominator = 25;
    bool bitRateControl = true;
    int32_t bitRate = 500000;
    uint32_t grantedBuffers = 8;
    uint32_t bufferLength = 0;      // 0: the largest frame
    std::vector<FakeV4L2Frame> frames;
    bool loop = false;              // start again after the last frame
    uint32_t frameIntervalUs = 0;   // 0: every frame is due at once
    enum Hostile { kNone, kIndexOutOfRange, kBytesUsedAboveLength } hostile = kNone;
    uint32_t openDelayUs = 0;       // open takes this long (widens races with a stop)
};

struct FakeV4L2Counters {
    int openCalls = 0;  // opens begun (a delayed open counts before it ends)
    int opens = 0;
    int closes = 0;
    int streamOns = 0;
    int streamOffs = 0;
    int maps = 0;
    int unmaps = 0;
    int queued = 0;
    int dequeued = 0;
    uint32_t requested = 0;  // buffers asked for
    uint32_t cookie = 0;     // the m.offset cookie of buffer 0
    const uint8_t* buffer0 = nullptr;
};

// Swaps the device calls to the fake (and back). Installing clears the
// configured paths; both stop the frame pacing of devices left open.
void FakeV4L2Install();
void FakeV4L2Uninstall();
void FakeV4L2Add(const std::string& path, const FakeV4L2Config& config);
FakeV4L2Counters FakeV4L2Get(const std::string& path);
// True when every descriptor the fake handed out is closed and unmapped.
bool FakeV4L2AllReleased();

// Frames of an elementary stream file: H.264 / H.265 Annex B split at
// access unit delimiters, MJPEG at start-of-image markers, ADTS by frame
// length. Key flags from the NAL types (IDR, IRAP); every JPEG is a key.
std::vector<FakeV4L2Frame> FakeV4L2SplitH264(const std::vector<uint8_t>& bytes);
std::vector<FakeV4L2Frame> FakeV4L2SplitH265(const std::vector<uint8_t>& bytes);
std::vector<FakeV4L2Frame> FakeV4L2SplitMjpeg(const std::vector<uint8_t>& bytes);
std::vector<FakeV4L2Frame> FakeV4L2SplitAdts(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FakeV4L2ReadFile(const std::string& path);

// Stand-in host mode: a custom source fed from fixture files in real time.
//
// Set TAVO_HOST_CUSTOM_SOURCE to "application/stream" and
// TAVO_HOST_CUSTOM_SOURCE_DIR to a folder with video.avc (H.264 frames of
// NAL units behind 4-byte lengths, each frame starting with an access unit
// delimiter, parameter sets in the key frames, 25 frames per second) and
// audio.aac (AAC in ADTS). A folder that holds video.mjpeg (JPEG pictures
// one after the other, as ffmpeg's mjpeg muxer writes them, 25 per second)
// gives a JPEG video track (codec 3) instead, with audio.aac when the folder
// has one. TAVO_HOST_CUSTOM_SOURCE_SIZE gives the video size the track
// descriptor announces ("320x240" when unset).
//
// At onStart a thread creates the source (video track 0 and audio track 1,
// both without configuration, the video track the reference) and sends the
// frames of both files in time order at their real-time pace, over and over,
// until the server refuses a packet or stops. Each packet is a heap copy of
// the frame; the free function frees it. The host log gets the creation, and
// the counts of packets the server accepted and gave back, at the source's
// onStreamClose and at onStop.

#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/Exports/TavoApi.h"
#include "programs/libctavo/HostCustomSource.h"

extern "C" {
int createCustomSource(int32_t* outFd, const SCustomSourceParams* params) __attribute__((weak));
int sendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet) __attribute__((weak));
}

namespace {

struct SFrame {
    int32_t track;
    int64_t timeMs;
    bool key;
    std::vector<uint8_t> bytes;
};

std::atomic<uint64_t> g_accepted{0};
std::atomic<uint64_t> g_freed{0};
std::atomic<int64_t> g_fd{-1};
std::mutex g_mutex;
std::condition_variable g_wake;
bool g_stopping = false;
std::thread g_feeder;

// One line in the host log (TAVO_HOST_LOG), appended whole.
__attribute__((format(printf, 1, 2))) void Log(const char* format, ...)
{
    const char* path = getenv("TAVO_HOST_LOG");
    if (path == nullptr || path[0] == 0)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof(line)) - 2)
        n = static_cast<int>(sizeof(line)) - 2;
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, static_cast<size_t>(n));
    (void)written;
    close(fd);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    uint8_t block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), file)) > 0)
        out.insert(out.end(), block, block + n);
    fclose(file);
    return !out.empty();
}

uint32_t Get32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Frames of the video file: a new frame begins at each delimiter that
// follows a slice. 25 frames per second.
bool SplitVideo(const std::vector<uint8_t>& file, std::vector<SFrame>& frames)
{
    size_t at = 0;
    size_t start = 0;
    bool slice = false;
    bool key = false;
    int64_t index = 0;
    while (at + 4 <= file.size()) {
        const uint32_t length = Get32(&file[at]);
        if (length == 0 || length > file.size() - at - 4)
            return false;
        const uint8_t type = file[at + 4] & 0x1F;
        if (type == 9 && slice) {
            frames.push_back(SFrame{0, index++ * 40, key, std::vector<uint8_t>(file.begin() + start, file.begin() + at)});
            start = at;
            slice = key = false;
        }
        if (type == 1 || type == 5)
            slice = true;
        if (type == 5)
            key = true;
        at += 4 + length;
    }
    if (start < at)
        frames.push_back(SFrame{0, index * 40, key, std::vector<uint8_t>(file.begin() + start, file.begin() + at)});
    return !frames.empty();
}

// JPEG pictures one after the other: each begins with SOI and a marker
// (FF D8 FF), which scan data never holds. 25 pictures per second.
bool SplitJpeg(const std::vector<uint8_t>& file, std::vector<SFrame>& frames)
{
    static const uint8_t kStart[] = {0xFF, 0xD8, 0xFF};
    auto begin = std::search(file.begin(), file.end(), kStart, kStart + 3);
    if (begin != file.begin())
        return false;
    int64_t index = 0;
    while (begin != file.end()) {
        auto next = std::search(begin + 3, file.end(), kStart, kStart + 3);
        frames.push_back(SFrame{0, index++ * 40, true, std::vector<uint8_t>(begin, next)});
        begin = next;
    }
    return !frames.empty();
}

const uint32_t kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350};

// ADTS frames of 1024 samples each; the sample rate and channels of the
// first header are answered.
bool SplitAudio(const std::vector<uint8_t>& file, std::vector<SFrame>& frames, uint32_t& rate, uint32_t& channels)
{
    size_t at = 0;
    int64_t index = 0;
    rate = channels = 0;
    while (at + 7 <= file.size()) {
        const uint8_t* h = &file[at];
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
            return false;
        const uint32_t length = ((h[3] & 3u) << 11) | (static_cast<uint32_t>(h[4]) << 3) | (h[5] >> 5);
        const uint32_t rateIndex = (h[2] >> 2) & 15u;
        if (length < 7 || length > file.size() - at || rateIndex >= sizeof(kAdtsRates) / sizeof(kAdtsRates[0]))
            return false;
        if (rate == 0) {
            rate = kAdtsRates[rateIndex];
            channels = ((h[2] & 1u) << 2) | (h[3] >> 6);
        }
        frames.push_back(SFrame{1, index++ * 1024 * 1000 / rate, false,
                                std::vector<uint8_t>(file.begin() + at, file.begin() + at + length)});
        at += length;
    }
    return !frames.empty() && channels != 0;
}

void FreePacket(void* data, void*)
{
    free(data);
    g_freed++;
}

void LogCounts(const char* when)
{
    Log("customSource %s fd:%" PRId64 " accepted:%" PRIu64 " freed:%" PRIu64, when, g_fd.load(), g_accepted.load(),
        g_freed.load());
}

// Sleeps until the deadline; false when the host is stopping.
bool SleepUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return !g_wake.wait_until(lock, deadline, [] { return g_stopping; });
}

void Feed(std::string application, std::string stream, std::vector<SFrame> frames, SCustomSourceTrack video,
          SCustomSourceTrack audio, bool withAudio)
{
    SCustomSourceTrack tracks[2] = {video, audio};
    SCustomSourceParams params = {application.c_str(), stream.c_str(), withAudio ? 2 : 1, tracks, 0, &FreePacket,
                                  nullptr};
    int32_t fd = -1;
    int created = createCustomSource(&fd, &params);
    // The server takes calls once its start has completed.
    for (int tries = 0; (created == -21 || created == -1) && tries < 200; tries++) {
        if (!SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
            return;
        created = createCustomSource(&fd, &params);
    }
    Log("createCustomSource app:%s stream:%s -> %d fd:%d", application.c_str(), stream.c_str(), created, fd);
    if (created != 0)
        return;
    g_fd = fd;
    const int64_t period = frames.back().timeMs + 40;
    const auto begin = std::chrono::steady_clock::now();
    for (int64_t offset = 0;; offset += period) {
        for (const SFrame& frame : frames) {
            const int64_t time = offset + frame.timeMs;
            if (!SleepUntil(begin + std::chrono::milliseconds(time)))
                return;
            void* data = malloc(frame.bytes.size());
            if (data == nullptr)
                continue;
            memcpy(data, frame.bytes.data(), frame.bytes.size());
            SCustomSourcePacket packet = {frame.track, frame.key ? 1 : 0, time, time, data,
                                          static_cast<int32_t>(frame.bytes.size()), {0, 0}};
            const int result = sendPacketToCustomSource(fd, &packet);
            if (result != 0) {
                free(data);
                Log("sendPacketToCustomSource fd:%d -> %d", fd, result);
                LogCounts("stopped");
                return;
            }
            g_accepted++;
        }
    }
}

}  // namespace

void HostCustomSourceStart()
{
    const char* names = getenv("TAVO_HOST_CUSTOM_SOURCE");
    const char* dir = getenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
    if (names == nullptr || names[0] == 0)
        return;
    const char* slash = strchr(names, '/');
    if (slash == nullptr || slash == names || slash[1] == 0 || dir == nullptr) {
        Log("customSource: TAVO_HOST_CUSTOM_SOURCE must be app/stream and TAVO_HOST_CUSTOM_SOURCE_DIR set");
        return;
    }
    if (createCustomSource == nullptr || sendPacketToCustomSource == nullptr) {
        Log("customSource: the server has no custom source exports");
        return;
    }
    std::vector<uint8_t> videoFile;
    std::vector<uint8_t> audioFile;
    std::vector<SFrame> video;
    std::vector<SFrame> audio;
    uint32_t rate = 0;
    uint32_t channels = 0;
    const bool jpeg = ReadWholeFile(std::string(dir) + "/video.mjpeg", videoFile);
    const bool withAudio = ReadWholeFile(std::string(dir) + "/audio.aac", audioFile);
    if (jpeg ? !SplitJpeg(videoFile, video)
             : !ReadWholeFile(std::string(dir) + "/video.avc", videoFile) || !SplitVideo(videoFile, video) ||
                   !withAudio) {
        Log("customSource: cannot read the fixtures in %s", dir);
        return;
    }
    if (withAudio && !SplitAudio(audioFile, audio, rate, channels)) {
        Log("customSource: cannot read the fixtures in %s", dir);
        return;
    }
    int width = 320;
    int height = 240;
    const char* size = getenv("TAVO_HOST_CUSTOM_SOURCE_SIZE");
    if (size != nullptr && sscanf(size, "%dx%d", &width, &height) != 2) {
        width = 320;
        height = 240;
    }
    // Both files in time order, ties to the video track.
    std::vector<SFrame> frames;
    size_t v = 0;
    size_t a = 0;
    while (v < video.size() || a < audio.size()) {
        if (a == audio.size() || (v < video.size() && video[v].timeMs <= audio[a].timeMs))
            frames.push_back(std::move(video[v++]));
        else
            frames.push_back(std::move(audio[a++]));
    }
    SCustomSourceTrack videoTrack = {CUSTOM_TRACK_VIDEO, jpeg ? 3 : 1, 0, nullptr, 0, width, height, 25.0f};
    SCustomSourceTrack audioTrack = {CUSTOM_TRACK_AUDIO, 100, 0, nullptr, 0, static_cast<int32_t>(rate),
                                     static_cast<int32_t>(channels), 0.0f};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stopping = false;
    }
    g_feeder = std::thread(Feed, std::string(names, slash), std::string(slash + 1), std::move(frames), videoTrack,
                           audioTrack, withAudio);
}

void HostCustomSourceStop()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stopping = true;
    }
    g_wake.notify_all();
    if (g_feeder.joinable())
        g_feeder.join();
    if (g_fd.load() > 0)
        LogCounts("at stop");
}

void HostCustomSourceClosed(int64_t fd)
{
    if (fd > 0 && fd == g_fd.load())
        LogCounts("closed");
}

#pragma once
// The 60 s 1280x720 25 fps H.264 + AAC clip the recording and segmenting
// benchmarks feed their writers: made by Debian's ffmpeg at the first run,
// kept on tmpfs, read once into memory as the packets a live source delivers
// (times in ms, H.264 in length-prefixed form, raw AAC frames).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace BenchClip
{
constexpr const char* kFlvPath = "/dev/shm/tavo-bench-fmp4-60s.flv";

struct SPacket
{
    uint32_t stream;  // 0 video, 1 audio
    uint64_t dts;
    uint64_t pts;
    bool key;
    std::vector<uint8_t> bytes;
};

struct SClip
{
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> asc;
    std::vector<SPacket> packets;  // in file order (decoding order across the streams)
    std::vector<SPacket> video;
    std::vector<SPacket> audio;
    uint64_t lastVideoDts = 0;
};

// The FLV's H.264 and AAC tags; lengths are checked against what is left.
inline SClip ReadFlv(const char* path)
{
    SClip clip;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return clip;
    std::vector<uint8_t> d;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) d.insert(d.end(), buffer, buffer + n);
    fclose(f);
    if (d.size() < 13) return clip;
    size_t at = (static_cast<size_t>(d[5]) << 24 | d[6] << 16 | d[7] << 8 | d[8]) + 4;
    while (at + 11 <= d.size())
    {
        const size_t length = static_cast<size_t>(d[at + 1]) << 16 | d[at + 2] << 8 | d[at + 3];
        const uint64_t time = (static_cast<uint64_t>(d[at + 7]) << 24) | d[at + 4] << 16 | d[at + 5] << 8 | d[at + 6];
        const size_t body = at + 11;
        if (body + length + 4 > d.size()) break;
        const uint8_t* p = d.data() + body;
        if (d[at] == 9 && length >= 5 && (p[0] & 0x0F) == 7)
        {
            int32_t cts = p[2] << 16 | p[3] << 8 | p[4];
            if ((cts & 0x800000) != 0) cts -= 0x1000000;
            if (p[1] == 0)
                clip.avcC.assign(p + 5, p + length);
            else
            {
                clip.packets.push_back({0, time, time + cts, (p[0] >> 4) == 1, std::vector<uint8_t>(p + 5, p + length)});
                clip.video.push_back(clip.packets.back());
                clip.lastVideoDts = time;
            }
        }
        if (d[at] == 8 && length >= 2 && (p[0] >> 4) == 10)
        {
            if (p[1] == 0)
                clip.asc.assign(p + 2, p + length);
            else
            {
                clip.packets.push_back({1, time, time, true, std::vector<uint8_t>(p + 2, p + length)});
                clip.audio.push_back(clip.packets.back());
            }
        }
        at = body + length + 4;
    }
    return clip;
}

// The clip, made on first use; empty when ffmpeg (with libx264) is missing.
inline const SClip& Clip60s()
{
    static const SClip clip = [] {
        FILE* f = fopen(kFlvPath, "rb");
        if (f != nullptr)
            fclose(f);
        else if (system("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
                        "-i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 "
                        "-c:a aac -b:a 128k -f flv /dev/shm/tavo-bench-fmp4-60s.flv") != 0)
            return SClip{};
        return ReadFlv(kFlvPath);
    }();
    return clip;
}

// A table of the clip's two streams, with their configurations; the caller
// owns it.
inline CMediaContentInfoSource* ClipContentInfo(const SClip& clip)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream v{};
    v.mediaType = MEDIA_TYPE_VIDEO;
    v.codec = VIDEO_CODEC_H264;
    v.width = 1280;
    v.height = 720;
    v.extradata = const_cast<uint8_t*>(clip.avcC.data());
    v.extradataSize = static_cast<uint32_t>(clip.avcC.size());
    SContentAudioStream a{};
    a.mediaType = MEDIA_TYPE_AUDIO;
    a.codec = AUDIO_CODEC_AAC;
    a.sampleRate = 48000;
    a.channels = 1;
    a.sampleSize = 16;
    a.extradata = const_cast<uint8_t*>(clip.asc.data());
    a.extradataSize = static_cast<uint32_t>(clip.asc.size());
    table->AddStream(v, true);
    table->AddStream(a, true);
    return table;
}

// CPU time of this process, for "CPU per second of media" figures.
inline double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
} // namespace BenchClip

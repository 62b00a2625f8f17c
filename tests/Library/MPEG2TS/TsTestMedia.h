/*
 * Reads the custom-source clip files into timed frames, describes them in a stream table, wraps
 * single frames as media chunks, and provides a muxer whose output goes into a vector.
 * LoadCustomSource splits the length-prefixed video into frames at delimiters that follow slices
 * and builds an avcC record from the first SPS and PPS. It also strips the ADTS headers from the
 * audio, derives a two-byte AudioSpecificConfig, and merges both lists by time. MakeInfo gives the
 * stream records pointers into the SMedia's avcC and asc bytes, and ChunkOf points chunk buffers
 * at frame bytes. CVectorMuxer doubles its vector and rebinds the muxer's output whenever less
 * than one packet of room is left.
 */
#pragma once
// Media for the TS and HLS tests, the ts_mux fuzz target and the segment
// benchmark: the custom-source clips (tests/data/custom-source) as chunks of
// a stream table, and a muxer whose output grows in a vector.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEG2TS/CMpeg2tsBasicMuxer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace TsTest
{
// ChunkOf uses timeMs as both the presentation time and the decode time.
struct SFrame
{
    std::vector<uint8_t> data;  // video: 4-byte lengths; audio: raw AAC
    int64_t timeMs;
    bool video;
    bool key;
};

// The profile bytes stay 0 and avcC stays empty when no SPS of at least 4 bytes was found.
struct SMedia
{
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> asc;
    uint8_t profile = 0, compatibility = 0, level = 0;
    std::vector<SFrame> frames;  // in time order, video before audio on a tie
};

// A missing or unreadable file yields an empty vector, so the loader then produces no frames from
// it.
inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frames of video.avc (a new frame at each delimiter that follows a slice,
// 25 per second) and audio.aac (ADTS headers dropped, 1024 samples each).
inline SMedia LoadCustomSource(const std::string& dir)
{
    SMedia m;
    const std::vector<uint8_t> v = ReadFile(dir + "/video.avc");
    std::vector<SFrame> video;
    SFrame cur{{}, 0, true, false};
    bool afterSlice = false;
    std::vector<uint8_t> sps, pps;
    // Each NAL unit carries a 4-byte big-endian length; a zero length or one running past the file
    // end stops the scan and keeps the frames gathered so far.
    for (size_t i = 0; i + 4 <= v.size();)
    {
        const uint32_t len = (uint32_t(v[i]) << 24) | (uint32_t(v[i + 1]) << 16) | (uint32_t(v[i + 2]) << 8) | v[i + 3];
        if (len == 0 || i + 4 + len > v.size())
            break;
        // The low five bits of the first NAL byte are the H.264 nal_unit_type: 9 delimiter, 7 SPS,
        // 8 PPS, 5 IDR slice, 1 other slice.
        const uint8_t type = v[i + 4] & 0x1F;
        // Only a delimiter after a slice closes a frame, so leading delimiters, SPS and PPS join
        // the first frame. The frame opened after the third push starts at 3 x 40 = 120 ms.
        if (type == 9 && afterSlice)
        {
            video.push_back(cur);
            cur = SFrame{{}, int64_t(video.size()) * 40, true, false};
            afterSlice = false;
        }
        // Only the first SPS and PPS are kept for the avcC record.
        if (type == 7 && sps.empty())
            sps.assign(v.begin() + i + 4, v.begin() + i + 4 + len);
        if (type == 8 && pps.empty())
            pps.assign(v.begin() + i + 4, v.begin() + i + 4 + len);
        if (type == 5)
            cur.key = true;
        if (type == 1 || type == 5)
            afterSlice = true;
        // The length prefix is copied with the NAL unit, so frame data stays in 4-byte-length
        // form.
        cur.data.insert(cur.data.end(), v.begin() + i, v.begin() + i + 4 + len);
        i += 4 + len;
    }
    // The last frame has no delimiter after it and is pushed here.
    if (!cur.data.empty())
        video.push_back(cur);
    if (sps.size() >= 4)
    {
        m.profile = sps[1];
        m.compatibility = sps[2];
        m.level = sps[3];
        // avcC layout: version 1, profile, compatibility, level, 0xFF for 4-byte lengths, 0xE1 for
        // one SPS, then its 16-bit size; one PPS follows the same way.
        m.avcC = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
        m.avcC.insert(m.avcC.end(), sps.begin(), sps.end());
        m.avcC.insert(m.avcC.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
        m.avcC.insert(m.avcC.end(), pps.begin(), pps.end());
    }

    const std::vector<uint8_t> a = ReadFile(dir + "/audio.aac");
    std::vector<SFrame> audio;
    uint32_t rate = 44100;
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (size_t i = 0; i + 7 <= a.size();)
    {
        // An ADTS header starts with the 12-bit sync word 0xFFF.
        if (a[i] != 0xFF || (a[i + 1] & 0xF0) != 0xF0)
            break;
        // The 13-bit frame length spans bytes 3 to 5 and includes the header, which is 9 bytes
        // when protection_absent is clear (CRC present).
        const uint32_t len = ((a[i + 3] & 3u) << 11) | (uint32_t(a[i + 4]) << 3) | (a[i + 5] >> 5);
        const uint32_t header = (a[i + 1] & 1) ? 7 : 9;
        if (len < header || i + len > a.size())
            break;
        if (m.asc.empty())
        {
            // From the first header: object type = ADTS profile + 1. Example: profile 1, frequency
            // index 4, one channel gives 0x1000 | 0x200 | 0x8 = 0x1208, bytes 0x12 0x08.
            const uint32_t objectType = (a[i + 2] >> 6) + 1;
            const uint32_t frequency = (a[i + 2] >> 2) & 0x0F;
            const uint32_t channels = ((a[i + 2] & 1) << 2) | (a[i + 3] >> 6);
            const uint32_t asc = (objectType << 11) | (frequency << 7) | (channels << 3);
            m.asc = {uint8_t(asc >> 8), uint8_t(asc)};
            // Index 12 and above is not in the table, so the rate stays 44100.
            if (frequency < 12)
                rate = kRates[frequency];
        }
        // Start times are truncated to ms: at 44100 Hz frame 1 gets 1024000 / 44100 = 23 and frame
        // 2 gets 46. Every audio frame is marked key.
        SFrame f{{a.begin() + i + header, a.begin() + i + len}, int64_t(audio.size()) * 1024 * 1000 / rate, false, true};
        audio.push_back(f);
        i += len;
    }
    size_t vi = 0, ai = 0;
    while (vi < video.size() || ai < audio.size())
    {
        // The <= puts video first when a video frame and an audio frame share a time.
        if (ai >= audio.size() || (vi < video.size() && video[vi].timeMs <= audio[ai].timeMs))
            m.frames.push_back(video[vi++]);
        else
            m.frames.push_back(audio[ai++]);
    }
    return m;
}

#ifdef TAVO_SOURCE_DIR
// Only defined when the build supplies TAVO_SOURCE_DIR.
inline std::string CustomSourceDir()
{
    return std::string(TAVO_SOURCE_DIR) + "/tests/data/custom-source";
}
#endif

// A stream table of the media: stream 0 video (when withVideo), then audio
// (when withAudio). Reference count 1 for the caller.
inline CMediaContentInfoSource* MakeInfo(const SMedia& m, bool withVideo, bool withAudio)
{
    // Audio becomes stream 1 with video and stream 0 without it. Size, frame rate, channels and
    // sample rate are fixed values, not read from the media.
    auto* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (withVideo)
    {
        SContentH264Stream v{};
        v.mediaType = MEDIA_TYPE_VIDEO;
        v.codec = VIDEO_CODEC_H264;
        v.width = 320;
        v.height = 240;
        v.frameRate = 25;
        v.profile = m.profile;
        v.compatibility = m.compatibility;
        v.level = m.level;
        v.extradata = const_cast<uint8_t*>(m.avcC.data());
        v.extradataSize = static_cast<uint32_t>(m.avcC.size());
        info->AddStream(v, true);
    }
    if (withAudio)
    {
        SContentAudioStream a{};
        a.mediaType = MEDIA_TYPE_AUDIO;
        a.codec = AUDIO_CODEC_AAC;
        a.channels = 1;
        a.sampleRate = 44100;
        a.extradata = const_cast<uint8_t*>(m.asc.data());
        a.extradataSize = static_cast<uint32_t>(m.asc.size());
        info->AddStream(a, true);
    }
    return info;
}

// A release callback that does nothing, so the chunk never frees the frame's bytes.
inline void KeepBytes(void*, uintptr_t) {}

// A chunk over the frame's bytes: the test owns them, releasing the chunk's
// buffer does nothing.
inline SMediaChunk ChunkOf(const SFrame& f, uint32_t trackIndex, int64_t offsetMs = 0)
{
    SMediaChunk c{};
    c.m_flags = f.key ? SMediaChunk::kFlagKeyFrame : 0;
    c.m_timestampMs = f.timeMs + offsetMs;
    c.m_decodeTimeMs = f.timeMs + offsetMs;
    c.m_mediaType = f.video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
    c.m_trackIndex = trackIndex;
    c.m_kind = f.video ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
    c.m_buffer.InitExternal(const_cast<uint8_t*>(f.data.data()), static_cast<uint32_t>(f.data.size()), KeepBytes, 0);
    return c;
}

// A muxer writing into a growing vector.
class CVectorMuxer : public CMpeg2tsBasicMuxer
{
public:
    CVectorMuxer() : m_bytes(188 * 64) { Bind(); }
    // Copies only the bytes written so far, not the spare capacity.
    std::vector<uint8_t> Bytes() const { return {m_bytes.begin(), m_bytes.begin() + m_outPosition}; }

protected:
    bool PacketWritten() override
    {
        // The vector is doubled before the next packet can overflow it, and rebound because
        // resizing may move its storage. The method always returns true.
        if (m_outCapacity - m_outPosition < 188)
        {
            m_bytes.resize(m_bytes.size() * 2);
            Bind();
        }
        return true;
    }

private:
    void Bind()
    {
        // Must follow every resize, since data() may change.
        m_out = m_bytes.data();
        m_outCapacity = static_cast<uint32_t>(m_bytes.size());
    }
    std::vector<uint8_t> m_bytes;
};
} // namespace TsTest

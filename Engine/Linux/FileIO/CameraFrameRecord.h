#pragma once
// The camera frame record: what one read of a CV4L2File gives and what the
// camera containers parse. A 72-byte header of little-endian words, then the
// frame bytes.
//
//   0  u32  kind: 0 video, 1 audio
//   8  i64  time stamp, microseconds
//  16  u32  flags (kCameraFlag*)
//  24  i64  the same time stamp again
//  32  5 x u32  video description (written in video records)
//  52  5 x u32  audio description (written in audio records)
//  72       frame bytes

#include <cstdint>
#include <cstring>

constexpr uint32_t kCameraRecordHeaderSize = 72;
constexpr uint32_t kCameraKindVideo = 0;
constexpr uint32_t kCameraKindAudio = 1;
constexpr uint32_t kCameraFlagHasAudio = 1;
constexpr uint32_t kCameraFlagHasVideo = 2;
constexpr uint32_t kCameraFlagKeyFrame = 4;
constexpr uint32_t kCameraRecordKind = 0;
constexpr uint32_t kCameraRecordTime = 8;
constexpr uint32_t kCameraRecordFlags = 16;
constexpr uint32_t kCameraRecordTime2 = 24;
constexpr uint32_t kCameraRecordVideo = 32;
constexpr uint32_t kCameraRecordAudio = 52;

// Video codecs: 1 H.264, 2 H.265, 3 MJPEG. Frame rate is a 32-bit float.
struct SCameraVideoDescription {
    uint32_t width;
    uint32_t height;
    uint32_t bitRate;
    uint32_t codec;
    float frameRate;
};

// Audio codecs: 1 AAC, 2 MP3, 3 PCM_U8, 4 PCM_S16LE, 5 PCM_S16BE.
struct SCameraAudioDescription {
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t channels;
    uint32_t bitRate;
    uint32_t codec;
};

static_assert(sizeof(SCameraVideoDescription) == 20 && sizeof(SCameraAudioDescription) == 20,
              "descriptions are five words");

constexpr uint32_t kCameraVideoH264 = 1;
constexpr uint32_t kCameraVideoH265 = 2;
constexpr uint32_t kCameraVideoMjpeg = 3;
constexpr uint32_t kCameraAudioAac = 1;
constexpr uint32_t kCameraAudioMp3 = 2;
constexpr uint32_t kCameraAudioPcmU8 = 3;
constexpr uint32_t kCameraAudioPcmS16Le = 4;
constexpr uint32_t kCameraAudioPcmS16Be = 5;

inline uint32_t CameraRecordU32(const uint8_t* record, uint32_t offset)
{
    return static_cast<uint32_t>(record[offset]) | static_cast<uint32_t>(record[offset + 1]) << 8 |
           static_cast<uint32_t>(record[offset + 2]) << 16 | static_cast<uint32_t>(record[offset + 3]) << 24;
}

inline int64_t CameraRecordI64(const uint8_t* record, uint32_t offset)
{
    return static_cast<int64_t>(static_cast<uint64_t>(CameraRecordU32(record, offset)) |
                                static_cast<uint64_t>(CameraRecordU32(record, offset + 4)) << 32);
}

inline void CameraRecordPutU32(uint8_t* record, uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void CameraRecordPutI64(uint8_t* record, uint32_t offset, int64_t value)
{
    const uint64_t v = static_cast<uint64_t>(value);
    CameraRecordPutU32(record, offset, static_cast<uint32_t>(v));
    CameraRecordPutU32(record, offset + 4, static_cast<uint32_t>(v >> 32));
}

// The five words of a description (the float by its bits).
inline void CameraRecordPutWords(uint8_t* record, uint32_t offset, const void* description)
{
    uint32_t words[5];
    memcpy(words, description, sizeof(words));
    for (int i = 0; i < 5; i++)
        CameraRecordPutU32(record, offset + 4 * i, words[i]);
}

inline void CameraRecordGetWords(const uint8_t* record, uint32_t offset, void* description)
{
    uint32_t words[5];
    for (int i = 0; i < 5; i++)
        words[i] = CameraRecordU32(record, offset + 4 * i);
    memcpy(description, words, sizeof(words));
}

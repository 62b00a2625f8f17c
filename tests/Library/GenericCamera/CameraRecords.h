/*
 * Builds camera records and elementary-stream pieces by hand for tests. Record writes a zeroed
 * fixed-size header through the CameraRecordPut helpers and appends a frame. Concat joins units
 * into an Annex B stream. The H.264 unit and ADTS builders supply the frame bytes, and each helper
 * returns a fresh vector.
 */
#pragma once
// Camera frame records built by hand for the camera container's tests and
// fuzz seeds.
#include <cstdint>
#include <vector>

#include "Engine/Linux/FileIO/CameraFrameRecord.h"

namespace camtest {

typedef std::vector<uint8_t> Bytes;

inline Bytes Record(uint32_t kind, int64_t timeMs, uint32_t flags, const Bytes& frame, uint32_t videoCodec = 1,
                    uint32_t audioCodec = 1)
{
    Bytes record(kCameraRecordHeaderSize, 0);
    CameraRecordPutU32(record.data(), kCameraRecordKind, kind);
    // Both time fields get the same value, the millisecond argument times 1000, so timeMs 40 is
    // stored as 40000.
    CameraRecordPutI64(record.data(), kCameraRecordTime, timeMs * 1000);
    CameraRecordPutI64(record.data(), kCameraRecordTime2, timeMs * 1000);
    CameraRecordPutU32(record.data(), kCameraRecordFlags, flags);
    const SCameraVideoDescription video = {640, 480, 1000000, videoCodec, 25.0f};
    const SCameraAudioDescription audio = {44100, 16, 1, 64000, audioCodec};
    // Any kind other than kCameraKindVideo gets the audio description, so videoCodec only matters
    // for video records.
    if (kind == kCameraKindVideo)
        CameraRecordPutWords(record.data(), kCameraRecordVideo, &video);
    else
        CameraRecordPutWords(record.data(), kCameraRecordAudio, &audio);
    record.insert(record.end(), frame.begin(), frame.end());
    return record;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        // Each part gets its own 00 00 00 01 start code, even an empty part; an empty list gives
        // an empty stream.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// H.264 units: AUD, SPS, PPS, IDR slice, non-IDR slice.
inline Bytes Aud() { return {0x09, 0xF0}; }
inline Bytes Sps() { return {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8}; }
inline Bytes Pps() { return {0x68, 0xCE, 0x3C, 0x80}; }
inline Bytes Idr() { return {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF}; }
inline Bytes Slice() { return {0x41, 0x9A, 0x02, 0x04, 0x05}; }

// ADTS: AAC LC, 44100 Hz, mono, payload bytes behind a 7-byte header.
inline Bytes Adts(const Bytes& payload)
{
    // The 13-bit length counts the 7 header bytes and is split over bytes 3 to 5: a 3-byte payload
    // gives length 10 and bytes 0x40, 0x01, 0x5F.
    const uint32_t length = 7 + static_cast<uint32_t>(payload.size());
    Bytes frame = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x40 | (length >> 11)),
                   static_cast<uint8_t>(length >> 3), static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace camtest

#pragma once
// Codec configurations of a custom source's tracks, read from a record the
// host gave or built from the first packets of a track, and the ADTS header
// that AAC packets of the host may carry. Packets of H.264 and H.265 tracks
// are NAL units behind 4-byte big-endian lengths. Every reader stays inside
// the bytes it is given; a record that cannot be read or built answers false.
#include <cstdint>

#include "Library/HEVC/Util/HevcParameterSets.h"

// Profile, compatibility and level of an H.264 track.
struct SCustomAvcProfile {
    uint8_t profile;
    uint8_t compatibility;
    uint8_t level;
};

// Profile, level, compatibility flags and the 48 constraint bits of an
// H.265 track.
struct SCustomHevcProfile {
    uint32_t profile;
    uint32_t level;
    uint32_t compatibility;
    uint32_t constraintsLow;   // low 32 of the 48 bits
    uint32_t constraintsHigh;  // high 16
};

// The most parameter sets of one kind an avcC record takes: five bits count
// the sequence sets, a byte the picture sets.
const uint32_t kCustomAvcMaxSequenceSets = 31;
const uint32_t kCustomAvcMaxPictureSets = 254;

// The ADTS header at the start of an AAC packet: 7 bytes (no CRC), 9 with a
// CRC, 0 when there is none (the packet must start with the sync word 0xFFF
// and be longer than its header: a header alone carries no frame).
uint32_t CustomAdtsHeaderLength(const uint8_t* data, uint32_t size);
// Whether the packet is an ADTS header and nothing else (the sync word, and
// 7 bytes, or 9 when it announces a CRC): a bad packet, with no frame to
// deliver. Shorter packets are no ADTS and stay as they are.
bool CustomAdtsWithoutPayload(const uint8_t* data, uint32_t size);
// The 2-byte AudioSpecificConfig of an ADTS header: object type (profile +
// 1), sampling frequency index and channel configuration.
bool CustomAacConfigFromAdts(const uint8_t* data, uint32_t size, uint8_t (&config)[2]);

// An avcC record given by the host: at least 4 bytes, bytes 1-3.
bool CustomAvcProfileFromRecord(const uint8_t* record, uint32_t size, SCustomAvcProfile& out);
// An hvcC record given by the host: at least 13 bytes.
bool CustomHevcProfileFromRecord(const uint8_t* record, uint32_t size, SCustomHevcProfile& out);

// Builds the avcC record of the sequence and picture parameter sets of one
// packet (at least one of each, each longer than 3 bytes). The record is a
// tracked array for the caller (*record, *size).
bool CustomBuildAvcConfig(const uint8_t* packet, uint32_t size, uint8_t** record, uint32_t* recordSize,
                          SCustomAvcProfile& profile);
// Builds the hvcC record (4-byte lengths) of the first video, sequence and
// picture parameter sets of one packet with the parameter-set reader, which
// is reset first. The record is a tracked array for the caller.
bool CustomBuildHevcConfig(const uint8_t* packet, uint32_t size, HevcConfig& reader, uint8_t** record,
                           uint32_t* recordSize, SCustomHevcProfile& profile);

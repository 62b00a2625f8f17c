/*
 * Builds and reads the codec configuration records of a custom source's tracks: an AAC
 * AudioSpecificConfig from an ADTS header, profile fields from avcC and hvcC records, and whole
 * avcC or hvcC records from the parameter sets in a packet. CNalWalker splits a length-prefixed
 * packet into NAL units, and both builders walk the packet with it. The AVC builder makes two
 * passes over the same packet, one to size the record and one to write it. The HEVC builder picks
 * out the first set of each kind, hands them to the shared HevcConfig reader to write the record,
 * and resets the reader before and after.
 */
#include "Engine/StreamIO/CCustomSourceConfig.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Compared against the low five bits of a NAL unit's first byte.
const uint8_t kAvcSequenceSet = 7;
const uint8_t kAvcPictureSet = 8;
// Compared against bits 1-6 of the first byte. The three values are consecutive, so type -
// kHevcVideoSet indexes a three-slot array.
const uint8_t kHevcVideoSet = 32;
const uint8_t kHevcSequenceSet = 33;
const uint8_t kHevcPictureSet = 34;
// A parameter set must carry more than its NAL header and the bytes read.
const uint32_t kMinParameterSet = 4;

struct SNalUnit {
    const uint8_t* data;
    uint32_t size;
};

// Walks the NAL units of a packet with 4-byte big-endian lengths. Next
// answers false at the end, and at a length that runs past the packet
// (then Broken is set).
class CNalWalker {
public:
    CNalWalker(const uint8_t* data, uint32_t size) : m_data(data), m_left(size), m_broken(false) {}

    // Example: a 10-byte packet 00 00 00 06 plus six bytes yields one 6-byte unit and leaves 0, so
    // the next call ends cleanly. Two stray bytes left over instead mark the walk broken.
    bool Next(SNalUnit& unit)
    {
        if (m_left < 4) {
            m_broken = m_left != 0;
            return false;
        }
        const uint32_t length = (static_cast<uint32_t>(m_data[0]) << 24) | (static_cast<uint32_t>(m_data[1]) << 16) |
                                (static_cast<uint32_t>(m_data[2]) << 8) | m_data[3];
        // m_left is at least 4 here, so m_left - 4 cannot wrap. A zero length is refused because
        // callers read the unit's first byte.
        if (length == 0 || length > m_left - 4) {
            m_broken = true;
            return false;
        }
        unit.data = m_data + 4;
        unit.size = length;
        m_data += 4 + length;
        m_left -= 4 + length;
        return true;
    }
    bool Broken() const { return m_broken; }

private:
    const uint8_t* m_data;
    uint32_t m_left;
    bool m_broken;
};

uint8_t* NewRecord(uint32_t size)
{
    return static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
}

// Writes a 2-byte big-endian length and the set's bytes, and returns the position just past them.
// Callers keep set.size at or below 0xFFFF.
uint8_t* PutSet(uint8_t* p, const SNalUnit& set)
{
    *p++ = static_cast<uint8_t>(set.size >> 8);
    *p++ = static_cast<uint8_t>(set.size);
    memcpy(p, set.data, set.size);
    return p + set.size;
}

uint32_t Get32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

namespace {

// The length of the ADTS header a packet announces, 0 without a sync word.
uint32_t AdtsAnnouncedLength(const uint8_t* data, uint32_t size)
{
    if (data == nullptr || size < 2 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0)
        return 0;
    // Bit 0 of byte 1 set means no CRC, so 7 bytes; clear means a 2-byte CRC follows, so 9.
    return (data[1] & 1) != 0 ? 7 : 9;
}

}  // namespace

uint32_t CustomAdtsHeaderLength(const uint8_t* data, uint32_t size)
{
    const uint32_t header = AdtsAnnouncedLength(data, size);
    return header != 0 && size > header ? header : 0;
}

bool CustomAdtsWithoutPayload(const uint8_t* data, uint32_t size)
{
    const uint32_t header = AdtsAnnouncedLength(data, size);
    return header != 0 && size == header;
}

bool CustomAacConfigFromAdts(const uint8_t* data, uint32_t size, uint8_t (&config)[2])
{
    // A passing check guarantees at least 8 bytes, so data[2] and data[3] are in range.
    if (CustomAdtsHeaderLength(data, size) == 0)
        return false;
    // Example: bytes 2-3 of 0x50 0x80 give object type 2, frequency index 4 and 2 channels, so
    // config is 0x12 0x10.
    const uint32_t objectType = ((data[2] >> 6) & 3u) + 1u;
    const uint32_t frequencyIndex = (data[2] >> 2) & 15u;
    const uint32_t channels = ((data[2] & 1u) << 2) | ((data[3] >> 6) & 3u);
    config[0] = static_cast<uint8_t>((objectType << 3) | (frequencyIndex >> 1));
    config[1] = static_cast<uint8_t>(((frequencyIndex & 1u) << 7) | (channels << 3));
    return true;
}

bool CustomAvcProfileFromRecord(const uint8_t* record, uint32_t size, SCustomAvcProfile& out)
{
    if (record == nullptr || size < 4)
        return false;
    out.profile = record[1];
    out.compatibility = record[2];
    out.level = record[3];
    return true;
}

bool CustomHevcProfileFromRecord(const uint8_t* record, uint32_t size, SCustomHevcProfile& out)
{
    if (record == nullptr || size < 13)
        return false;
    out.profile = record[1];
    out.level = record[12];
    out.compatibility = Get32(record + 2);
    out.constraintsHigh = (static_cast<uint32_t>(record[6]) << 8) | record[7];
    out.constraintsLow = Get32(record + 8);
    return true;
}

bool CustomBuildAvcConfig(const uint8_t* packet, uint32_t size, uint8_t** record, uint32_t* recordSize,
                          SCustomAvcProfile& profile)
{
    *record = nullptr;
    *recordSize = 0;
    if (packet == nullptr)
        return false;
    // First pass: count the sets (those past the record's limits are left
    // out), the profile bytes and the record's size; second pass: write.
    uint32_t sequenceCount = 0;
    uint32_t pictureCount = 0;
    // Seven fixed bytes: version, profile, compatibility, level, the length-size byte and the two
    // count bytes.
    uint32_t total = 7;
    profile.profile = 0;
    profile.compatibility = 0xFF;
    profile.level = 0;
    CNalWalker walker(packet, size);
    SNalUnit unit;
    while (walker.Next(unit)) {
        const uint8_t type = unit.data[0] & 0x1F;
        if (type != kAvcSequenceSet && type != kAvcPictureSet)
            continue;
        // A set that is too short or too long for the 2-byte length fails the whole record rather
        // than being skipped. The check comes before data[1..3] are read.
        if (unit.size < kMinParameterSet || unit.size > 0xFFFF)
            return false;
        if (type == kAvcSequenceSet) {
            if (sequenceCount == kCustomAvcMaxSequenceSets)
                continue;
            // Profile comes from the first sequence set, compatibility is the AND of all of them
            // (starting from 0xFF), and level is their maximum.
            if (sequenceCount++ == 0)
                profile.profile = unit.data[1];
            profile.compatibility &= unit.data[2];
            if (unit.data[3] > profile.level)
                profile.level = unit.data[3];
        } else {
            if (pictureCount == kCustomAvcMaxPictureSets)
                continue;
            pictureCount++;
        }
        total += 2 + unit.size;
    }
    // A truncated packet, or one without at least one set of each kind, builds nothing.
    if (walker.Broken() || sequenceCount == 0 || pictureCount == 0)
        return false;
    uint8_t* out = NewRecord(total);
    if (out == nullptr)
        return false;
    uint8_t* p = out;
    *p++ = 1;
    *p++ = profile.profile;
    *p++ = profile.compatibility;
    *p++ = profile.level;
    *p++ = 0xFF;
    *p++ = static_cast<uint8_t>(0xE0 | sequenceCount);
    // Sequence sets go first, then the picture-set count byte, then the picture sets. Each fresh
    // walk stops after `left` matches, so it writes the same leading sets the first pass counted
    // and keeps `total` exact.
    for (uint8_t kind : {kAvcSequenceSet, kAvcPictureSet}) {
        if (kind == kAvcPictureSet)
            *p++ = static_cast<uint8_t>(pictureCount);
        uint32_t left = kind == kAvcSequenceSet ? sequenceCount : pictureCount;
        CNalWalker again(packet, size);
        while (left > 0 && again.Next(unit)) {
            if ((unit.data[0] & 0x1F) != kind)
                continue;
            p = PutSet(p, unit);
            left--;
        }
    }
    *record = out;
    *recordSize = total;
    return true;
}

bool CustomBuildHevcConfig(const uint8_t* packet, uint32_t size, HevcConfig& reader, uint8_t** record,
                           uint32_t* recordSize, SCustomHevcProfile& profile)
{
    *record = nullptr;
    *recordSize = 0;
    if (packet == nullptr)
        return false;
    // Slots 0-2 hold the first video, sequence and picture set; a null data pointer means none has
    // been found yet.
    SNalUnit sets[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    CNalWalker walker(packet, size);
    SNalUnit unit;
    while (walker.Next(unit)) {
        // A unit shorter than the 2-byte HEVC NAL header is skipped before its type is read.
        if (unit.size < 2)
            continue;
        const uint8_t type = (unit.data[0] >> 1) & 0x3F;
        if (type < kHevcVideoSet || type > kHevcPictureSet)
            continue;
        SNalUnit& slot = sets[type - kHevcVideoSet];
        // Later sets of a kind already found are ignored, not validated.
        if (slot.data != nullptr)
            continue;
        if (unit.size < kMinParameterSet)
            return false;
        slot = unit;
    }
    if (walker.Broken() || sets[0].data == nullptr || sets[1].data == nullptr || sets[2].data == nullptr)
        return false;
    // Resets whatever an earlier call left in the reader before it points the reader into this
    // packet.
    ParameterSetsRecordFree(&reader);
    HevcConfigInit(&reader);
    reader.vps = sets[0].data;
    reader.vpsLength = sets[0].size;
    reader.sps = sets[1].data;
    reader.spsLength = sets[1].size;
    reader.pps = sets[2].data;
    reader.ppsLength = sets[2].size;
    reader.lengthSizeMinusOne = 3;
    bool built = false;
    if (HevcConfigFromParameterSets(&reader)) {
        const uint32_t total = HevcConfigSize(&reader);
        uint8_t* out = total != 0 ? NewRecord(total) : nullptr;
        // The record is kept only if the writer fills exactly the computed size and its profile
        // bytes read back; otherwise it is freed and nothing is returned.
        if (out != nullptr && HevcConfigWrite(&reader, out) == total &&
            CustomHevcProfileFromRecord(out, total, profile)) {
            *record = out;
            *recordSize = total;
            built = true;
        } else if (out != nullptr) {
            TrackedDeleteArray(out, TAVO_HERE);
        }
    }
    // The reader keeps nothing that points into the packet.
    ParameterSetsRecordFree(&reader);
    HevcConfigInit(&reader);
    return built;
}

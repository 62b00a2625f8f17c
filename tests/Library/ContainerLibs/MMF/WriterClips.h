#pragma once

// The checked-in clips of the writer tests (tests/data/mmf-writer, made by
// make_clips.sh): a small FLV tag reader that gives each H.264 packet with
// its times, key flag and length-prefixed bytes, and an Annex B splitter that
// gives access units with 4-byte start codes.

#include <cstdint>
#include <string>
#include <vector>

#include "MMFTestSupport.h"

namespace MMFTest
{
struct SClipPacket
{
    uint64_t dts;  // ms
    uint64_t pts;  // ms
    bool key;
    std::vector<uint8_t> bytes;
};

struct SFlvClip
{
    std::vector<uint8_t> avcC;  // the decoder configuration record
    std::vector<SClipPacket> video;
};

inline std::string ClipPath(const char* name)
{
    return std::string(TAVO_TEST_DATA_DIR) + "/mmf-writer/" + name;
}

// Every length is checked against what is left; a malformed file gives
// what was read before the fault.
inline SFlvClip ReadFlvClip(const std::string& path)
{
    SFlvClip clip;
    const std::string text = ReadFile(path);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    if (size < 13 || text.compare(0, 3, "FLV") != 0) return clip;
    size_t at = (static_cast<size_t>(p[5]) << 24 | p[6] << 16 | p[7] << 8 | p[8]) + 4;
    while (at + 11 <= size)
    {
        const uint8_t type = p[at];
        const size_t length = static_cast<size_t>(p[at + 1]) << 16 | p[at + 2] << 8 | p[at + 3];
        const uint64_t time = (static_cast<uint64_t>(p[at + 7]) << 24) | p[at + 4] << 16 | p[at + 5] << 8 | p[at + 6];
        const size_t body = at + 11;
        if (body + length + 4 > size) break;
        if (type == 9 && length >= 5 && (p[body] & 0x0F) == 7)
        {
            const uint8_t packetType = p[body + 1];
            int32_t cts = static_cast<int32_t>(p[body + 2] << 16 | p[body + 3] << 8 | p[body + 4]);
            if ((cts & 0x800000) != 0) cts -= 0x1000000;
            const uint8_t* data = p + body + 5;
            if (packetType == 0)
            {
                clip.avcC.assign(data, data + length - 5);
            }
            else if (packetType == 1)
            {
                SClipPacket packet;
                packet.dts = time;
                packet.pts = time + cts;
                packet.key = (p[body] >> 4) == 1;
                packet.bytes.assign(data, data + length - 5);
                clip.video.push_back(packet);
            }
        }
        at = body + length + 4;
    }
    return clip;
}

// Access units of an Annex B stream of one slice per picture: parameter
// sets and SEI go with the picture that follows them. Every unit gets a
// 4-byte start code.
inline std::vector<std::vector<uint8_t>> ReadAnnexBAccessUnits(const std::string& path)
{
    const std::string text = ReadFile(path);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    std::vector<std::pair<size_t, size_t>> units;  // payload start, end
    size_t i = 0;
    size_t start = SIZE_MAX;
    while (i + 3 <= size)
    {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
        {
            if (start != SIZE_MAX)
            {
                size_t end = i;
                while (end > start && p[end - 1] == 0) --end;
                units.push_back({start, end});
            }
            start = i + 3;
            i += 3;
        }
        else
        {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size) units.push_back({start, size});
    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> current;
    for (const auto& unit : units)
    {
        if (unit.second <= unit.first) continue;
        const uint8_t type = p[unit.first] & 0x1F;
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), p + unit.first, p + unit.second);
        if (type == 1 || type == 5)
        {
            aus.push_back(current);
            current.clear();
        }
    }
    return aus;
}
} // namespace MMFTest

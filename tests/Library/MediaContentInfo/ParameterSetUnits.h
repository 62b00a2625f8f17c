#pragma once
// Parameter sets made for tests: PPS of any id, and lists of units.

#include <cstdint>
#include <string>
#include <vector>

namespace parameter_sets
{
using Bytes = std::vector<uint8_t>;

// A PPS of id: ue(id), then the stop bit (H.265 behind its 2-byte header).
inline Bytes PpsOfId(uint32_t id, bool h265 = false)
{
    std::string bits;
    const uint32_t value = id + 1;
    for (uint32_t v = value; v > 1; v >>= 1)
        bits += '0';
    for (int b = 31; b >= 0; --b)
        if ((value >> b) != 0)
            bits += (value >> b) & 1 ? '1' : '0';
    bits += '1';
    while (bits.size() % 8 != 0)
        bits += '0';
    Bytes pps = h265 ? Bytes{0x44, 0x01} : Bytes{0x68};
    for (size_t i = 0; i < bits.size(); i += 8)
        pps.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return pps;
}

// PPS of ids from to to - 1.
inline std::vector<Bytes> PpsOfIds(uint32_t from, uint32_t to, bool h265 = false)
{
    std::vector<Bytes> pps;
    for (uint32_t id = from; id < to; ++id)
        pps.push_back(PpsOfId(id, h265));
    return pps;
}

inline std::vector<Bytes> Joined(std::vector<Bytes> a, const std::vector<Bytes>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace parameter_sets

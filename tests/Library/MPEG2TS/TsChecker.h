#pragma once
// A checker of our transport streams, independent of the muxer's code:
// 188-byte packets with the sync byte, continuity per PID, PAT and PMT CRCs,
// PCRs on the PCR PID rising and at most 100 ms apart, no PES whose DTS
// (PTS without one) lies before the PCR time of its first packet (PCR times
// between two PCRs are interpolated by packet position, as a player does),
// and, for a segment, PAT (with a PCR), PMT and a PCR packet first.
// Used by the unit tests, the file tests and the ts_mux fuzz target.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace TsCheck
{
struct SReport
{
    std::string error;      // empty when the stream is well formed
    uint32_t packets = 0;
    uint32_t pcrPackets = 0;
    std::map<uint16_t, uint32_t> pesStarts;  // per PID
    std::vector<uint64_t> pcrs;              // PCR PID, in order
};

inline uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline uint64_t ReadPcr(const uint8_t* f)
{
    const uint64_t base = (uint64_t(f[0]) << 25) | (uint64_t(f[1]) << 17) | (uint64_t(f[2]) << 9) |
                          (uint64_t(f[3]) << 1) | (f[4] >> 7);
    const uint64_t ext = (uint64_t(f[4] & 1) << 8) | f[5];
    return base * 300 + ext;
}

inline uint64_t ReadTimestamp(const uint8_t* t)
{
    return (uint64_t(t[0] & 0x0E) << 29) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] & 0xFE) << 14) |
           (uint64_t(t[3]) << 7) | (t[4] >> 1);
}

// The PCR of a packet, when its adaptation field carries one.
inline bool PacketPcr(const uint8_t* p, uint64_t& pcr)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return false;
    pcr = ReadPcr(p + 6);
    return true;
}

// Offset of the payload in the packet, or 0 when there is none or the
// adaptation field overruns the packet.
inline uint32_t PayloadOffset(const uint8_t* p)
{
    if (!(p[3] & 0x10))
        return 0;
    uint32_t at = 4;
    if (p[3] & 0x20)
        at += 1 + p[4];
    return at < 188 ? at : 0;
}

inline std::string At(uint32_t packet, const char* what)
{
    char text[160];
    snprintf(text, sizeof(text), "packet %u: %s", packet, what);
    return text;
}

// Without checkDts the PES time stamps are not compared with the PCRs (a
// stream whose frames outrun its level's rate is late by design).
inline SReport Check(const uint8_t* data, size_t size, bool segment, bool checkDts = true)
{
    SReport r;
    if (size % 188 != 0)
    {
        r.error = "size not a multiple of 188";
        return r;
    }
    r.packets = static_cast<uint32_t>(size / 188);
    if (segment && r.packets < 3)
    {
        r.error = "segment shorter than PAT, PMT, PCR";
        return r;
    }
    // PCR positions on the PCR PID for the interpolation.
    std::vector<std::pair<uint32_t, uint64_t>> pcrAt;
    std::map<uint16_t, int> counters;
    for (uint32_t i = 0; i < r.packets; ++i)
    {
        const uint8_t* p = data + size_t(i) * 188;
        if (p[0] != 0x47)
            return r.error = At(i, "no sync byte"), r;
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if ((p[3] & 0x30) == 0)
            return r.error = At(i, "adaptation_field_control 0"), r;
        if ((p[3] & 0x20) && p[4] > ((p[3] & 0x10) ? 182 : 183))
            return r.error = At(i, "adaptation field too long"), r;
        if (segment && i < 3)
        {
            uint64_t unused;
            const uint16_t expected = i == 0 ? 0x0000 : i == 1 ? 0x0010 : 0x0011;
            if (pid != expected || (i != 1 && !PacketPcr(p, unused)))
                return r.error = At(i, "segment does not open with PAT (PCR), PMT, PCR"), r;
        }
        if ((p[3] & 0x10) && pid != 0x1FFF)
        {
            const int cc = p[3] & 0x0F;
            auto it = counters.find(pid);
            if (it != counters.end() && cc != ((it->second + 1) & 0x0F))
                return r.error = At(i, "continuity counter skips"), r;
            counters[pid] = cc;
        }
        uint64_t pcr;
        if (pid == 0x0011 && PacketPcr(p, pcr))
        {
            if (!r.pcrs.empty())
            {
                if (pcr <= r.pcrs.back())
                    return r.error = At(i, "PCR does not rise"), r;
                if (pcr - r.pcrs.back() > 2700000)
                    return r.error = At(i, "PCRs more than 100 ms apart"), r;
            }
            r.pcrs.push_back(pcr);
            pcrAt.push_back({i, pcr});
            ++r.pcrPackets;
        }
        const uint32_t payload = PayloadOffset(p);
        if ((p[1] & 0x40) && payload == 0)
            return r.error = At(i, "unit start without payload"), r;
        if ((pid == 0x0000 || pid == 0x0010) && (p[1] & 0x40))
        {
            const uint32_t s = payload + 1 + p[payload];
            if (s + 3 > 188)
                return r.error = At(i, "section outside the packet"), r;
            const uint32_t length = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
            if (s + 3 + length > 188 || length < 4)
                return r.error = At(i, "section length outside the packet"), r;
            if (Crc32(p + s, 3 + length) != 0)
                return r.error = At(i, "section CRC wrong"), r;
        }
    }
    // PES time stamps against the PCR time of their first packet.
    for (uint32_t i = 0; checkDts && i < r.packets; ++i)
    {
        const uint8_t* p = data + size_t(i) * 188;
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (!(p[1] & 0x40) || pid < 0x0012 || pid == 0x1FFF)
            continue;
        const uint32_t at = PayloadOffset(p);
        if (at + 14 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
            return r.error = At(i, "PES start code missing"), r;
        const uint8_t flags = p[at + 7] >> 6;
        if (flags != 2 && flags != 3)
            return r.error = At(i, "PES without PTS"), r;
        if (flags == 3 && at + 19 > 188)
            return r.error = At(i, "PES header outside the packet"), r;
        ++r.pesStarts[pid];
        const uint64_t dts = ReadTimestamp(p + at + (flags == 3 ? 14 : 9));
        // Interpolate the PCR time of packet i.
        const std::pair<uint32_t, uint64_t>* before = nullptr;
        const std::pair<uint32_t, uint64_t>* after = nullptr;
        for (const auto& e : pcrAt)
        {
            if (e.first <= i)
                before = &e;
            else
            {
                after = &e;
                break;
            }
        }
        if (before == nullptr)
            continue;
        uint64_t t = before->second;
        if (after != nullptr)
            t += (after->second - before->second) * (i - before->first) / (after->first - before->first);
        if (dts * 300 < t)
            return r.error = At(i, "DTS before the PCR of its first packet"), r;
    }
    return r;
}

inline SReport Check(const std::vector<uint8_t>& bytes, bool segment, bool checkDts = true)
{
    return Check(bytes.data(), bytes.size(), segment, checkDts);
}
} // namespace TsCheck

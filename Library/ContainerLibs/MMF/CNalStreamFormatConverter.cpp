/*
 * Converts the NAL units of one H.264 track's samples in place between 4-byte Annex B start codes
 * and 4-byte big-endian lengths. On the writer side ConvertToLengthPrefixed turns each start code
 * into its unit's length, reports the first SPS and PPS, and cuts a leading SPS, PPS pair off the
 * sample. On the reader side GetParameterSetsSize runs first and reserves prefixSize bytes;
 * ConvertToStartCodes then writes the stream's SPS and PPS buffers there and turns each length
 * back into a start code. While m_lengthPrefixed holds (the default until SetParam gives another
 * value), all three leave the data alone.
 */
#include "Library/ContainerLibs/MMF/CNalStreamFormatConverter.h"

#include <cstring>

namespace MMF {

namespace {

constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
constexpr uint32_t kStartCodeSize = 4;
const uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};

// Writes every buffer of the container as start code + bytes at `out`;
// answers the bytes written, which the caller has sized.
uint32_t WriteParameterSets(const CBasicBuffersContainer* sets, uint8_t* out, uint32_t room)
{
    uint32_t written = 0;
    if (sets == nullptr)
    {
        return 0;
    }
    for (uint32_t i = 0; i < sets->GetCount(); ++i)
    {
        const SMMFBuffer b = sets->GetBuffer(i);
        // The unsigned checks are split so that room - written never wraps. The first null or
        // non-fitting buffer ends the copy, so the result can fall short of room: with room 20, a
        // 12-byte buffer takes 16 bytes and a following 4-byte one, needing 8, is not written.
        if (b.data == nullptr || room - written < kStartCodeSize || room - written - kStartCodeSize < b.size)
        {
            break;
        }
        std::memcpy(out + written, kStartCode, kStartCodeSize);
        std::memcpy(out + written + kStartCodeSize, b.data, b.size);
        written += kStartCodeSize + b.size;
    }
    return written;
}

uint64_t ParameterSetsSize(const CBasicBuffersContainer* sets)
{
    // Four start-code bytes per buffer, summed in 64 bits so that many 32-bit sizes cannot wrap; a
    // null container gives 0.
    uint64_t size = 0;
    if (sets != nullptr)
    {
        for (uint32_t i = 0; i < sets->GetCount(); ++i)
        {
            size += sets->GetBuffer(i).size + kStartCodeSize;
        }
    }
    return size;
}

} // namespace

uint32_t ReadUInt32BE(const uint8_t* buffer, uint32_t offset)
{
    const uint8_t* p = buffer + offset;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteUInt32BE(uint8_t* buffer, uint32_t offset, uint32_t value)
{
    uint8_t* p = buffer + offset;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

const uint8_t* FindNalStartCode(const uint8_t* start, const uint8_t* end)
{
    if (start == nullptr || end == nullptr || end - start < static_cast<ptrdiff_t>(kStartCodeSize))
    {
        return end;
    }
    const uint8_t* last = end - kStartCodeSize;
    for (const uint8_t* p = start; p <= last; ++p)
    {
        // A start code that begins at p needs p[3] == 1, and one that begins at p + 1, p + 2 or p
        // + 3 needs p[3] == 0, so with p[3] above 1 the scan goes on at p + 4.
        if (p[3] > 1)
        {
            p += 3;  // no start code can end at or before p + 3
            continue;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        {
            return p;
        }
    }
    return end;
}

CNalStreamFormatConverter::CNalStreamFormatConverter(CErrorReporting& errors)
    : m_errors(errors), m_firstPacket(true), m_lengthPrefixed(true)
{
}

bool CNalStreamFormatConverter::SetParam(uint32_t id, uint32_t value, bool* handled)
{
    if (id == MMF_PARAM_LENGTH_PREFIXED)
    {
        // Any value but 1 selects Annex B and turns the conversions on; other ids leave *handled
        // alone and still answer true.
        m_lengthPrefixed = (value == 1);
        if (handled != nullptr)
        {
            *handled = true;
        }
    }
    return true;
}

bool CNalStreamFormatConverter::ConvertToLengthPrefixed(IsoBaseMediaObjects::SBaseMediaPacketInfo& packet,
                                                        SParameterSets* found)
{
    if (found != nullptr)
    {
        // Zeroed first so that a packet left alone reports no parameter sets.
        std::memset(found, 0, sizeof(*found));
    }
    if (m_lengthPrefixed || packet.data == nullptr)
    {
        return true;
    }
    uint8_t* const begin = packet.data;
    uint8_t* const end = begin + packet.GetSize();
    const uint8_t* code = FindNalStartCode(begin, end);

    // Every unit is converted; the first SPS and PPS are noted, and whether
    // the packet leads with exactly SPS then PPS, which is what a stream
    // carrying its parameter sets in band looks like.
    SParameterSets sets = {nullptr, 0, nullptr, 0};
    uint32_t unitIndex = 0;
    bool leadingSps = false;
    bool leadingPps = false;
    const uint8_t* afterPps = nullptr;
    while (code != end)
    {
        const uint8_t* unit = code + kStartCodeSize;
        const uint8_t* next = FindNalStartCode(unit, end);
        // A unit runs up to the next 4-byte start code or end, so trailing zero bytes and any
        // 3-byte start code stay inside it; bytes before the first start code are left as they
        // are.
        const uint32_t length = static_cast<uint32_t>(next - unit);
        // The length takes exactly the start code's four bytes, so the packet keeps its size; the
        // const_cast only undoes the const of FindNalStartCode, since the bytes are the packet's
        // own.
        WriteUInt32BE(const_cast<uint8_t*>(code), 0, length);
        // An empty unit gets type 0 and never counts as SPS or PPS.
        const uint8_t type = length > 0 ? static_cast<uint8_t>(unit[0] & 0x1F) : 0;
        if (type == kNalTypeSps && sets.sps == nullptr)
        {
            sets.sps = unit;
            sets.spsLength = length;
        }
        else if (type == kNalTypePps && sets.pps == nullptr)
        {
            sets.pps = unit;
            sets.ppsLength = length;
        }
        if (unitIndex == 0)
        {
            leadingSps = type == kNalTypeSps;
        }
        else if (unitIndex == 1)
        {
            leadingPps = leadingSps && type == kNalTypePps;
            if (leadingPps)
            {
                afterPps = next;
            }
        }
        ++unitIndex;
        code = next;
    }

    if (found != nullptr)
    {
        *found = sets;
    }
    if (leadingPps)
    {
        // The leading SPS and PPS (and any bytes before them) are carried
        // by the sample entry, not by the sample.
        const uint32_t cut = static_cast<uint32_t>(afterPps - begin);
        // Example: an SPS of 10 bytes behind the code at 0 (next code at 14) and a PPS of 4 bytes
        // behind the code at 14 (next at 22) give cut 22, so the sample starts at the third unit's
        // length. The pointers reported in found then lie in front of the new packet.data.
        packet.data = begin + cut;
        packet.SetSize(packet.GetSize() - cut);
    }
    return true;
}

bool CNalStreamFormatConverter::GetParameterSetsSize(const SH264StreamInfo& stream, SNalReaderPacket& packet)
{
    packet.prefixSize = 0;
    if (m_lengthPrefixed)
    {
        return true;
    }
    // Only the first sample of a read (position 0), or the first packet since construction, gets
    // room; every other call leaves prefixSize 0.
    if (packet.position != 0 && !m_firstPacket)
    {
        return true;
    }
    const uint64_t size = ParameterSetsSize(stream.spsBuffers) + ParameterSetsSize(stream.ppsBuffers);
    if (size > 0xFFFFFFFFull)
    {
        return false;
    }
    packet.prefixSize = static_cast<uint32_t>(size);
    return true;
}

bool CNalStreamFormatConverter::ConvertToStartCodes(const SH264StreamInfo& stream, SNalReaderPacket& packet)
{
    bool result = true;
    if (!m_lengthPrefixed && packet.data != nullptr)
    {
        // The prefix is clamped to the packet, and the PPS buffers get whatever the SPS buffers
        // leave of it.
        const uint32_t prefix = packet.prefixSize > packet.size ? packet.size : packet.prefixSize;
        if (prefix != 0)
        {
            const uint32_t written = WriteParameterSets(stream.spsBuffers, packet.data, prefix);
            WriteParameterSets(stream.ppsBuffers, packet.data + written, prefix - written);
        }
        // A stored length is untrusted: one that runs past the packet ends
        // the conversion there.
        uint32_t offset = prefix;
        while (offset < packet.size)
        {
            if (packet.size - offset < kStartCodeSize)
            {
                result = false;
                break;
            }
            const uint32_t length = ReadUInt32BE(packet.data, offset);
            // Both checks compare against the bytes left, so nothing wraps: with size 100 and
            // offset 90, 10 bytes remain and lengths up to 6 pass.
            if (length > packet.size - offset - kStartCodeSize)
            {
                result = false;
                break;
            }
            std::memcpy(packet.data + offset, kStartCode, kStartCodeSize);
            offset += kStartCodeSize + length;
        }
    }
    // Cleared on every call, whether bypassed or failed, so from then on only samples at position
    // 0 get the parameter sets.
    m_firstPacket = false;
    return result;
}

} // namespace MMF

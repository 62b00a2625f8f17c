/*
 * Inspects and rewrites H.264, H.265 and ADTS AAC bitstreams. It finds start codes and NAL units
 * in Annex B data, converts them to length-prefixed units or an avcC record, strips or inserts
 * emulation prevention bytes, and turns ADTS headers into payloads or an AudioSpecificConfig.
 * NextStartCode is the scanning primitive; ForEachNal drives it, and most NAL-level functions are
 * callbacks on that walk. The SPS parsers first make a tracked, emulation-free copy with CopyRbsp,
 * read it with PlainBitReader and ReadExpGolomb, and free it before they derive the cropped size.
 * Several writers answer a size when out is null and -1 when the output is too small.
 */
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstring>

namespace {

// Reads bits from bytes without emulation prevention, never at or beyond its
// length; a read that would sets the error flag and answers 0.
struct PlainBitReader
{
    const uint8_t* data;
    uint32_t bitLength;
    // Bit index, most significant bit of each byte first. Besides the member functions,
    // CopyProgramConfigElement and ParseH265Sps move it directly.
    uint32_t pos;
    // Sticky: once set, Bit, Bits, Skip and Ue answer 0 and leave pos alone, so a parser can read
    // a whole structure and test the flag once at the end.
    bool error;

    PlainBitReader(const uint8_t* d, uint32_t bytes) : data(d), bitLength(bytes * 8u), pos(0), error(false)
    {
        // bytes * 8 wraps for inputs of 512 MiB or more, so the bit length is clamped to the
        // largest multiple of 8 that a uint32_t holds.
        if (bytes > UINT32_MAX / 8u)
            bitLength = UINT32_MAX & ~7u;
    }

    uint32_t Bit()
    {
        if (error || pos >= bitLength) {
            error = true;
            return 0;
        }
        // Bit pos lives in byte pos / 8 at shift 7 - pos % 8; for example, pos 10 reads bit 5 of
        // data[1], counting from the least significant bit.
        uint32_t b = (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
        ++pos;
        return b;
    }
    uint32_t Bits(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i)
            v = (v << 1) | Bit();
        // Bits are shifted in most significant first, so reading 1, 0, 1 gives 5; if any bit ran
        // past the end, the whole value is 0 rather than the bits read so far.
        return error ? 0 : v;
    }
    void Skip(uint32_t n)
    {
        // Written as n > bitLength - pos so that pos + n cannot wrap; a failed skip leaves pos
        // where it was.
        if (error || n > bitLength - pos) {
            error = true;
            return;
        }
        pos += n;
    }
    uint32_t Ue()
    {
        if (error)
            return 0;
        // ReadExpGolomb marks failure with 0xFFFFFFFF, which no valid code reaches: 31 leading
        // zeros give at most 2^32 - 2.
        uint32_t v = ReadExpGolomb(data, &pos, bitLength);
        if (v == 0xFFFFFFFFu) {
            error = true;
            return 0;
        }
        return v;
    }
    int32_t Se()
    {
        // Maps the code number to a signed value as H.264 se(v) does: 0, 1, 2, 3, 4 become 0, 1,
        // -1, 2, -2. A failed Ue gives 0.
        uint32_t k = Ue();
        if (k & 1u)
            return static_cast<int32_t>((k >> 1) + 1);
        return -static_cast<int32_t>(k >> 1);
    }
};

inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Accepts nal_unit_type 1 to 6 and 9 to 11, so SPS (7), PPS (8) and types 12 and above are left
// out.
inline bool IsH264PictureNal(uint8_t type)
{
    return (type >= 1 && type <= 6) || (type >= 9 && type <= 11);
}

// Sampling rates by ADTS sampling_frequency_index. Indices 12 to 15 map to 0, so a frame using 12,
// 13 or 14 gets sampleRate and bitRate 0 (ParseAdtsHeader refuses 15).
const uint32_t kAdtsSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  0,     0,     0,     0};

// Walks the NAL units of [data, data + length); for each calls
// visit(nal, nalEnd, startCodeOffset) until it answers false.
template <typename Visit>
void ForEachNal(const uint8_t* data, uint32_t length, Visit visit)
{
    if (data == nullptr || length == 0)
        return;
    const uint8_t* end = data + length;
    const uint8_t* codeStart = nullptr;
    // Bytes ahead of the first start code are never visited; without any start code, nal equals
    // end and the callback does not run.
    const uint8_t* nal = NextStartCode(data, end, &codeStart);
    while (nal < end) {
        const uint8_t* nextCode = nullptr;
        // nextCode is where the following start code begins, its optional leading zero included,
        // or end for the last unit, which makes it this unit's end. The offset runs from data to
        // the start code in front of nal.
        const uint8_t* next = NextStartCode(nal, end, &nextCode);
        if (!visit(nal, nextCode, static_cast<int32_t>(codeStart - data)))
            return;
        codeStart = nextCode;
        nal = next;
    }
}

// Copies the NAL units of [data, data + length) that keep(nal, nalEnd) takes
// into out, each behind its 4-byte big-endian length; the bytes written, or
// -1 when out is too small.
template <typename Keep>
int32_t CopyLengthPrefixed(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize, Keep keep)
{
    uint32_t written = 0;
    bool overflow = false;
    ForEachNal(data, length, [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t) {
        if (!keep(nal, nalEnd))
            return true;
        uint32_t len = static_cast<uint32_t>(nalEnd - nal);
        // written never exceeds outSize, so both subtractions stay non-negative. With outSize 10,
        // written 0 and a 7-byte unit, 10 - 0 - 4 = 6 < 7 and the walk stops.
        if (outSize - written < 4 || outSize - written - 4 < len) {
            overflow = true;
            return false;
        }
        PutBe32(out + written, len);
        std::memcpy(out + written + 4, nal, len);
        written += 4 + len;
        return true;
    });
    // On overflow, the units copied before the failing one remain in out.
    return overflow ? -1 : static_cast<int32_t>(written);
}

} // namespace

const uint8_t* NextStartCode(const uint8_t* data, const uint8_t* end, const uint8_t** previousEnd)
{
    const uint8_t* p = data;
    // Needs at least three bytes left. When p[2] is above 1, no start code can begin at p, p + 1
    // or p + 2, since each would need that byte to be 0 or 1, so the scan jumps three bytes.
    while (p != nullptr && end - p >= 3) {
        if (p[2] > 1) {
            p += 3;
        } else if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            // One zero before 00 00 01 counts as part of a 4-byte code, and p > data keeps that
            // look-back inside the range; previousEnd then marks where the preceding unit ends.
            const uint8_t* start = (p > data && p[-1] == 0) ? p - 1 : p;
            if (previousEnd)
                *previousEnd = start;
            return p + 3;
        } else {
            ++p;
        }
    }
    // With no start code, both the return value and *previousEnd are end.
    if (previousEnd)
        *previousEnd = end;
    return end;
}

// Measures a unit from its first byte to the next start code (leading zero included) or to end.
uint32_t NalLength(const uint8_t* nal, const uint8_t* end)
{
    const uint8_t* codeStart = end;
    NextStartCode(nal, end, &codeStart);
    return static_cast<uint32_t>(codeStart - nal);
}

int32_t FindStartCode(const uint8_t* data, uint32_t length)
{
    int32_t found = -1;
    ForEachNal(data, length, [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t offset) {
        // Masking with 0x1b drops nal_ref_idc, the forbidden bit and bit 2 of the type, so only
        // nal_unit_type 1 (non-IDR slice) and 5 (IDR slice) match. The answer is the offset of
        // that unit's start code, or -1.
        if (nal < nalEnd && (nal[0] & 0x1b) == 1) {
            found = offset;
            return false;
        }
        return true;
    });
    return found;
}

int32_t FirstStartCodeOffset(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return -1;
    const uint8_t* end = data + length;
    const uint8_t* codeStart = end;
    // A start code in the last three bytes also makes NextStartCode return end, so codeStart is
    // what tells a found code from none.
    if (NextStartCode(data, end, &codeStart) == end && codeStart == end)
        return -1;
    return static_cast<int32_t>(codeStart - data);
}

int32_t H264FirstPictureNalOffset(const uint8_t* data, uint32_t length)
{
    int32_t found = -1;
    ForEachNal(data, length, [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t offset) {
        // The answer is the offset of the start code in front of the first unit that
        // IsH264PictureNal accepts, or -1.
        if (nal < nalEnd && IsH264PictureNal(nal[0] & 0x1f)) {
            found = offset;
            return false;
        }
        return true;
    });
    return found;
}

int32_t H264ParamSetsLength(const uint8_t* data, uint32_t length)
{
    int32_t found = -1;
    bool spsSeen = false;
    bool ppsSeen = false;
    ForEachNal(data, length, [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t offset) {
        if (nal >= nalEnd)
            return true;
        uint8_t type = nal[0] & 0x1f;
        // Counts as parameter-set data: SPS (7), PPS (8), subset SPS (15), access unit delimiter
        // (9) and SPS extension (13) through the 0x1b mask, and SEI (6) only until a PPS has been
        // seen.
        bool parameterSet = type == 7 || type == 8 || type == 15 || (type & 0x1b) == 9 ||
                            (type == 6 && !ppsSeen);
        // Units before the first SPS never end the run. For AUD, SPS, PPS, IDR slice the result is
        // the IDR's start-code offset; it is -1 when there is no SPS or no other unit follows it.
        if (spsSeen && !parameterSet) {
            found = offset;
            return false;
        }
        if (type == 7)
            spsSeen = true;
        if (type == 8)
            ppsSeen = true;
        return true;
    });
    return found;
}

int32_t CollectNalUnits(uint8_t type, const uint8_t* data, const uint8_t* end, uint8_t** out,
                        uint8_t* outEnd)
{
    if (data == nullptr || end <= data || out == nullptr || *out == nullptr)
        return 0;
    int32_t count = 0;
    bool overflow = false;
    ForEachNal(data, static_cast<uint32_t>(end - data), [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t) {
        if (nal >= nalEnd || (nal[0] & 0x1f) != type)
            return true;
        uint32_t len = static_cast<uint32_t>(nalEnd - nal);
        // Each entry is a 16-bit length plus the unit, so units over 65535 bytes cannot be stored.
        // With too little room the walk stops; earlier entries stay written and *out stays past
        // them.
        if (len > 0xFFFF || outEnd < *out || static_cast<size_t>(outEnd - *out) < len + 2u) {
            overflow = true;
            return false;
        }
        (*out)[0] = static_cast<uint8_t>(len >> 8);
        (*out)[1] = static_cast<uint8_t>(len);
        std::memcpy(*out + 2, nal, len);
        *out += len + 2;
        ++count;
        return true;
    });
    return overflow ? -1 : count;
}

int32_t BuildAvcC(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize)
{
    if (out == nullptr || outSize < 6 || data == nullptr)
        return -1;
    const uint8_t* end = data + length;
    uint8_t* outEnd = out + outSize;
    // Entries start at byte 6. The six header bytes are filled last because three of them come
    // from the first SPS stored at out + 8.
    uint8_t* p = out + 6;
    int32_t spsCount = CollectNalUnits(7, data, end, &p, outEnd);
    // numOfSequenceParameterSets has 5 bits in avcC, hence at most 31; zero SPS or an overflow
    // (-1) also fails.
    if (spsCount <= 0 || spsCount > 31)
        return -1;
    uint32_t firstSpsLength = (static_cast<uint32_t>(out[6]) << 8) | out[7];
    // The first SPS needs its NAL header plus the profile, compatibility and level bytes (out[8]
    // to out[11]); p < outEnd leaves room for the PPS count byte.
    if (firstSpsLength < 4 || p >= outEnd)
        return -1;
    uint8_t* countByte = p++;
    int32_t ppsCount = CollectNalUnits(8, data, end, &p, outEnd);
    if (ppsCount <= 0 || ppsCount > 255)
        return -1;
    // The header is version 1, then profile_idc, the constraint flags and level_idc of the first
    // SPS, then 0xFF, whose low two bits give lengthSizeMinusOne 3 for 4-byte lengths, then 0xE0
    // with the 5-bit SPS count.
    out[0] = 1;
    out[1] = out[9];
    out[2] = out[10];
    out[3] = out[11];
    out[4] = 0xFF;
    out[5] = static_cast<uint8_t>(0xE0 | spsCount);
    *countByte = static_cast<uint8_t>(ppsCount);
    // Total record size: one 10-byte SPS and one 4-byte PPS give 6 + 12 + 1 + 6 = 25.
    return static_cast<int32_t>(p - out);
}

int32_t AnnexBToAvcc(uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize)
{
    if (data == nullptr || length == 0)
        return 0;
    // In place, each start code must be exactly 4 bytes so that its big-endian length can
    // overwrite it. A 3-byte code returns -1 with the earlier units already rewritten; on success
    // the size is unchanged. Every NAL type is kept on this path.
    if (out == data) {
        bool bad = false;
        ForEachNal(data, length, [&](const uint8_t* nal, const uint8_t* nalEnd, int32_t offset) {
            if (nal - (data + offset) != 4) {
                bad = true;
                return false;
            }
            PutBe32(data + offset, static_cast<uint32_t>(nalEnd - nal));
            return true;
        });
        return bad ? -1 : static_cast<int32_t>(length);
    }
    if (out == nullptr)
        return -1;
    // Copying into a separate buffer keeps only the types IsH264PictureNal accepts, so SPS and PPS
    // are dropped.
    return CopyLengthPrefixed(data, length, out, outSize, [](const uint8_t* nal, const uint8_t* nalEnd) {
        return nal < nalEnd && IsH264PictureNal(nal[0] & 0x1f);
    });
}

int32_t H265AnnexBToLengthPrefixed(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize)
{
    if (data == nullptr || length == 0)
        return 0;
    if (out == nullptr)
        return -1;
    return CopyLengthPrefixed(data, length, out, outSize, [](const uint8_t* nal, const uint8_t* nalEnd) {
        // Empty units, as from two adjacent start codes, are kept and written with length 0.
        if (nal == nalEnd)
            return true;
        // The H.265 nal_unit_type sits in bits 1 to 6 of the first header byte; 32, 33 and 34 are
        // VPS, SPS and PPS.
        uint8_t type = (nal[0] >> 1) & 0x3f;
        return type < 32 || type > 34; // parameter sets stay out
    });
}

uint32_t RemoveEmulationPrevention(uint8_t* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return 0;
    uint32_t w = 0;
    uint32_t zeros = 0;
    // w never passes r, so each byte is read before its slot can be written. A 03 after two or
    // more zeros is dropped and the zero count restarts, so 00 00 03 01 becomes 00 00 01 and the
    // result is 3.
    for (uint32_t r = 0; r < length; ++r) {
        uint8_t b = buffer[r];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        buffer[w++] = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    return w;
}

int32_t MakeTimestampSei(uint64_t timestampUs, uint8_t* out, uint32_t room)
{
    // A null out or zero room is a size query that answers kTimestampSeiMaxSize; any other room
    // below that is refused before anything is written.
    if (out == nullptr || room == 0)
        return kTimestampSeiMaxSize;
    if (room < static_cast<uint32_t>(kTimestampSeiMaxSize))
        return -1;
    static const uint8_t kUuid[16] = {0x64, 0x54, 0x24, 0x48, 0xC1, 0x42, 0x47, 0x92,
                                      0xAD, 0x2D, 0x6F, 0x1C, 0xC3, 0x73, 0xDB, 0x6A};
    uint8_t raw[27];
    // SEI NAL header with nal_ref_idc 0, then payloadType 5 (user_data_unregistered) and
    // payloadSize 24: the 16-byte UUID plus the 8-byte timestamp.
    raw[0] = 0x06;
    raw[1] = 0x05;
    raw[2] = 0x18;
    std::memcpy(raw + 3, kUuid, sizeof(kUuid));
    // The timestamp in microseconds is stored big-endian as two 32-bit halves at bytes 19 to 26.
    PutBe32(raw + 19, static_cast<uint32_t>(timestampUs >> 32));
    PutBe32(raw + 23, static_cast<uint32_t>(timestampUs));
    uint32_t n = 0;
    // A 4-byte start code goes first, so the result can be placed directly into an Annex B stream.
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 1;
    uint32_t zeros = 0;
    for (uint8_t b : raw) {
        // Inserts an emulation prevention byte before any byte up to 3 that follows two zeros; a
        // run of eight zeros after a nonzero byte is written as 00 00 03 00 00 03 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            out[n++] = 3;
            zeros = 0;
        }
        out[n++] = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    // rbsp_trailing_bits: the stop bit 1 followed by alignment zeros.
    out[n++] = 0x80;
    return static_cast<int32_t>(n);
}

uint32_t ReadExpGolomb(const uint8_t* data, uint32_t* bitPosition, uint32_t bitLength)
{
    uint32_t pos = *bitPosition;
    uint32_t zeros = 0;
    // Counts leading zeros. A 32nd zero fails because the value would not fit in 32 bits, and
    // every failure leaves *bitPosition at bitLength.
    for (;;) {
        if (pos >= bitLength) {
            *bitPosition = bitLength;
            return 0xFFFFFFFFu;
        }
        uint32_t bit = (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
        ++pos;
        if (bit)
            break;
        if (++zeros > 31) {
            *bitPosition = bitLength;
            return 0xFFFFFFFFu;
        }
    }
    // The suffix has as many bits as there were zeros, and it must fit before bitLength.
    if (zeros > bitLength - pos) {
        *bitPosition = bitLength;
        return 0xFFFFFFFFu;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < zeros; ++i, ++pos)
        value = (value << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
    *bitPosition = pos;
    // The code number is 2^zeros - 1 plus the suffix. Bits 00111 give zeros 2 and suffix 3, so 3 +
    // 3 = 6; a lone 1 gives 0.
    return static_cast<uint32_t>((1ull << zeros) - 1u) + value;
}

uint32_t BitCopy(const uint8_t* data, uint32_t* readPosition, uint8_t* out, uint32_t* writePosition,
                 uint32_t count)
{
    uint32_t value = 0;
    uint32_t r = *readPosition;
    uint32_t w = *writePosition;
    // Copies count bits most significant first, setting or clearing each target bit, so out needs
    // no prior clearing; no bounds are checked here. The return keeps the last 32 bits copied.
    for (uint32_t i = 0; i < count; ++i, ++r, ++w) {
        uint32_t bit = (data[r >> 3] >> (7 - (r & 7))) & 1u;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (w & 7));
        if (bit)
            out[w >> 3] |= mask;
        else
            out[w >> 3] &= static_cast<uint8_t>(~mask);
        value = (value << 1) | bit;
    }
    *readPosition = r;
    *writePosition = w;
    return value;
}

const uint8_t* ParseAdtsHeader(const uint8_t* data, uint32_t length, SAdtsHeader* out)
{
    // Needs at least 7 bytes and the 12-bit syncword: 0xFF and a second byte whose high nibble is
    // all ones.
    if (data == nullptr || length <= 6 || data[0] != 0xFF || data[1] < 0xF0)
        return nullptr;
    SAdtsHeader h;
    h.protectionAbsent = data[1] & 1u;
    // The ADTS profile is audioObjectType minus 1, so profile 1 gives object type 2. The private
    // bit between the frequency index and the channel configuration is skipped.
    h.objectType = (data[2] >> 6) + 1u;
    h.samplingFrequencyIndex = (data[2] >> 2) & 0x0F;
    h.channelConfiguration = ((data[2] & 1u) << 2) | (data[3] >> 6);
    // frame_length is 13 bits across bytes 3 to 5 and counts the header;
    // number_of_raw_data_blocks_in_frame sits in the low two bits of byte 6.
    h.frameLength = ((data[3] & 3u) << 11) | (static_cast<uint32_t>(data[4]) << 3) | (data[5] >> 5);
    h.rawDataBlocks = (data[6] & 3u) + 1u;
    if (h.samplingFrequencyIndex == 15 || h.frameLength <= 6)
        return nullptr;
    // A 2-byte CRC follows the 7 fixed bytes unless protection_absent is 1.
    uint32_t headerSize = h.protectionAbsent ? 7u : 9u;
    if (length < headerSize)
        return nullptr;
    h.samplesPerFrame = h.rawDataBlocks * 1024u;
    h.sampleRate = kAdtsSampleRates[h.samplingFrequencyIndex];
    // Bits per second from the frame's bytes over its duration: frameLength 372 at 44100 Hz with
    // one block gives 372 * 44100 * 8 / 1024 = 128165.
    h.bitRate = static_cast<uint32_t>(static_cast<uint64_t>(h.frameLength) * h.sampleRate * 8u /
                                      h.samplesPerFrame);
    if (out)
        *out = h;
    return data + headerSize;
}

namespace {

// Checks an ADTS frame for the payload and config helpers; answers the
// payload or null.
const uint8_t* AdtsFramePayload(const uint8_t* data, uint32_t length, const uint8_t* out, SAdtsHeader* h)
{
    // The output may not be the input buffer, since both callers read the payload while filling
    // out.
    if (data == nullptr || out == data)
        return nullptr;
    const uint8_t* payload = ParseAdtsHeader(data, length, h);
    if (payload == nullptr)
        return nullptr;
    // A frame with a CRC and two or more raw data blocks is refused.
    if (!h->protectionAbsent && h->rawDataBlocks >= 2)
        return nullptr;
    return payload;
}

// Copies the program configuration element that follows its 3-bit id from the
// reader to the writer position (out may be null: only counts). Answers false
// when the element runs past the payload.
bool CopyProgramConfigElement(PlainBitReader& r, uint8_t* out, uint32_t* w)
{
    // Checks the bound against the reader only. It then either copies with BitCopy, which moves
    // both positions, or reads and just advances *w, so a counting pass and a writing pass step
    // through the same fields.
    auto copy = [&](uint32_t n) -> uint32_t {
        if (r.error || n > r.bitLength - r.pos) {
            r.error = true;
            return 0;
        }
        uint32_t v = 0;
        if (out)
            v = BitCopy(r.data, &r.pos, out, w, n);
        else {
            v = r.Bits(n);
            *w += n;
        }
        return v;
    };
    // Field widths follow the program_config_element syntax: 4-bit element counts for front, side,
    // back and coupling channels, 2 bits for LFE and 3 for associated data.
    copy(4); // element_instance_tag
    copy(2); // object_type
    copy(4); // sampling_frequency_index
    uint32_t front = copy(4);
    uint32_t side = copy(4);
    uint32_t back = copy(4);
    uint32_t lfe = copy(2);
    uint32_t assoc = copy(3);
    uint32_t cc = copy(4);
    if (copy(1))
        copy(4); // mono mixdown element
    if (copy(1))
        copy(4); // stereo mixdown element
    if (copy(1))
        copy(3); // matrix mixdown index and pseudo surround
    // Front, side and back entries carry an is_cpe bit plus a 4-bit tag; LFE and data entries
    // carry a tag only; coupling entries carry a selection bit plus a tag.
    for (uint32_t i = 0; i < front + side + back; ++i)
        copy(5);
    for (uint32_t i = 0; i < lfe + assoc; ++i)
        copy(4);
    for (uint32_t i = 0; i < cc; ++i)
        copy(5);
    if (r.error)
        return false;
    // Reader and writer align to a byte separately before comment_field_bytes. The skipped writer
    // bits keep what memset left, so they are 0 in the written config.
    r.pos = (r.pos + 7u) & ~7u;
    if (r.pos > r.bitLength)
        return false;
    *w = (*w + 7u) & ~7u;
    // The comment is a byte count followed by that many bytes, at most 255.
    uint32_t comment = copy(8);
    for (uint32_t i = 0; i < comment; ++i)
        copy(8);
    return !r.error;
}

} // namespace

int32_t AdtsPayload(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize)
{
    SAdtsHeader h;
    const uint8_t* payload = AdtsFramePayload(data, length, out, &h);
    if (payload == nullptr)
        return -1;
    // The payload runs to the end of the supplied buffer, not to frameLength; with out null this
    // is a size query.
    uint32_t size = length - static_cast<uint32_t>(payload - data);
    if (out == nullptr)
        return static_cast<int32_t>(size);
    if (outSize < size)
        return -1;
    std::memcpy(out, payload, size);
    return static_cast<int32_t>(size);
}

int32_t AdtsToAudioSpecificConfig(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize)
{
    SAdtsHeader h;
    const uint8_t* payload = AdtsFramePayload(data, length, out, &h);
    if (payload == nullptr)
        return -1;
    uint32_t payloadSize = length - static_cast<uint32_t>(payload - data);
    // Two bytes hold audioObjectType (5 bits), the frequency index (4) and the channel
    // configuration (4); the last 3 GASpecificConfig bits are left 0.
    uint32_t bits = 16;
    if (h.channelConfiguration == 0) {
        PlainBitReader r(payload, payloadSize);
        // With channel configuration 0, the payload must open with a program config element
        // (id_syn_ele 5), which is appended after the 16 bits; this first pass only counts its
        // bits.
        if (r.Bits(3) != 5 || r.error)
            return -1;
        if (!CopyProgramConfigElement(r, nullptr, &bits))
            return -1;
    }
    // The count ends byte-aligned after the comment bytes, so bits / 8 is exact; for example, 16
    // bits without a PCE give 2.
    int32_t size = static_cast<int32_t>(bits / 8u);
    if (out == nullptr)
        return size;
    if (outSize < static_cast<uint32_t>(size))
        return -1;
    std::memset(out, 0, static_cast<size_t>(size));
    // AAC LC at index 4 with channel configuration 2 writes (2 << 3) | 2 = 0x12 and 2 << 3 = 0x10.
    out[0] = static_cast<uint8_t>((h.objectType << 3) | (h.samplingFrequencyIndex >> 1));
    out[1] = static_cast<uint8_t>(((h.samplingFrequencyIndex & 1u) << 7) | (h.channelConfiguration << 3));
    if (h.channelConfiguration == 0) {
        PlainBitReader r(payload, payloadSize);
        r.Bits(3);
        uint32_t w = 16;
        // The writing pass reads the same bits that the counting pass already accepted and starts
        // w at 16 as that pass did, so the alignment matches; hence its result is not tested.
        CopyProgramConfigElement(r, out, &w);
    }
    return size;
}

namespace {

void SkipScalingList(PlainBitReader& r, uint32_t size)
{
    // Follows the H.264 scaling_list syntax: a delta is read only while next is nonzero, so once a
    // delta brings next to 0 the remaining entries read nothing. From last 8, a delta of -8 gives
    // 0.
    int32_t last = 8;
    int32_t next = 8;
    for (uint32_t j = 0; j < size && !r.error; ++j) {
        if (next != 0) {
            int32_t delta = r.Se();
            if (delta < -128 || delta > 127) {
                r.error = true;
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = (next == 0) ? last : next;
    }
}

// Crop or conformance-window units from chroma_format_idc (H.264 Table 6-1,
// H.265 Table 6-1): monochrome and separate colour planes count in samples.
void ChromaSubsampling(uint32_t chromaFormat, bool separatePlanes, uint32_t* subWidth, uint32_t* subHeight)
{
    *subWidth = 1;
    *subHeight = 1;
    // Callers also pass true for chroma_format_idc 0, so monochrome and separate planes use 1 by
    // 1; 4:4:4 also stays 1 by 1.
    if (separatePlanes)
        return;
    if (chromaFormat == 1) {
        *subWidth = 2;
        *subHeight = 2;
    } else if (chromaFormat == 2) {
        *subWidth = 2;
    }
}

// A tracked copy of a parameter set's payload with the emulation prevention
// bytes removed (its size in *rbspSize); null without memory.
uint8_t* CopyRbsp(const uint8_t* payload, uint32_t size, uint32_t* rbspSize)
{
    // The caller frees the copy with TrackedDeleteArray; the RBSP is never longer than size.
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, payload, size);
    *rbspSize = RemoveEmulationPrevention(copy, size);
    return copy;
}

} // namespace

int32_t ParseAvcConfigSps(uint32_t* width, uint32_t* height, float* frameRate, const uint8_t* avcC,
                          uint32_t length)
{
    if (width == nullptr || height == nullptr || frameRate == nullptr || avcC == nullptr || length <= 9)
        return -1;
    // Only the first SPS of the record is parsed: byte 5 holds the 5-bit SPS count, bytes 6 and 7
    // its length, and byte 8 its NAL header, which must have type 7.
    uint32_t spsLength = (static_cast<uint32_t>(avcC[6]) << 8) | avcC[7];
    // length > 9 keeps length - 8 from wrapping, and the bound keeps the whole SPS inside the
    // record.
    if ((avcC[5] & 0x1f) == 0 || (avcC[8] & 0x1f) != 7 || spsLength < 2 || spsLength > length - 8)
        return -1;
    uint32_t size = 0;
    // Skipping the NAL header byte makes the reader start at profile_idc.
    uint8_t* copy = CopyRbsp(avcC + 9, spsLength - 1, &size);
    if (copy == nullptr)
        return -1;

    PlainBitReader r(copy, size);
    uint32_t profile = r.Bits(8);
    r.Skip(16); // constraint flags, level
    r.Ue();     // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    // These profile_idc values carry chroma_format_idc, bit depths and scaling matrices; other
    // profiles imply 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chromaFormat = r.Ue();
        if (chromaFormat > 3)
            r.error = true;
        if (chromaFormat == 3)
            separatePlanes = r.Bit() != 0;
        r.Ue(); // bit_depth_luma_minus8
        r.Ue(); // bit_depth_chroma_minus8
        r.Bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.Bit()) { // seq_scaling_matrix_present_flag
            // Six 4x4 lists of 16 entries, then two 8x8 lists (six for 4:4:4) of 64 entries each.
            uint32_t lists = (chromaFormat != 3) ? 8 : 12;
            for (uint32_t i = 0; i < lists && !r.error; ++i)
                if (r.Bit())
                    SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.Ue(); // log2_max_frame_num_minus4
    // Type 0 carries log2_max_pic_order_cnt_lsb_minus4; type 1 carries a flag, two signed offsets
    // and a cycle of up to 255 offsets; type 2 carries nothing more; higher types are invalid.
    uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bit();
        r.Se();
        r.Se();
        uint32_t cycle = r.Ue();
        if (cycle > 255)
            r.error = true;
        for (uint32_t i = 0; i < cycle && !r.error; ++i)
            r.Se();
    } else if (pocType != 2) {
        r.error = true;
    }
    r.Ue();  // max_num_ref_frames
    r.Bit(); // gaps_in_frame_num_value_allowed_flag
    // Ue yields minus-1 values; a failed read gives 1 here, but the error flag already rejects the
    // result.
    uint32_t widthMbs = r.Ue() + 1u;
    uint32_t heightMapUnits = r.Ue() + 1u;
    // frame_mbs_only_flag 0 means heightMapUnits counts field map units, which doubles the height
    // below.
    uint32_t frameMbsOnly = r.Bit();
    if (!frameMbsOnly)
        r.Bit(); // mb_adaptive_frame_field_flag
    r.Bit();     // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bit()) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    float fps = 30.0f;
    // The VUI is read only as far as timing_info. A read error inside it also fails the parse,
    // because ok includes every VUI read.
    if (!r.error && r.Bit()) { // vui_parameters_present_flag
        // aspect_ratio_idc 255 (Extended_SAR) is followed by 16-bit sar_width and sar_height.
        if (r.Bit() && r.Bits(8) == 255) // aspect ratio, extended SAR
            r.Skip(32);
        if (r.Bit())
            r.Bit(); // overscan_appropriate_flag
        if (r.Bit()) { // video_signal_type_present_flag
            // video_format and video_full_range_flag, then 24 bits of colour description when
            // present.
            r.Skip(4);
            if (r.Bit())
                r.Skip(24);
        }
        // chroma_loc_info_present_flag with its two ue values.
        if (r.Bit()) {
            r.Ue();
            r.Ue();
        }
        if (r.Bit()) { // timing_info_present_flag
            uint32_t unitsInTick = r.Bits(32);
            uint32_t timeScale = r.Bits(32);
            // The frame rate is time_scale / (2 * num_units_in_tick): 60000 and 1001 give about
            // 29.97. Without timing info it stays 30.
            if (!r.error && unitsInTick != 0)
                fps = static_cast<float>(static_cast<double>(timeScale) / (2.0 * unitsInTick));
        }
    }
    bool ok = !r.error;
    TrackedDeleteArray(copy, TAVO_HERE);
    if (!ok || widthMbs == 0 || heightMapUnits == 0 || widthMbs > 0x10000 || heightMapUnits > 0x10000)
        return -1;

    uint32_t subWidth, subHeight;
    ChromaSubsampling(chromaFormat, separatePlanes || chromaFormat == 0, &subWidth, &subHeight);
    uint64_t cropUnitX = subWidth;
    // Worked example: 4:2:0 1080p has widthMbs 120, heightMapUnits 68 and frame_mbs_only 1, so
    // 1920 x 1088; a bottom crop of 4 times unit 2 gives 1080.
    uint64_t cropUnitY = static_cast<uint64_t>(subHeight) * (2u - frameMbsOnly);
    uint64_t fullWidth = static_cast<uint64_t>(widthMbs) * 16u;
    uint64_t fullHeight = static_cast<uint64_t>(heightMapUnits) * (2u - frameMbsOnly) * 16u;
    uint64_t cropX = cropUnitX * (static_cast<uint64_t>(cropLeft) + cropRight);
    uint64_t cropY = cropUnitY * (static_cast<uint64_t>(cropTop) + cropBottom);
    // A crop as large as the picture is refused rather than letting the unsigned result wrap.
    if (cropX >= fullWidth || cropY >= fullHeight)
        return -1;
    *width = static_cast<uint32_t>(fullWidth - cropX);
    *height = static_cast<uint32_t>(fullHeight - cropY);
    *frameRate = fps;
    return 0;
}

bool SkipH265ProfileTierLevel(const uint8_t* data, uint32_t maxSubLayersMinus1, uint32_t* bitPosition,
                              uint32_t bitLength)
{
    // max_sub_layers_minus1 is a 3-bit field, so anything above 7 is refused.
    if (maxSubLayersMinus1 > 7)
        return false;
    uint32_t pos = *bitPosition;
    // Tests pos <= bitLength first so that bitLength - pos cannot wrap.
    auto fits = [&](uint32_t n) { return pos <= bitLength && n <= bitLength - pos; };
    // Profile space, tier, profile, compatibility and constraint bits make 88, and level_idc adds
    // 8. This check also asks for 16 more bits, whatever the sub-layer count.
    if (!fits(88 + 8 + 16))
        return false;
    pos += 88 + 8; // general profile (88 bits) and level
    uint32_t profilePresent = 0, levelPresent = 0;
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (!fits(2))
            return false;
        profilePresent |= ((data[pos >> 3] >> (7 - (pos & 7))) & 1u) << i;
        ++pos;
        levelPresent |= ((data[pos >> 3] >> (7 - (pos & 7))) & 1u) << i;
        ++pos;
    }
    uint32_t extra = 0;
    // With sub-layers, 2-bit padding fills the flag pairs up to eight, so flags and padding take
    // 16 bits. For 2 sub-layers, one with both flags set, that is 4 + 12 + 88 + 8 = 112 bits after
    // the general part.
    if (maxSubLayersMinus1 > 0)
        extra += 2u * (8u - maxSubLayersMinus1);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent & (1u << i))
            extra += 88;
        if (levelPresent & (1u << i))
            extra += 8;
    }
    if (!fits(extra))
        return false;
    *bitPosition = pos + extra;
    return true;
}

int32_t ParseH265Sps(uint32_t* width, uint32_t* height, float* frameRate, const uint8_t* arrays,
                     uint32_t length)
{
    if (width == nullptr || height == nullptr || frameRate == nullptr || arrays == nullptr)
        return -1;
    *frameRate = 30.0f;
    const uint8_t* sps = nullptr;
    uint32_t spsLength = 0;
    uint32_t pos = 0;
    // Each array is a type byte (low 6 bits), a 16-bit count, and count entries of a 16-bit length
    // plus a NAL unit. Whole arrays are walked until one holds an SPS (type 33), and its first
    // unit is used.
    while (sps == nullptr) {
        // pos > length is tested first so that length - pos cannot wrap; running out of arrays
        // without an SPS answers -1.
        if (pos > length || length - pos < 3)
            return -1;
        uint8_t type = arrays[pos] & 0x3f;
        uint32_t count = (static_cast<uint32_t>(arrays[pos + 1]) << 8) | arrays[pos + 2];
        pos += 3;
        for (uint32_t i = 0; i < count; ++i) {
            if (length - pos < 2)
                return -1;
            uint32_t nalLength = (static_cast<uint32_t>(arrays[pos]) << 8) | arrays[pos + 1];
            pos += 2;
            if (length - pos < nalLength)
                return -1;
            if (type == 33 && sps == nullptr) {
                sps = arrays + pos;
                spsLength = nalLength;
            }
            pos += nalLength;
        }
    }
    if (spsLength <= 2)
        return -1;
    uint32_t size = 0;
    // Skips the 2-byte H.265 NAL header.
    uint8_t* copy = CopyRbsp(sps + 2, spsLength - 2, &size);
    if (copy == nullptr)
        return -1;

    PlainBitReader r(copy, size);
    // sps_video_parameter_set_id (4 bits), max_sub_layers_minus1 (3) and the temporal id nesting
    // flag come before profile_tier_level, which the helper skips at the same position.
    r.Skip(4); // sps_video_parameter_set_id
    uint32_t maxSubLayersMinus1 = r.Bits(3);
    r.Bit();
    if (!r.error && !SkipH265ProfileTierLevel(copy, maxSubLayersMinus1, &r.pos, r.bitLength))
        r.error = true;
    r.Ue(); // sps_seq_parameter_set_id
    uint32_t chromaFormat = r.Ue();
    bool separatePlanes = false;
    if (chromaFormat > 3)
        r.error = true;
    if (chromaFormat == 3)
        separatePlanes = r.Bit() != 0;
    // These sizes are already in luma samples, unlike the macroblock counts of H.264.
    uint32_t picWidth = r.Ue();
    uint32_t picHeight = r.Ue();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.Bit()) {
        left = r.Ue();
        right = r.Ue();
        top = r.Ue();
        bottom = r.Ue();
    }
    bool ok = !r.error;
    TrackedDeleteArray(copy, TAVO_HERE);
    if (!ok)
        return -1;
    uint32_t subWidth, subHeight;
    ChromaSubsampling(chromaFormat, separatePlanes || chromaFormat == 0, &subWidth, &subHeight);
    uint64_t cropX = static_cast<uint64_t>(subWidth) * (static_cast<uint64_t>(left) + right);
    uint64_t cropY = static_cast<uint64_t>(subHeight) * (static_cast<uint64_t>(top) + bottom);
    // Conformance window offsets count in chroma units: 4:2:0 with height 1088 and a bottom offset
    // of 4 gives 1088 - 8 = 1080. A window as large as the picture is refused.
    if (cropX >= picWidth || cropY >= picHeight)
        return -1;
    *width = static_cast<uint32_t>(picWidth - cropX);
    *height = static_cast<uint32_t>(picHeight - cropY);
    return 0;
}

/*
 * Reads the RBSP of one H.264 or H.265 NAL unit bit by bit, most significant bit first, with
 * Exp-Golomb decoding, alongside helpers for NAL headers, length prefixes and Annex B start codes.
 * Open parses the header and puts the cursor behind it, and FindPayloadEnd then moves the end of
 * the readable bits to the stop bit. Positions are raw bit offsets into the data, so
 * emulation-prevention bytes count in them but are skipped when the cursor steps onto one. After a
 * read fails, every later read answers 0 until Open resets the reader.
 */
#include "Library/HEVC/Util/NalBitReader.h"

#include "Library/FramesBuffer/CSourcePayload.h"

void NalBitReader::Init(uint32_t selector)
{
    headerSizeSelector = selector ? 1u : 0u;
    data = nullptr;
    length = 0;
    payloadEndBits = 0;
    byteIndex = 0;
    currentByte = 0;
    bitInByte = 0;
    nal_ref_idc = 0;
    nal_unit_type = 0;
    nuh_layer_id = 0;
    nuh_temporal_id_plus1 = 0;
    error = false;
}

// Init clears everything except the selector, which is kept so that the H.264 or H.265 choice
// survives each Open.
bool NalBitReader::Open(const uint8_t* d, uint32_t len)
{
    uint32_t selector = headerSizeSelector;
    Init(selector);
    uint32_t headerSize = selector + 1u;
    // The upper bound keeps len * 8 within 32 bits. Until FindPayloadEnd runs, reading may go on
    // to the last byte.
    if (d == nullptr || len <= headerSize || len > (UINT32_MAX >> 3)) {
        error = true;
        return false;
    }
    data = d;
    length = len;
    payloadEndBits = len * 8u;
    bool ok = selector ? ParseHevcNalHeader(d, len, &nal_unit_type, &nuh_layer_id, &nuh_temporal_id_plus1)
                       : ParseAvcNalHeader(d[0], &nal_unit_type, &nal_ref_idc);
    if (!ok) {
        error = true;
        return false;
    }
    Seek(headerSize * 8u);
    return true;
}

bool NalBitReader::IsEmulationByte(uint32_t index) const
{
    // Both preceding zeros must lie behind the NAL header. With H.265, bytes 2 to 4 reading 00 00
    // 03 make byte 4 an emulation byte, but a 3 at byte 3 is never one.
    return index >= 2 && index < length && data[index] == 3 && data[index - 1] == 0 && data[index - 2] == 0 &&
           index - 2 >= headerSizeSelector + 1u;
}

void NalBitReader::Seek(uint32_t rawBitPosition)
{
    byteIndex = rawBitPosition >> 3;
    bitInByte = rawBitPosition & 7u;
    if (bitInByte == 0 && IsEmulationByte(byteIndex))
        ++byteIndex;
    currentByte = byteIndex < length ? data[byteIndex] : 0;
}

bool NalBitReader::FindPayloadEnd(bool trailingEscapes)
{
    if (data == nullptr) {
        error = true;
        return false;
    }
    uint32_t end = length;
    uint32_t headerSize = headerSizeSelector + 1u;
    if (trailingEscapes) {
        // Strips trailing 00 00 03 groups only while at least the header size plus three bytes
        // remain.
        while (end >= headerSize + 3 && data[end - 1] == 3 && data[end - 2] == 0 && data[end - 3] == 0)
            end -= 3;
    }
    if (end <= headerSize || data[end - 1] == 0) {
        error = true;
        return false;
    }
    uint8_t last = data[end - 1];
    uint32_t bit = 7;
    // The lowest set bit of the last byte is the stop bit, numbered from the top: 0x80 gives bit 0
    // and 0x01 gives bit 7. Reads stop just before that bit.
    while (!(last & 1u)) {
        last >>= 1;
        --bit;
    }
    payloadEndBits = (end - 1) * 8u + bit;
    return true;
}

uint32_t NalBitReader::GetBitPosition() const
{
    return byteIndex * 8u + bitInByte;
}

bool NalBitReader::IsAtEnd() const
{
    return error || GetBitPosition() >= payloadEndBits;
}

uint32_t NalBitReader::ReadBit()
{
    if (error)
        return 0;
    if (GetBitPosition() >= payloadEndBits || byteIndex >= length) {
        error = true;
        return 0;
    }
    uint32_t bit = (currentByte >> (7 - bitInByte)) & 1u;
    if (++bitInByte == 8) {
        bitInByte = 0;
        ++byteIndex;
        // An emulation byte is skipped on entering a new byte, so the raw position advances by one
        // extra byte.
        if (IsEmulationByte(byteIndex))
            ++byteIndex;
        currentByte = byteIndex < length ? data[byteIndex] : 0;
    }
    return bit;
}

uint32_t NalBitReader::ReadBits(uint32_t n)
{
    if (n > 32) {
        error = true;
        return 0;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = (v << 1) | ReadBit();
    return error ? 0 : v;
}

uint32_t NalBitReader::ReadUe()
{
    uint32_t zeros = 0;
    while (!error && ReadBit() == 0) {
        if (error)
            return 0;
        if (++zeros > 31) {
            error = true;
            return 0;
        }
    }
    if (error)
        return 0;
    uint32_t bits = ReadBits(zeros);
    if (error)
        return 0;
    // The value is 2^zeros - 1 plus the suffix. For example, 00101 has two zeros and suffix 1,
    // giving 3 + 1 = 4.
    return static_cast<uint32_t>((1ull << zeros) - 1u) + bits;
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. Both 0 and a failed read give 0.
int32_t NalBitReader::ReadSe()
{
    uint32_t k = ReadUe();
    if (k & 1u)
        return static_cast<int32_t>((k >> 1) + 1u);
    return -static_cast<int32_t>(k >> 1);
}

bool NalBitReader::SkipBits(int32_t n)
{
    if (error)
        return false;
    if (n >= 0) {
        while (n > 0 && !error) {
            uint32_t step = n > 32 ? 32u : static_cast<uint32_t>(n);
            ReadBits(step);
            n -= static_cast<int32_t>(step);
        }
        return !error;
    }
    // Backwards, stepping over emulation-prevention bytes.
    uint32_t headerBits = (headerSizeSelector + 1u) * 8u;
    uint32_t pos = GetBitPosition();
    // Steps back one raw bit at a time. Reaching the last bit of an emulation byte jumps 8 bits
    // further, for example from bit 40 to bit 31 when byte 4 is escaped. The header can never be
    // re-entered.
    for (int32_t i = 0; i > n; --i) {
        if (pos <= headerBits) {
            error = true;
            return false;
        }
        --pos;
        if ((pos & 7u) == 7u && IsEmulationByte(pos >> 3))
            pos -= 8;
    }
    byteIndex = pos >> 3;
    bitInByte = pos & 7u;
    currentByte = byteIndex < length ? data[byteIndex] : 0;
    return true;
}

bool ParseAvcNalHeader(uint8_t byte, uint8_t* type, uint8_t* nri)
{
    if (byte & 0x80) {
        if (type)
            *type = 0;
        if (nri)
            *nri = 0;
        return false;
    }
    if (type)
        *type = byte & 0x1f;
    if (nri)
        *nri = (byte >> 5) & 3u;
    return true;
}

bool ParseHevcNalHeader(const uint8_t* bytes, uint32_t length, uint8_t* type, uint8_t* layerId,
                        uint8_t* temporalIdPlus1)
{
    bool ok = bytes != nullptr && length >= 2 && !(bytes[0] & 0x80);
    if (type)
        *type = ok ? static_cast<uint8_t>((bytes[0] >> 1) & 0x3f) : 0;
    if (layerId)
        *layerId = ok ? static_cast<uint8_t>(((bytes[0] & 1u) << 5) | (bytes[1] >> 3)) : 0;
    if (temporalIdPlus1)
        *temporalIdPlus1 = ok ? static_cast<uint8_t>(bytes[1] & 7u) : 0;
    return ok;
}

// Reads big-endian, so 00 00 01 2C with lengthSize 4 gives 300. Sizes above 4 read only four
// bytes.
uint32_t ReadNalLength(const uint8_t* data, uint32_t lengthSize)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < lengthSize && i < 4; ++i)
        v = (v << 8) | data[i];
    return v;
}

uint32_t ReadNalLength(CSourcePayload* payload, uint32_t offset, uint32_t lengthSize)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (lengthSize > 4)
        lengthSize = 4;
    payload->CopyBytes(bytes, offset, lengthSize);
    return ReadNalLength(bytes, lengthSize);
}

uint32_t ReadNalLength(CSourcePayload* payload, uint32_t lengthSize)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (lengthSize > 4)
        lengthSize = 4;
    payload->ReadBytes(bytes, lengthSize);
    return ReadNalLength(bytes, lengthSize);
}

const uint8_t* FindStartCode(const uint8_t* begin, const uint8_t* end, const uint8_t** startOfCode)
{
    const uint8_t* p = begin;
    while (p != nullptr && end - p >= 3) {
        // A third byte above 1 rules out a start code at p, p + 1 or p + 2, so all three positions
        // are passed at once.
        if (p[2] > 1) {
            p += 3;
        } else if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            if (startOfCode)
                *startOfCode = (p > begin && p[-1] == 0) ? p - 1 : p;
            return p + 3;
        } else {
            ++p;
        }
    }
    if (startOfCode)
        *startOfCode = end;
    return end;
}

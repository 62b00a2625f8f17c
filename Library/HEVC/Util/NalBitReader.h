#pragma once
// Bit reader over the RBSP of one H.264 or H.265 NAL unit, NAL header parsing,
// NAL length prefixes and Annex B start-code search.
#include <cstdint>

class CSourcePayload;

struct NalBitReader
{
    enum : uint32_t { kAvc = 0, kHevc = 1 };

    uint32_t headerSizeSelector;   // 0: H.264 (1-byte header), 1: H.265 (2-byte header)
    const uint8_t* data;
    uint32_t length;               // bytes
    uint32_t payloadEndBits;       // position of the RBSP stop bit (raw bit position)
    uint32_t byteIndex;
    uint8_t currentByte;
    uint32_t bitInByte;            // 0 = most significant bit
    uint8_t nal_ref_idc;
    uint8_t nal_unit_type;
    uint8_t nuh_layer_id;
    uint8_t nuh_temporal_id_plus1;
    bool error;                    // once set, every read answers 0

    void Init(uint32_t selector);
    // False when data is null, length does not exceed the header or the
    // forbidden_zero_bit is set. Reading starts behind the header.
    bool Open(const uint8_t* data, uint32_t length);
    // The payload ends at the last 1-bit of the last non-zero byte; with
    // trailingEscapes, trailing 00 00 03 groups are passed over first.
    bool FindPayloadEnd(bool trailingEscapes);

    uint32_t ReadBit();
    uint32_t ReadBits(uint32_t n);   // n up to 32, big-endian value
    uint32_t ReadUe();
    int32_t ReadSe();
    bool SkipBits(int32_t n);        // fails outside the data
    uint32_t GetBitPosition() const; // raw bit position from the start of the data
    bool IsAtEnd() const;            // no payload bit left before the stop bit

private:
    void Seek(uint32_t rawBitPosition);
    bool IsEmulationByte(uint32_t index) const;
};

bool ParseAvcNalHeader(uint8_t byte, uint8_t* type, uint8_t* nri);
bool ParseHevcNalHeader(const uint8_t* bytes, uint32_t length, uint8_t* type, uint8_t* layerId,
                        uint8_t* temporalIdPlus1);

// Big-endian NAL length of lengthSize (1 to 4) bytes: from memory, from a
// payload at an offset, or from a payload at its sequential read position.
uint32_t ReadNalLength(const uint8_t* data, uint32_t lengthSize);
uint32_t ReadNalLength(CSourcePayload* payload, uint32_t offset, uint32_t lengthSize);
uint32_t ReadNalLength(CSourcePayload* payload, uint32_t lengthSize);

// The first byte behind the next Annex B start code (00 00 01 or 00 00 00 01)
// that begins at or after begin, or end; *startOfCode receives the start of
// that code, or end.
const uint8_t* FindStartCode(const uint8_t* begin, const uint8_t* end, const uint8_t** startOfCode);

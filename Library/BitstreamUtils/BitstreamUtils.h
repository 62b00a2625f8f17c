#pragma once
// Free functions over H.264, H.265 and AAC elementary-stream bytes: Annex B
// start codes, Annex B to length-prefixed NAL units, avcC records, emulation
// prevention, exp-Golomb codes, the time-stamp SEI, ADTS headers and the
// picture size and frame rate of an SPS. They work on caller buffers; the only
// memory they take is a temporary copy of an SPS. Lengths they write are
// big-endian.
//
// An Annex B start code is 00 00 01, optionally preceded by one more 00, which
// then belongs to the start code.
#include <cstdint>

// Scans [data, end) for the next start code. Answers the first byte behind it
// (the NAL header), or end when there is none; *previousEnd receives where the
// start code begins (its leading 00 included), or end.
const uint8_t* NextStartCode(const uint8_t* data, const uint8_t* end, const uint8_t** previousEnd);

// Bytes from nal up to the next start code (its leading 00 excluded) or end.
uint32_t NalLength(const uint8_t* nal, const uint8_t* end);

// Offset of the start code of the first coded slice (H.264 types 1 and 5);
// -1 when there is none.
int32_t FindStartCode(const uint8_t* data, uint32_t length);

// Offset of the first start code; -1 when there is none.
int32_t FirstStartCodeOffset(const uint8_t* data, uint32_t length);

// Offset of the start code of the first H.264 NAL unit of type 1 to 6 or 9 to
// 11; -1 when there is none.
int32_t H264FirstPictureNalOffset(const uint8_t* data, uint32_t length);

// After an SPS has been seen, the offset of the first NAL unit that is no
// parameter set (SPS, PPS, subset SPS, AUD, SPS extension, or an SEI before
// any PPS); -1 when there is none.
int32_t H264ParamSetsLength(const uint8_t* data, uint32_t length);

// Appends every NAL unit of the given H.264 type as a 16-bit length and its
// bytes at *out and moves *out. Answers the count, or -1 when the next unit
// does not fit before outEnd.
int32_t CollectNalUnits(uint8_t type, const uint8_t* data, const uint8_t* end, uint8_t** out,
                        uint8_t* outEnd);

// Builds an avcC record (4-byte NAL lengths) from the SPS and PPS units of an
// Annex B buffer. Answers the record length, or -1 (room below 6 bytes, no SPS,
// no PPS, or the record does not fit).
int32_t BuildAvcC(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);

// Annex B to 4-byte length prefixes. Copy mode (out != data): NAL units of type
// 1 to 6 and 9 to 11 are written, others dropped; answers the bytes written or
// -1 on overflow. In-place mode (out == data): each 4-byte start code becomes
// the length of its unit; a 3-byte start code gives -1; answers length.
int32_t AnnexBToAvcc(uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);

// H.265 Annex B to 4-byte length prefixes, VPS, SPS and PPS dropped, bytes
// before the first start code skipped. Answers the bytes written (0 for empty
// input) or -1 on overflow.
int32_t H265AnnexBToLengthPrefixed(const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t outSize);

// Removes in place the 03 of every 00 00 03; answers the new length.
uint32_t RemoveEmulationPrevention(uint8_t* buffer, uint32_t length);

// Size to reserve for MakeTimestampSei.
constexpr int32_t kTimestampSeiMaxSize = 54;

// Writes an Annex B SEI NAL unit (user data unregistered) carrying the time
// stamp in microseconds. Null out or room 0 answers kTimestampSeiMaxSize; room
// below it answers -1; else the length written.
int32_t MakeTimestampSei(uint64_t timestampUs, uint8_t* out, uint32_t room);

// Unsigned exp-Golomb ue(v) at *bitPosition (most significant bit first),
// reading no bit at or beyond bitLength. A code with more than 31 leading zero
// bits, or one that runs past bitLength, answers 0xFFFFFFFF and leaves
// *bitPosition at bitLength.
uint32_t ReadExpGolomb(const uint8_t* data, uint32_t* bitPosition, uint32_t bitLength = UINT32_MAX);

// Copies count bits from data at *readPosition to out at *writePosition (both
// move on); answers the value of the last (up to 32) bits read.
uint32_t BitCopy(const uint8_t* data, uint32_t* readPosition, uint8_t* out, uint32_t* writePosition,
                 uint32_t count);

struct SAdtsHeader
{
    uint32_t protectionAbsent;
    uint32_t objectType;          // profile + 1: AAC LC is 2
    uint32_t samplingFrequencyIndex;
    uint32_t channelConfiguration;
    uint32_t rawDataBlocks;       // field + 1
    uint32_t samplesPerFrame;     // blocks x 1024
    uint32_t sampleRate;          // 0 for indexes 12 to 14
    uint32_t bitRate;
    uint32_t frameLength;         // header included
};

// Answers the first payload byte (7 bytes behind data, 9 with a CRC), or null
// when the bytes hold no ADTS header.
const uint8_t* ParseAdtsHeader(const uint8_t* data, uint32_t length, SAdtsHeader* out);

// Payload of an ADTS frame (length minus the header). Null out only measures.
// -1 when out is data, the header does not parse, a CRC comes with two or more
// raw data blocks, or outSize is too small.
int32_t AdtsPayload(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);

// AudioSpecificConfig of an ADTS frame: 2 bytes, followed by the program
// configuration element of the payload when the channel configuration is 0.
// Null out only measures; -1 on the rejections of AdtsPayload, a missing or
// truncated program configuration element, or too small a room.
int32_t AdtsToAudioSpecificConfig(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outSize);

// Picture size and frame rate from the first SPS of an avcC record. -1 on null
// pointers, a record of 9 bytes or less, a record without an SPS, an SPS length
// that runs past the record, or an SPS that cannot be read; else 0. Cropping
// counts in the units of the stream's chroma format.
int32_t ParseAvcConfigSps(uint32_t* width, uint32_t* height, float* frameRate, const uint8_t* avcC,
                          uint32_t length);

// Picture size from the SPS of the arrays of an hvcC record (the bytes behind
// its count of arrays). The frame rate is 30.0. -1 when there is no readable
// SPS inside the given length; else 0.
int32_t ParseH265Sps(uint32_t* width, uint32_t* height, float* frameRate, const uint8_t* arrays,
                     uint32_t length);

// Passes over profile_tier_level(1, maxSubLayersMinus1) at *bitPosition;
// false when it would pass bitLength.
bool SkipH265ProfileTierLevel(const uint8_t* data, uint32_t maxSubLayersMinus1, uint32_t* bitPosition,
                              uint32_t bitLength = UINT32_MAX);

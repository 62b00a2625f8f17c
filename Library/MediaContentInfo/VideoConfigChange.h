#pragma once
// Decoder configurations of H.264 and H.265 video as their parameter sets:
// the records (avcC, hvcC) made from the sets, and the test that the
// receivers of live streams share for a key picture that carries its sets in
// band: whether they make a new configuration, its record and description.
// Sets equal to the ones in use change nothing.

#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstdint>

class CMediaContentInfoSource;

// The words of SContentH265Stream::values filled by SdpMakeHevcConfig.
enum : uint32_t
{
    H265_VALUE_PROFILE = 0,
    H265_VALUE_LEVEL = 1,
    H265_VALUE_COMPATIBILITY = 2,
    H265_VALUE_CONSTRAINTS_LOW = 3,   // low 32 of the 48 constraint bits
    H265_VALUE_CONSTRAINTS_HIGH = 4,  // high 16
};

// Builds an avcC record (heap array in out.extradata, owned by the caller or
// handed to the table) and the description around it. out is cleared first;
// nothing is built for records over 10000 bytes or an SPS under 4 bytes.
void SdpMakeAvcConfig(SContentH264Stream& out, const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                      uint32_t ppsSize);
// The same for an hvcC record with one VPS, SPS and PPS.
void SdpMakeHevcConfig(SContentH265Stream& out, const uint8_t* vps, uint32_t vpsSize, const uint8_t* sps,
                       uint32_t spsSize, const uint8_t* pps, uint32_t ppsSize);

// A configuration's parameter sets by slot: H.264 SPS and PPS in 1 and 2
// (slot 0 unused), H.265 VPS, SPS and PPS in 0 to 2. An empty slot has null
// data. The bytes belong to whoever holds the units.
struct SVideoConfigSets
{
    const uint8_t* data[3];
    uint32_t size[3];
};

void VideoConfigSetsClear(SVideoConfigSets& sets);
// The NAL unit type in a unit's first byte(s).
uint32_t VideoNalType(bool h265, const uint8_t* unit);
// Keeps a NAL unit in its slot when it is a parameter set (a later one of a
// kind replaces an earlier). False, nothing kept, for any other unit.
bool VideoConfigTake(bool h265, const uint8_t* unit, uint32_t size, SVideoConfigSets& sets);
// The parameter sets among the units of a frame written with NAL lengths of
// lengthSize bytes (1 to 4). False when a length runs past the frame; the
// sets before it are kept.
bool VideoConfigFrameSets(bool h265, const uint8_t* frame, uint32_t size, uint32_t lengthSize,
                          SVideoConfigSets& sets);
// The first sets of an avcC or hvcC record. False (all empty) when the record
// does not hold them.
bool VideoConfigRecordSets(bool h265, const uint8_t* record, uint32_t size, SVideoConfigSets& sets);

// A record made from parameter sets with the values read from it: avc for
// H.264, hevc for H.265. Its extradata is a heap array of the holder's.
struct SVideoConfigRecord
{
    bool h265;
    SContentH264Stream avc;
    SContentH265Stream hevc;

    const SContentVideoStream& Stream() const
    {
        return h265 ? static_cast<const SContentVideoStream&>(hevc) : static_cast<const SContentVideoStream&>(avc);
    }
};

void VideoConfigRecordRelease(SVideoConfigRecord& record);

enum class EVideoConfigChange
{
    kSame,        // every set the picture carries is the one in use
    kChanged,     // a new configuration: its record made
    kUnreadable,  // the sets differ but give no record with a picture size
};

// Compares the sets a key picture carries (found; a kind it lacks is the one
// of the record in use) with those of the record in use. On kChanged, made
// holds the new record (release it); otherwise nothing is kept.
EVideoConfigChange VideoConfigCompare(bool h265, const uint8_t* inUse, uint32_t inUseSize,
                                      const SVideoConfigSets& found, SVideoConfigRecord& made);

// The description of a new configuration: a new table like from whose stream
// at index has the record, picture size and profile values of made (its
// bytes copied), the rest kept; from is left as it is. Null when that stream
// is not a video stream of made's codec or memory runs out.
CMediaContentInfoSource* VideoConfigDescribe(IMediaContentInfo& from, uint32_t index, const SVideoConfigRecord& made);

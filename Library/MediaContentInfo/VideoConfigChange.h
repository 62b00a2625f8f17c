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

// The most parameter sets a configuration keeps of all kinds together: as
// many as H.264's ids can name (32 SPS and 256 PPS). Each kind keeps at most
// as many sets as its ids can name (VideoConfigKindBound); sets beyond that
// are left out, the ones in front kept.
enum : uint32_t { VIDEO_CONFIG_MAX_SETS = 288 };

// The kinds of parameter sets, in the order a record lists and a sender
// sends them (H.264 has no VPS).
enum : uint32_t { VIDEO_SET_VPS = 0, VIDEO_SET_SPS = 1, VIDEO_SET_PPS = 2, VIDEO_SET_KINDS = 3 };
// The id of a set whose id cannot be read: it matches only its own bytes.
enum : uint32_t { VIDEO_SET_NO_ID = 0xFFFFFFFFu };

struct SVideoConfigSet
{
    const uint8_t* data;
    uint32_t size;
    uint32_t kind;  // VIDEO_SET_*
    uint32_t id;    // or VIDEO_SET_NO_ID
};

// The parameter sets of a configuration, each kind and id once, in the
// order they were first met (a later set of a kind and id replaces the
// earlier in place, as a decoder takes the last one it is given). The first
// few are held in place, more in a heap array that grows with them. The
// bytes belong to whoever holds the units.
struct SVideoConfigSets
{
    static const uint32_t kInPlace = 8;

    uint32_t count;
    bool overflow;  // sets were left out: over their kind's bound, or no memory
    // A kind and id came twice with different bytes (the first such kind
    // and id): the later one was taken.
    bool repeated;
    uint32_t repeatedKind;
    uint32_t repeatedId;
    SVideoConfigSet* sets;  // inPlace or the heap array
    uint32_t capacity;
    SVideoConfigSet inPlace[kInPlace];

    SVideoConfigSets();
    ~SVideoConfigSets();
    // A copy that finds no memory keeps the sets in front and sets overflow.
    SVideoConfigSets(const SVideoConfigSets& other);
    SVideoConfigSets& operator=(const SVideoConfigSets& other);
    // Room for wanted sets; false without memory.
    bool Reserve(uint32_t wanted);
};

// The most sets of a kind a configuration keeps: H.264 32 SPS and 256 PPS;
// H.265 16 VPS, 16 SPS and 64 PPS.
uint32_t VideoConfigKindBound(bool h265, uint32_t kind);
// "VPS", "SPS" or "PPS".
const char* VideoSetKindName(uint32_t kind);
void VideoConfigSetsClear(SVideoConfigSets& sets);
// The NAL unit type in a unit's first byte(s).
uint32_t VideoNalType(bool h265, const uint8_t* unit);
// The kind of a parameter-set unit (VIDEO_SET_*), or -1 for any other unit.
int32_t VideoSetKind(bool h265, const uint8_t* unit, uint32_t size);
// The id a parameter set of kind carries (H.264 SPS: after the profile,
// constraint and level bytes; H.265 VPS: its first 4 bits; H.265 SPS: after
// the profile, tier and level; a PPS: its first field), read past the
// emulation prevention bytes; VIDEO_SET_NO_ID when it cannot be read.
uint32_t VideoSetId(bool h265, uint32_t kind, const uint8_t* unit, uint32_t size);
// Keeps a NAL unit when it is a parameter set: in place of the one of its
// kind and id (repeated set when their bytes differ), else after the others
// (left out, overflow set, when its kind is full or there is no memory).
// False, nothing kept, for any other unit.
bool VideoConfigTake(bool h265, const uint8_t* unit, uint32_t size, SVideoConfigSets& sets);
// The sets of a kind.
uint32_t VideoConfigCount(const SVideoConfigSets& sets, uint32_t kind);
// Every kind a record needs is there (H.264 SPS and PPS, H.265 also VPS).
bool VideoConfigComplete(bool h265, const SVideoConfigSets& sets);
// The parameter sets among the units of a frame written with NAL lengths of
// lengthSize bytes (1 to 4). False when a length runs past the frame; the
// sets before it are kept.
bool VideoConfigFrameSets(bool h265, const uint8_t* frame, uint32_t size, uint32_t lengthSize,
                          SVideoConfigSets& sets);
// Every set of an avcC or hvcC record, in the record's order (overflow set
// when some were left out). A record that names a kind and id twice is read
// by the last set of it, in the place of the first, as a decoder of the
// record reads it (repeated set when the two differ). False (all empty) when
// the record does not hold together or lacks a kind.
bool VideoConfigRecordSets(bool h265, const uint8_t* record, uint32_t size, SVideoConfigSets& sets);

// A record made from parameter sets with the values read from it: avc for
// H.264, hevc for H.265. Its extradata is a heap array of the holder's.
struct SVideoConfigRecord
{
    bool h265;
    // Sets were left out: more than a kind keeps, more than the record's
    // counts hold (avcC: 31 SPS, 255 PPS) or than fit in its 10000 bytes.
    bool trimmed;
    SContentH264Stream avc;
    SContentH265Stream hevc;

    const SContentVideoStream& Stream() const
    {
        return h265 ? static_cast<const SContentVideoStream&>(hevc) : static_cast<const SContentVideoStream&>(avc);
    }
};

void VideoConfigRecordRelease(SVideoConfigRecord& record);

// The record of sets (each kind's sets in their order, the kinds in record
// order) and the values read from it: the picture size and frame rate from
// its first SPS, or the builders' defaults. Sets that the record's counts or
// its 10000 bytes do not hold are left out (trimmed set), the first of each
// kind never. False (nothing held) when a kind is missing, an H.264 SPS is
// under 4 bytes, the first sets alone pass 10000 bytes or memory runs out.
bool VideoConfigMakeRecord(bool h265, const SVideoConfigSets& sets, SVideoConfigRecord& made);

enum class EVideoConfigChange
{
    kSame,        // every set the picture carries is the one in use
    kChanged,     // a new configuration: its record made
    kUnreadable,  // the sets differ but give no record with a picture size
};

// Compares the sets a key picture carries (found) with those of the record
// in use, by kind and id: a set equal to the one of its kind and id in use
// changes nothing, and neither does a new or changed set that the record of
// the sets would leave out (past its counts or its 10000 bytes): a record
// made of the sets in use and those again is the record in use. On a
// change, the new configuration keeps every set of the one in use, in its
// order, a changed set in the place of the old one and a set of a new id
// after the others of its kind; made holds its record (release it), whose
// picture size comes from its first SPS. Otherwise nothing is kept. Sets
// beyond what a configuration or its record keeps are left out and
// made.trimmed tells so, whatever the outcome.
EVideoConfigChange VideoConfigCompare(bool h265, const uint8_t* inUse, uint32_t inUseSize,
                                      const SVideoConfigSets& found, SVideoConfigRecord& made);

// The description of a new configuration: a new table like from whose stream
// at index has the record, picture size and profile values of made (its
// bytes copied), the rest kept; from is left as it is. Null when that stream
// is not a video stream of made's codec or memory runs out.
CMediaContentInfoSource* VideoConfigDescribe(IMediaContentInfo& from, uint32_t index, const SVideoConfigRecord& made);

#include "Library/MediaContentInfo/VideoConfigChange.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <cstring>

namespace {

const uint32_t kMaxConfigRecord = 10000;
const uint32_t kDefaultVideoBitRate = 2500000;

uint32_t Get16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Bytes of a parameter set read for its id: enough for an H.265 SPS's
// profile, tier and level with every sub-layer, emulation prevention bytes
// included.
const uint32_t kIdPrefix = 160;

uint32_t FirstKind(bool h265)
{
    return h265 ? VIDEO_SET_VPS : VIDEO_SET_SPS;
}

int32_t KindOfType(bool h265, uint32_t type)
{
    if (h265)
        return type >= 32 && type <= 34 ? static_cast<int32_t>(type - 32) : -1;
    return type == 7 ? static_cast<int32_t>(VIDEO_SET_SPS) : type == 8 ? static_cast<int32_t>(VIDEO_SET_PPS) : -1;
}

bool SameUnit(const uint8_t* a, uint32_t aSize, const uint8_t* b, uint32_t bSize)
{
    return a != nullptr && b != nullptr && aSize == bSize && memcmp(a, b, aSize) == 0;
}

// The fields of a video stream made from a configuration record: the picture
// size and frame rate its SPS (at spsOffset) gives, or the defaults when the
// SPS cannot be read.
void SetVideoStream(SContentVideoStream& out, uint32_t codec, uint8_t* record, uint32_t size,
                    int32_t (*parseSps)(uint32_t*, uint32_t*, float*, const uint8_t*, uint32_t), uint32_t spsOffset,
                    uint32_t defaultWidth, uint32_t defaultHeight)
{
    uint32_t width = defaultWidth, height = defaultHeight;
    float frameRate = 30.0f;
    if (parseSps(&width, &height, &frameRate, record + spsOffset, size - spsOffset) != 0)
    {
        width = defaultWidth;
        height = defaultHeight;
        frameRate = 30.0f;
    }
    out.mediaType = MEDIA_TYPE_VIDEO;
    out.codec = codec;
    out.extradata = record;
    out.extradataSize = size;
    out.bitRate = kDefaultVideoBitRate;
    out.width = width;
    out.height = height;
    out.frameRate = frameRate;
}

const uint8_t kHevcHeader[23] = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x7B, 0xF0, 0x00, 0xFE, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};

// The bytes of a record before its sets: avcC 5 and its two count bytes;
// hvcC its header and each array's type and count.
uint32_t RecordFrame(bool h265)
{
    return h265 ? sizeof(kHevcHeader) + 3 * VIDEO_SET_KINDS : 7;
}

// The most sets of a kind a record's count field holds.
uint32_t RecordKindBound(bool h265, uint32_t kind)
{
    if (h265)
        return 0xFFFF;
    return kind == VIDEO_SET_SPS ? 31 : kind == VIDEO_SET_PPS ? 255 : 0;
}

// The record of the sets marked in keep: avcC (its bytes 1 to 3 from the
// first SPS) or hvcC (the builders' fixed header), each kind's sets in their
// order behind a 16-bit length. size is the record's, counted by the caller.
uint8_t* WriteRecord(bool h265, const SVideoConfigSet* sets, uint32_t count, const bool* keep, uint32_t size)
{
    uint8_t* record = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (record == nullptr)
        return nullptr;
    uint8_t* p = record;
    if (h265)
    {
        memcpy(p, kHevcHeader, sizeof(kHevcHeader));
        p += sizeof(kHevcHeader);
    }
    else
    {
        *p++ = 1;
        p += 3;  // the first SPS's bytes 1 to 3, below
        *p++ = 0xFF;
    }
    bool firstSps = !h265;
    for (uint32_t kind = FirstKind(h265); kind < VIDEO_SET_KINDS; ++kind)
    {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i)
            kept += keep[i] && sets[i].kind == kind ? 1 : 0;
        if (h265)
        {
            *p++ = static_cast<uint8_t>(0x20 + kind);
            *p++ = static_cast<uint8_t>(kept >> 8);
            *p++ = static_cast<uint8_t>(kept);
        }
        else
        {
            *p++ = static_cast<uint8_t>(kind == VIDEO_SET_SPS ? 0xE0 | kept : kept);
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!keep[i] || sets[i].kind != kind)
                continue;
            if (firstSps && kind == VIDEO_SET_SPS)
            {
                memcpy(record + 1, sets[i].data + 1, 3);
                firstSps = false;
            }
            *p++ = static_cast<uint8_t>(sets[i].size >> 8);
            *p++ = static_cast<uint8_t>(sets[i].size);
            if (sets[i].size != 0)
                memcpy(p, sets[i].data, sets[i].size);
            p += sets[i].size;
        }
    }
    return record;
}

void DescribeAvc(SContentH264Stream& out, uint8_t* record, uint32_t size)
{
    SetVideoStream(out, VIDEO_CODEC_H264, record, size, ParseAvcConfigSps, 0, 1280, 720);
    out.profile = record[1];
    out.compatibility = record[2];
    out.level = record[3];
}

void DescribeHevc(SContentH265Stream& out, uint8_t* record, uint32_t size)
{
    SetVideoStream(out, VIDEO_CODEC_H265, record, size, ParseH265Sps, 23, 1920, 1080);
    out.values[H265_VALUE_PROFILE] = record[0] & 0x5f;
    out.values[H265_VALUE_LEVEL] = record[12];
    out.values[H265_VALUE_COMPATIBILITY] =
        static_cast<uint32_t>(record[2]) << 24 | static_cast<uint32_t>(record[3]) << 16 | Get16(record + 4);
    out.values[H265_VALUE_CONSTRAINTS_LOW] =
        static_cast<uint32_t>(record[8]) << 24 | static_cast<uint32_t>(record[9]) << 16 | Get16(record + 10);
    out.values[H265_VALUE_CONSTRAINTS_HIGH] = Get16(record + 6);
}

// Marks in keep the sets a record takes: the first of each kind, then the
// others in their order while the record's counts and its 10000 bytes hold
// them (trimmed set for each left out). The record's size; 0 when the first
// sets alone pass it or an H.264 SPS is under 4 bytes.
uint32_t ChooseRecordSets(bool h265, const SVideoConfigSet* sets, uint32_t count, bool* keep, bool* trimmed)
{
    uint64_t size = RecordFrame(h265);
    uint32_t kept[VIDEO_SET_KINDS] = {};
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t kind = sets[i].kind;
        keep[i] = kind < VIDEO_SET_KINDS && kept[kind] == 0;
        if (!keep[i])
            continue;
        if (!h265 && kind == VIDEO_SET_SPS && sets[i].size < 4)
            return 0;
        kept[kind] = 1;
        size += 2 + static_cast<uint64_t>(sets[i].size);
    }
    if (size > kMaxConfigRecord)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t kind = sets[i].kind;
        if (keep[i] || kind >= VIDEO_SET_KINDS)
            continue;
        if (kept[kind] < RecordKindBound(h265, kind) && size + 2 + sets[i].size <= kMaxConfigRecord)
        {
            keep[i] = true;
            ++kept[kind];
            size += 2 + static_cast<uint64_t>(sets[i].size);
        }
        else
        {
            *trimmed = true;
        }
    }
    return static_cast<uint32_t>(size);
}

// The record of count sets (every kind there) and its description in made.
bool MakeRecordOf(bool h265, const SVideoConfigSet* sets, uint32_t count, SVideoConfigRecord& made)
{
    if (count > VIDEO_CONFIG_MAX_SETS)
    {
        count = VIDEO_CONFIG_MAX_SETS;
        made.trimmed = true;
    }
    bool keep[VIDEO_CONFIG_MAX_SETS];
    const uint32_t size = ChooseRecordSets(h265, sets, count, keep, &made.trimmed);
    uint8_t* record = size != 0 ? WriteRecord(h265, sets, count, keep, size) : nullptr;
    if (record == nullptr)
        return false;
    if (h265)
        DescribeHevc(made.hevc, record, size);
    else
        DescribeAvc(made.avc, record, size);
    return true;
}

// The H.264 or H.265 id fields behind the NAL header of a parameter set, in
// its payload without emulation prevention (rbsp of bits bits).
uint32_t ReadSetId(bool h265, uint32_t kind, const uint8_t* rbsp, uint32_t bits)
{
    uint32_t at = 0;
    uint32_t largest = 0;
    if (!h265 && kind == VIDEO_SET_SPS)
    {
        at = 24;  // profile, constraint flags, level
        largest = 31;
    }
    else if (h265 && kind == VIDEO_SET_VPS)
    {
        return bits >= 4 ? static_cast<uint32_t>(rbsp[0] >> 4) : static_cast<uint32_t>(VIDEO_SET_NO_ID);
    }
    else if (h265 && kind == VIDEO_SET_SPS)
    {
        if (bits < 8)
            return VIDEO_SET_NO_ID;
        // vps id (4), max_sub_layers_minus1 (3), temporal_id_nesting (1)
        const uint32_t maxSubLayersMinus1 = (rbsp[0] >> 1) & 7;
        at = 8;
        if (!SkipH265ProfileTierLevel(rbsp, maxSubLayersMinus1, &at, bits))
            return VIDEO_SET_NO_ID;
        largest = 15;
    }
    else
    {
        largest = h265 ? 63 : 255;
    }
    if (at >= bits)
        return VIDEO_SET_NO_ID;
    const uint32_t id = ReadExpGolomb(rbsp, &at, bits);
    return id <= largest ? id : VIDEO_SET_NO_ID;
}

}

void SdpMakeAvcConfig(SContentH264Stream& out, const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                      uint32_t ppsSize)
{
    memset(&out, 0, sizeof(out));
    if (sps == nullptr || (pps == nullptr && ppsSize != 0))
        return;
    const SVideoConfigSet units[2] = {{sps, spsSize, VIDEO_SET_SPS, VIDEO_SET_NO_ID},
                                      {pps, ppsSize, VIDEO_SET_PPS, VIDEO_SET_NO_ID}};
    SVideoConfigRecord made;
    memset(&made, 0, sizeof(made));
    if (MakeRecordOf(false, units, 2, made))
        out = made.avc;
}

void SdpMakeHevcConfig(SContentH265Stream& out, const uint8_t* vps, uint32_t vpsSize, const uint8_t* sps,
                       uint32_t spsSize, const uint8_t* pps, uint32_t ppsSize)
{
    memset(&out, 0, sizeof(out));
    if ((vps == nullptr && vpsSize != 0) || (sps == nullptr && spsSize != 0) || (pps == nullptr && ppsSize != 0))
        return;
    const SVideoConfigSet units[3] = {{vps, vpsSize, VIDEO_SET_VPS, VIDEO_SET_NO_ID},
                                      {sps, spsSize, VIDEO_SET_SPS, VIDEO_SET_NO_ID},
                                      {pps, ppsSize, VIDEO_SET_PPS, VIDEO_SET_NO_ID}};
    SVideoConfigRecord made;
    memset(&made, 0, sizeof(made));
    if (MakeRecordOf(true, units, 3, made))
        out = made.hevc;
}

SVideoConfigSets::SVideoConfigSets()
    : count(0),
      overflow(false),
      repeated(false),
      repeatedKind(0),
      repeatedId(0),
      sets(inPlace),
      capacity(kInPlace),
      inPlace()
{
}

SVideoConfigSets::~SVideoConfigSets()
{
    if (sets != inPlace)
        TrackedDeleteArray(sets, TAVO_HERE);
}

SVideoConfigSets::SVideoConfigSets(const SVideoConfigSets& other) : SVideoConfigSets()
{
    *this = other;
}

SVideoConfigSets& SVideoConfigSets::operator=(const SVideoConfigSets& other)
{
    if (this == &other)
        return *this;
    const bool room = Reserve(other.count);
    count = room ? other.count : capacity;
    overflow = other.overflow || !room;
    repeated = other.repeated;
    repeatedKind = other.repeatedKind;
    repeatedId = other.repeatedId;
    memcpy(sets, other.sets, count * sizeof(SVideoConfigSet));
    return *this;
}

bool SVideoConfigSets::Reserve(uint32_t wanted)
{
    if (wanted <= capacity)
        return true;
    const uint32_t grown = capacity * 2 > wanted ? capacity * 2 : wanted;
    SVideoConfigSet* bigger =
        static_cast<SVideoConfigSet*>(TrackedNewArrayNothrow(grown * sizeof(SVideoConfigSet), TAVO_HERE));
    if (bigger == nullptr)
        return false;
    memcpy(bigger, sets, count * sizeof(SVideoConfigSet));
    if (sets != inPlace)
        TrackedDeleteArray(sets, TAVO_HERE);
    sets = bigger;
    capacity = grown;
    return true;
}

uint32_t VideoConfigKindBound(bool h265, uint32_t kind)
{
    static const uint32_t kAvc[VIDEO_SET_KINDS] = {0, 32, 256};
    static const uint32_t kHevc[VIDEO_SET_KINDS] = {16, 16, 64};
    return kind < VIDEO_SET_KINDS ? (h265 ? kHevc : kAvc)[kind] : 0;
}

const char* VideoSetKindName(uint32_t kind)
{
    return kind == VIDEO_SET_VPS ? "VPS" : kind == VIDEO_SET_SPS ? "SPS" : "PPS";
}

void VideoConfigSetsClear(SVideoConfigSets& sets)
{
    sets.count = 0;
    sets.overflow = false;
    sets.repeated = false;
}

uint32_t VideoNalType(bool h265, const uint8_t* unit)
{
    return h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

int32_t VideoSetKind(bool h265, const uint8_t* unit, uint32_t size)
{
    if (unit == nullptr || size < (h265 ? 2u : 1u))
        return -1;
    return KindOfType(h265, VideoNalType(h265, unit));
}

uint32_t VideoSetId(bool h265, uint32_t kind, const uint8_t* unit, uint32_t size)
{
    const uint32_t header = h265 ? 2 : 1;
    if (unit == nullptr || size <= header)
        return VIDEO_SET_NO_ID;
    uint8_t rbsp[kIdPrefix];
    const uint32_t taken = size - header < kIdPrefix ? size - header : kIdPrefix;
    memcpy(rbsp, unit + header, taken);
    const uint32_t length = RemoveEmulationPrevention(rbsp, taken);
    return ReadSetId(h265, kind, rbsp, length * 8);
}

namespace {

// Where the set of kind and id (or, without an id, of these bytes) is kept;
// -1 when it is not.
int32_t FindSet(const SVideoConfigSets& sets, const SVideoConfigSet& set)
{
    for (uint32_t i = 0; i < sets.count; ++i)
    {
        const SVideoConfigSet& kept = sets.sets[i];
        if (kept.kind != set.kind)
            continue;
        if (set.id != VIDEO_SET_NO_ID ? kept.id == set.id : SameUnit(kept.data, kept.size, set.data, set.size))
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Appends set; false (overflow set) when its kind is full or there is no
// memory.
bool AppendSet(bool h265, SVideoConfigSets& sets, const SVideoConfigSet& set)
{
    if (VideoConfigCount(sets, set.kind) >= VideoConfigKindBound(h265, set.kind) || !sets.Reserve(sets.count + 1))
    {
        sets.overflow = true;
        return false;
    }
    sets.sets[sets.count++] = set;
    return true;
}

// Keeps set in place of the one of its kind and id, which a decoder given
// both replaces by the later; else after the others.
void KeepSet(bool h265, SVideoConfigSets& sets, const SVideoConfigSet& set)
{
    const int32_t at = FindSet(sets, set);
    if (at < 0)
    {
        AppendSet(h265, sets, set);
        return;
    }
    SVideoConfigSet& kept = sets.sets[at];
    if (!sets.repeated && !SameUnit(kept.data, kept.size, set.data, set.size))
    {
        sets.repeated = true;
        sets.repeatedKind = set.kind;
        sets.repeatedId = set.id;
    }
    kept = set;
}

}

bool VideoConfigTake(bool h265, const uint8_t* unit, uint32_t size, SVideoConfigSets& sets)
{
    const int32_t kind = VideoSetKind(h265, unit, size);
    if (kind < 0)
        return false;
    const SVideoConfigSet set = {unit, size, static_cast<uint32_t>(kind),
                                 VideoSetId(h265, static_cast<uint32_t>(kind), unit, size)};
    KeepSet(h265, sets, set);
    return true;
}

uint32_t VideoConfigCount(const SVideoConfigSets& sets, uint32_t kind)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < sets.count; ++i)
        count += sets.sets[i].kind == kind ? 1 : 0;
    return count;
}

bool VideoConfigComplete(bool h265, const SVideoConfigSets& sets)
{
    for (uint32_t kind = FirstKind(h265); kind < VIDEO_SET_KINDS; ++kind)
    {
        if (VideoConfigCount(sets, kind) == 0)
            return false;
    }
    return true;
}

bool VideoConfigFrameSets(bool h265, const uint8_t* frame, uint32_t size, uint32_t lengthSize,
                          SVideoConfigSets& sets)
{
    if (frame == nullptr || lengthSize < 1 || lengthSize > 4)
        return false;
    uint32_t at = 0;
    while (at < size)
    {
        if (size - at < lengthSize)
            return false;
        uint32_t length = 0;
        for (uint32_t b = 0; b < lengthSize; ++b)
            length = length << 8 | frame[at + b];
        at += lengthSize;
        if (length > size - at)
            return false;
        VideoConfigTake(h265, frame + at, length, sets);
        at += length;
    }
    return true;
}

bool VideoConfigRecordSets(bool h265, const uint8_t* record, uint32_t size, SVideoConfigSets& sets)
{
    VideoConfigSetsClear(sets);
    if (record == nullptr)
        return false;
    // avcC: 5 bytes, then the SPS array and the PPS array; hvcC: 23 bytes
    // and its arrays (type, count, then each unit with its length).
    uint32_t at = h265 ? 23 : 5;
    const uint32_t arrays = h265 ? (size > 22 ? record[22] : 0) : 2;
    bool whole = true;
    for (uint32_t array = 0; array < arrays && whole; ++array)
    {
        if (at >= size)
        {
            whole = false;
            break;
        }
        uint32_t count = 0;
        int32_t kind = -1;
        if (h265)
        {
            if (size - at < 3)
            {
                whole = false;
                break;
            }
            kind = KindOfType(true, record[at] & 0x3F);
            count = Get16(record + at + 1);
            at += 3;
        }
        else
        {
            kind = static_cast<int32_t>(array == 0 ? VIDEO_SET_SPS : VIDEO_SET_PPS);
            count = array == 0 ? (record[at] & 0x1F) : record[at];
            at += 1;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint32_t length = size - at >= 2 ? Get16(record + at) : 0;
            if (size - at < 2 || length > size - at - 2)
            {
                whole = false;
                break;
            }
            at += 2;
            if (kind >= 0 && length != 0)
            {
                const SVideoConfigSet set = {record + at, length, static_cast<uint32_t>(kind),
                                             VideoSetId(h265, static_cast<uint32_t>(kind), record + at, length)};
                KeepSet(h265, sets, set);
            }
            at += length;
        }
    }
    if (!whole || !VideoConfigComplete(h265, sets))
    {
        sets.count = 0;
        return false;
    }
    return true;
}

void VideoConfigRecordRelease(SVideoConfigRecord& record)
{
    TrackedDeleteArray(record.avc.extradata, TAVO_HERE);
    TrackedDeleteArray(record.hevc.extradata, TAVO_HERE);
    record.avc.extradata = nullptr;
    record.hevc.extradata = nullptr;
}

bool VideoConfigMakeRecord(bool h265, const SVideoConfigSets& sets, SVideoConfigRecord& made)
{
    memset(&made, 0, sizeof(made));
    made.h265 = h265;
    return VideoConfigComplete(h265, sets) && MakeRecordOf(h265, sets.sets, sets.count, made);
}

namespace {

// Whether the record of sets takes any of those marked in fresh. A set it
// leaves out (past its counts or its 10000 bytes) is in no configuration
// made of the sets, so it cannot change one: the record of the sets in use
// and such sets again is the record in use.
bool RecordTakesAny(bool h265, const SVideoConfigSets& sets, const bool* fresh, bool* trimmed)
{
    const uint32_t count = sets.count < VIDEO_CONFIG_MAX_SETS ? sets.count : VIDEO_CONFIG_MAX_SETS;
    bool keep[VIDEO_CONFIG_MAX_SETS];
    bool leftOut = false;
    // Sets that make no record are a change for the maker to refuse.
    if (ChooseRecordSets(h265, sets.sets, count, keep, &leftOut) == 0)
        return true;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (fresh[i] && keep[i])
            return true;
    }
    *trimmed = *trimmed || leftOut || count < sets.count;
    return false;
}

// The sets in use (sets) with those a picture carries (found) in their
// places.
EVideoConfigChange CompareWith(bool h265, SVideoConfigSets& sets, const SVideoConfigSets& found,
                               SVideoConfigRecord& made)
{
    // The sets in use that the picture's replace, and those it adds.
    bool fresh[VIDEO_CONFIG_MAX_SETS] = {};
    bool changed = false;
    bool unplaced = false;
    for (uint32_t i = 0; i < found.count; ++i)
    {
        const SVideoConfigSet& set = found.sets[i];
        const int32_t at = FindSet(sets, set);
        if (at >= 0)
        {
            if (!SameUnit(sets.sets[at].data, sets.sets[at].size, set.data, set.size))
            {
                sets.sets[at] = set;
                changed = true;
                if (static_cast<uint32_t>(at) < VIDEO_CONFIG_MAX_SETS)
                    fresh[at] = true;
            }
        }
        else if (set.id == VIDEO_SET_NO_ID)
        {
            // Differs from every set in use, and no decoder could tell
            // which one it replaces.
            unplaced = true;
        }
        else if (AppendSet(h265, sets, set))
        {
            changed = true;
            if (sets.count <= VIDEO_CONFIG_MAX_SETS)
                fresh[sets.count - 1] = true;
        }
    }
    if (unplaced)
        return EVideoConfigChange::kUnreadable;
    if (!changed || !RecordTakesAny(h265, sets, fresh, &made.trimmed))
        return EVideoConfigChange::kSame;
    if (!VideoConfigMakeRecord(h265, sets, made))
        return EVideoConfigChange::kUnreadable;
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0;
    const bool readable =
        h265 ? made.hevc.extradataSize > 23 && ParseH265Sps(&width, &height, &frameRate, made.hevc.extradata + 23,
                                                           made.hevc.extradataSize - 23) == 0
             : ParseAvcConfigSps(&width, &height, &frameRate, made.avc.extradata, made.avc.extradataSize) == 0;
    if (!readable || width == 0 || height == 0)
    {
        VideoConfigRecordRelease(made);
        return EVideoConfigChange::kUnreadable;
    }
    return EVideoConfigChange::kChanged;
}

}

EVideoConfigChange VideoConfigCompare(bool h265, const uint8_t* inUse, uint32_t inUseSize,
                                      const SVideoConfigSets& found, SVideoConfigRecord& made)
{
    memset(&made, 0, sizeof(made));
    made.h265 = h265;
    // The sets in use, in their order; a record that cannot be read gives
    // none, and the picture's sets must then make a whole configuration.
    SVideoConfigSets sets;
    VideoConfigRecordSets(h265, inUse, inUseSize, sets);
    const EVideoConfigChange change = CompareWith(h265, sets, found, made);
    made.trimmed = made.trimmed || found.overflow || sets.overflow;
    return change;
}

CMediaContentInfoSource* VideoConfigDescribe(IMediaContentInfo& from, uint32_t index, const SVideoConfigRecord& made)
{
    const uint32_t codec = made.h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    if (index >= from.GetStreamsNumber() || from.GetStreamType(index) != MEDIA_TYPE_VIDEO)
        return nullptr;
    const SContentStream* stream = from.GetStream(index);
    if (stream == nullptr || stream->codec != codec)
        return nullptr;
    // Same stream, the new record, picture size and values.
    if (made.h265)
    {
        SContentH265Stream changed = *static_cast<const SContentH265Stream*>(stream);
        changed.extradata = made.hevc.extradata;
        changed.extradataSize = made.hevc.extradataSize;
        changed.width = made.hevc.width;
        changed.height = made.hevc.height;
        memcpy(changed.values, made.hevc.values, sizeof(changed.values));
        return CMediaContentInfoSource::CreateReplacing(from, index, changed);
    }
    SContentH264Stream changed = *static_cast<const SContentH264Stream*>(stream);
    changed.extradata = made.avc.extradata;
    changed.extradataSize = made.avc.extradataSize;
    changed.width = made.avc.width;
    changed.height = made.avc.height;
    changed.profile = made.avc.profile;
    changed.compatibility = made.avc.compatibility;
    changed.level = made.avc.level;
    return CMediaContentInfoSource::CreateReplacing(from, index, changed);
}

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

uint32_t FirstSlot(bool h265)
{
    return h265 ? 0 : 1;
}

int32_t SlotOf(bool h265, uint32_t type)
{
    if (h265)
        return type >= 32 && type <= 34 ? static_cast<int32_t>(type - 32) : -1;
    return type == 7 || type == 8 ? static_cast<int32_t>(type - 6) : -1;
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

}

void SdpMakeAvcConfig(SContentH264Stream& out, const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                      uint32_t ppsSize)
{
    memset(&out, 0, sizeof(out));
    // The record repeats SPS bytes 1 to 3.
    if (sps == nullptr || spsSize < 4 || (pps == nullptr && ppsSize != 0))
        return;
    const uint64_t size = static_cast<uint64_t>(spsSize) + ppsSize + 11;
    if (size > kMaxConfigRecord)
        return;
    uint8_t* record = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(size), TAVO_HERE));
    if (record == nullptr)
        return;
    record[0] = 1;
    record[1] = sps[1];
    record[2] = sps[2];
    record[3] = sps[3];
    record[4] = 0xFF;
    record[5] = 0xE1;
    record[6] = static_cast<uint8_t>(spsSize >> 8);
    record[7] = static_cast<uint8_t>(spsSize);
    memcpy(record + 8, sps, spsSize);
    uint8_t* p = record + 8 + spsSize;
    p[0] = 1;
    p[1] = static_cast<uint8_t>(ppsSize >> 8);
    p[2] = static_cast<uint8_t>(ppsSize);
    if (ppsSize != 0)
        memcpy(p + 3, pps, ppsSize);

    SetVideoStream(out, VIDEO_CODEC_H264, record, static_cast<uint32_t>(size), ParseAvcConfigSps, 0, 1280, 720);
    out.profile = record[1];
    out.compatibility = record[2];
    out.level = record[3];
}

void SdpMakeHevcConfig(SContentH265Stream& out, const uint8_t* vps, uint32_t vpsSize, const uint8_t* sps,
                       uint32_t spsSize, const uint8_t* pps, uint32_t ppsSize)
{
    static const uint8_t kHeader[23] = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x7B, 0xF0, 0x00, 0xFE, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
    memset(&out, 0, sizeof(out));
    if ((vps == nullptr && vpsSize != 0) || (sps == nullptr && spsSize != 0) || (pps == nullptr && ppsSize != 0))
        return;
    const uint64_t size = static_cast<uint64_t>(vpsSize) + spsSize + ppsSize + 38;
    if (size > kMaxConfigRecord)
        return;
    uint8_t* record = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(size), TAVO_HERE));
    if (record == nullptr)
        return;
    memcpy(record, kHeader, sizeof(kHeader));
    uint8_t* p = record + sizeof(kHeader);
    const uint8_t types[3] = {0x20, 0x21, 0x22};
    const uint8_t* units[3] = {vps, sps, pps};
    const uint32_t sizes[3] = {vpsSize, spsSize, ppsSize};
    for (int i = 0; i < 3; ++i)
    {
        p[0] = types[i];
        p[1] = 0;
        p[2] = 1;
        p[3] = static_cast<uint8_t>(sizes[i] >> 8);
        p[4] = static_cast<uint8_t>(sizes[i]);
        if (sizes[i] != 0)
            memcpy(p + 5, units[i], sizes[i]);
        p += 5 + sizes[i];
    }

    SetVideoStream(out, VIDEO_CODEC_H265, record, static_cast<uint32_t>(size), ParseH265Sps, 23, 1920, 1080);
    out.values[H265_VALUE_PROFILE] = record[0] & 0x5f;
    out.values[H265_VALUE_LEVEL] = record[12];
    out.values[H265_VALUE_COMPATIBILITY] =
        static_cast<uint32_t>(record[2]) << 24 | static_cast<uint32_t>(record[3]) << 16 | Get16(record + 4);
    out.values[H265_VALUE_CONSTRAINTS_LOW] =
        static_cast<uint32_t>(record[8]) << 24 | static_cast<uint32_t>(record[9]) << 16 | Get16(record + 10);
    out.values[H265_VALUE_CONSTRAINTS_HIGH] = Get16(record + 6);
}

void VideoConfigSetsClear(SVideoConfigSets& sets)
{
    for (uint32_t slot = 0; slot < 3; ++slot)
    {
        sets.data[slot] = nullptr;
        sets.size[slot] = 0;
    }
}

uint32_t VideoNalType(bool h265, const uint8_t* unit)
{
    return h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool VideoConfigTake(bool h265, const uint8_t* unit, uint32_t size, SVideoConfigSets& sets)
{
    if (unit == nullptr || size < (h265 ? 2u : 1u))
        return false;
    const int32_t slot = SlotOf(h265, VideoNalType(h265, unit));
    if (slot < 0)
        return false;
    sets.data[slot] = unit;
    sets.size[slot] = size;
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
    // and its arrays (type, count, then each unit with its length), of
    // which the first unit of each parameter set type counts.
    uint32_t at = h265 ? 23 : 5;
    const uint32_t arrays = h265 ? (size > 22 ? record[22] : 0) : 2;
    SVideoConfigSets found;
    VideoConfigSetsClear(found);
    for (uint32_t array = 0; array < arrays; ++array)
    {
        if (at >= size)
            return false;
        uint32_t count = 0;
        int32_t slot = -1;
        if (h265)
        {
            if (size - at < 3)
                return false;
            slot = SlotOf(true, record[at] & 0x3F);
            count = Get16(record + at + 1);
            at += 3;
        }
        else
        {
            slot = static_cast<int32_t>(array) + 1;
            count = array == 0 ? (record[at] & 0x1F) : record[at];
            at += 1;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            if (size - at < 2)
                return false;
            const uint32_t length = Get16(record + at);
            at += 2;
            if (length > size - at)
                return false;
            if (i == 0 && slot >= 0 && found.data[slot] == nullptr && length != 0)
            {
                found.data[slot] = record + at;
                found.size[slot] = length;
            }
            at += length;
        }
    }
    for (uint32_t slot = FirstSlot(h265); slot < 3; ++slot)
    {
        if (found.data[slot] == nullptr)
            return false;
    }
    sets = found;
    return true;
}

void VideoConfigRecordRelease(SVideoConfigRecord& record)
{
    TrackedDeleteArray(record.avc.extradata, TAVO_HERE);
    TrackedDeleteArray(record.hevc.extradata, TAVO_HERE);
    record.avc.extradata = nullptr;
    record.hevc.extradata = nullptr;
}

EVideoConfigChange VideoConfigCompare(bool h265, const uint8_t* inUse, uint32_t inUseSize,
                                      const SVideoConfigSets& found, SVideoConfigRecord& made)
{
    memset(&made, 0, sizeof(made));
    made.h265 = h265;
    SVideoConfigSets current;
    VideoConfigRecordSets(h265, inUse, inUseSize, current);
    // A set the picture lacks is the one in use.
    SVideoConfigSets sets;
    bool changed = false;
    for (uint32_t slot = 0; slot < 3; ++slot)
    {
        const bool carried = found.data[slot] != nullptr;
        sets.data[slot] = carried ? found.data[slot] : current.data[slot];
        sets.size[slot] = carried ? found.size[slot] : current.size[slot];
        changed = changed || (carried && !SameUnit(found.data[slot], found.size[slot], current.data[slot],
                                                   current.size[slot]));
    }
    if (!changed)
        return EVideoConfigChange::kSame;
    for (uint32_t slot = FirstSlot(h265); slot < 3; ++slot)
    {
        if (sets.data[slot] == nullptr || sets.size[slot] == 0)
            return EVideoConfigChange::kUnreadable;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0;
    bool readable = false;
    if (h265)
    {
        SdpMakeHevcConfig(made.hevc, sets.data[0], sets.size[0], sets.data[1], sets.size[1], sets.data[2],
                          sets.size[2]);
        readable = made.hevc.extradata != nullptr && made.hevc.extradataSize > 23 &&
                   ParseH265Sps(&width, &height, &frameRate, made.hevc.extradata + 23,
                                made.hevc.extradataSize - 23) == 0;
    }
    else
    {
        SdpMakeAvcConfig(made.avc, sets.data[1], sets.size[1], sets.data[2], sets.size[2]);
        readable = made.avc.extradata != nullptr &&
                   ParseAvcConfigSps(&width, &height, &frameRate, made.avc.extradata, made.avc.extradataSize) == 0;
    }
    if (!readable || width == 0 || height == 0)
    {
        VideoConfigRecordRelease(made);
        return EVideoConfigChange::kUnreadable;
    }
    return EVideoConfigChange::kChanged;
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

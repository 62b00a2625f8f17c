#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Default values of whole field groups, in host order, by box id and stream
// kind (0 file level, 1 video, 2 audio, 3 text).
struct SMvhdFieldDefaults
{
    uint16_t preferredVolume;
    uint16_t reserved;
    uint32_t rate;
    uint32_t matrix[9];
};

struct STkhdFieldDefaults
{
    int16_t layer;
    int16_t alternateGroup;
    uint16_t volume;
    uint16_t reserved;
    uint32_t matrix[9];
    uint32_t width;
    uint32_t height;
    uint32_t flags;
};

struct SVmhdFieldDefaults
{
    uint16_t graphicsMode;
    uint16_t opColor[3];
};

struct SSmhdFieldDefaults
{
    int16_t balance;
};

struct SGminFieldDefaults
{
    uint16_t values[5];
};

struct SVisualSampleEntryFieldDefaults
{
    uint32_t reserved[2];
    uint32_t horizontalResolution;
    uint32_t verticalResolution;
    uint32_t dataSize;
    uint16_t depth;
};

struct STextSampleEntryFieldDefaults
{
    uint32_t displayFlags;
    uint32_t textJustification;
    uint16_t background[4];
    uint16_t values[8];
    uint32_t reserved;
};

static_assert(sizeof(SMvhdFieldDefaults) == 44, "mvhd group");
static_assert(sizeof(STkhdFieldDefaults) == 56, "tkhd group");
static_assert(sizeof(SVmhdFieldDefaults) == 8, "vmhd group");
static_assert(sizeof(SSmhdFieldDefaults) == 2, "smhd group");
static_assert(sizeof(SGminFieldDefaults) == 10, "gmin group");
static_assert(sizeof(SVisualSampleEntryFieldDefaults) == 24, "visual sample entry group");
static_assert(sizeof(STextSampleEntryFieldDefaults) == 36, "text sample entry group");

// Fills `out` with the defaults of the group: 0; 40 when the stream kind does
// not fit the box id, 41 when `size` is not the group's size, 42 for a box id
// without defaults.
uint32_t GetDefaultBoxFieldValues(uint32_t boxId, uint32_t kind, void* out, uint32_t size);

} // namespace IsoBaseMediaObjects
} // namespace MMF

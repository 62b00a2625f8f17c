/*
 * Builds the default values of one box's field group for one stream kind. Each case fills a
 * value-initialised struct, so reserved and unset fields are zero, sets the non-zero fields and
 * copies the struct out through Give. The kind is checked before the size, so a call with both
 * wrong answers 40 and not 41.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

enum EKind : uint32_t
{
    KIND_FILE = 0,
    KIND_VIDEO = 1,
    KIND_AUDIO = 2,
    KIND_TEXT = 3
};

// Answers 41 and leaves out untouched when out is null or size differs from the group's size.
// Otherwise it copies the whole group and answers 0.
template <typename T>
uint32_t Give(const T& group, void* out, uint32_t size)
{
    if (out == nullptr || size != sizeof(T))
    {
        return 41;
    }
    std::memcpy(out, &group, sizeof(T));
    return 0;
}

} // namespace

uint32_t GetDefaultBoxFieldValues(uint32_t boxId, uint32_t kind, void* out, uint32_t size)
{
    switch (boxId)
    {
    case BOX_ID_MVHD:
    {
        if (kind != KIND_FILE)
        {
            return 40;
        }
        SMvhdFieldDefaults group{};
        group.preferredVolume = 0x00FF;
        group.rate = 0x00010000;
        std::memcpy(group.matrix, kUnityMatrix, sizeof(kUnityMatrix));
        // Example: BOX_ID_MVHD with kind 0 and size 44 fills the group and answers 0. With size 40
        // it answers 41.
        return Give(group, out, size);
    }
    case BOX_ID_TKHD:
    {
        if (kind != KIND_VIDEO && kind != KIND_AUDIO && kind != KIND_TEXT)
        {
            return 40;
        }
        STkhdFieldDefaults group{};
        group.layer = kind == KIND_TEXT ? -1 : 0;
        group.volume = kind == KIND_AUDIO ? 0x0100 : 0;
        std::memcpy(group.matrix, kUnityMatrix, sizeof(kUnityMatrix));
        return Give(group, out, size);
    }
    case BOX_ID_VMHD:
        return kind == KIND_VIDEO ? Give(SVmhdFieldDefaults{}, out, size) : 40;
    case BOX_ID_SMHD:
        return kind == KIND_AUDIO ? Give(SSmhdFieldDefaults{}, out, size) : 40;
    case BOX_ID_GMIN:
        // The five gmin values are given directly in the braces.
        return kind == KIND_TEXT ? Give(SGminFieldDefaults{{0x0040, 0x0080, 0x0080, 0x0080, 0}}, out, size) : 40;
    case BOX_ID_STSD:
        if (kind == KIND_VIDEO)
        {
            SVisualSampleEntryFieldDefaults group{};
            group.horizontalResolution = 0x00480000;
            group.verticalResolution = 0x00480000;
            group.depth = 24;
            return Give(group, out, size);
        }
        if (kind == KIND_TEXT)
        {
            STextSampleEntryFieldDefaults group{};
            group.textJustification = 1;
            const uint16_t values[8] = {0, 0, 0, 3, 0, 0xFFFF, 0xFFFF, 0xFFFF};
            std::memcpy(group.values, values, sizeof(values));
            return Give(group, out, size);
        }
        // A known box id asked for with a kind it has no group for answers 40. Example:
        // BOX_ID_STSD with kind 2 (audio) answers 40, not 42.
        return 40;
    default:
        return 42;
    }
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

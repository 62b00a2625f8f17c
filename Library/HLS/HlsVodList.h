#pragma once
// The segments of an HLS VOD playlist of one track of an MP4 file: (start,
// duration) pairs in milliseconds whose boundaries fall on the track's sync
// samples about every hlsVodMaxSegmentLengthSec.

#include <cstdint>

namespace MMF
{
class CBaseMediaReaderInterfaceObject;
}
struct SMediaContainerSettings;

struct SHlsVodListEntry
{
    uint64_t start;     // ms
    uint32_t duration;  // ms
    uint32_t reserved;
};
static_assert(sizeof(SHlsVodListEntry) == 16, "16-byte entries");

// Owns its entry array; the owner deletes the list (TrackedDestroy).
struct SHlsVodList
{
    SHlsVodList();
    ~SHlsVodList();
    SHlsVodList(const SHlsVodList&) = delete;
    SHlsVodList& operator=(const SHlsVodList&) = delete;

    uint32_t GetCount() const { return count; }
    // Null when the list has no array or the index lies past its end.
    const SHlsVodListEntry* GetEntry(uint32_t index) const;

    SHlsVodListEntry* entries;  // null for an empty list
    uint32_t count;
};

// The list of the track, whose reading parameters must give milliseconds;
// null when the reader fails, memory runs out or the segment length is 0.
// A track without a sync sample table has every sample as a sync sample.
SHlsVodList* GenerateHlsVodList(MMF::CBaseMediaReaderInterfaceObject& reader, uint32_t trackIndex,
                                const SMediaContainerSettings& settings);
// Deletes a list made by GenerateHlsVodList; null is ignored.
void FreeHlsVodList(SHlsVodList* list);

#include "Library/HLS/HlsVodList.h"

#include <cstdint>
#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Library/HLS/HlsSampleNavigator.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace
{
// Entries gather in blocks while the track is walked and are copied into
// one array at the end.
class CEntryBlocks
{
public:
    static const uint32_t kBlockEntries = 30;
    // A list of more segments than a file of eleven days in 1 s segments
    // comes only from damaged time tables (billions of samples, or times
    // that leap by days): it is refused rather than walked for hours into
    // gigabytes of entries.
    static const uint32_t kMaxEntries = 1000000;

    CEntryBlocks() : m_first(nullptr), m_last(nullptr), m_count(0) {}
    ~CEntryBlocks()
    {
        while (m_first != nullptr)
        {
            SBlock* next = m_first->next;
            TrackedDestroy(m_first, TAVO_HERE);
            m_first = next;
        }
    }
    uint32_t Count() const { return m_count; }

    // false without memory or once the list is full (kMaxEntries).
    bool Append(uint64_t start, uint64_t duration)
    {
        if (m_count >= kMaxEntries) return false;
        if (m_last == nullptr || m_last->used == kBlockEntries)
        {
            SBlock* block = TrackedConstruct<SBlock>(TAVO_HERE);
            if (block == nullptr) return false;
            if (m_last != nullptr)
                m_last->next = block;
            else
                m_first = block;
            m_last = block;
        }
        SHlsVodListEntry& entry = m_last->entries[m_last->used++];
        entry.start = start;
        entry.duration = duration > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(duration);
        entry.reserved = 0;
        ++m_count;
        return true;
    }

    void CopyTo(SHlsVodListEntry* out) const
    {
        for (const SBlock* block = m_first; block != nullptr; block = block->next)
        {
            std::memcpy(out, block->entries, block->used * sizeof(SHlsVodListEntry));
            out += block->used;
        }
    }

private:
    struct SBlock
    {
        SBlock() : next(nullptr), used(0), entries() {}
        SBlock* next;
        uint32_t used;
        SHlsVodListEntry entries[kBlockEntries];
    };
    SBlock* m_first;
    SBlock* m_last;
    uint32_t m_count;
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Walks the track's sync samples into entries; false on a failure.
bool CutTrack(CHlsSampleNavigator& navigator, uint64_t length, CEntryBlocks& entries)
{
    uint64_t begin = 0;
    uint32_t code = navigator.GetFirstSyncTime(begin);
    if (code != MMF::MMF_OK && code != MMF::MMF_ERROR_ENUMERATION_END)
    {
        return true;  // a track whose times cannot be walked gives no entry
    }
    if (code == MMF::MMF_OK)
    {
        for (;;)
        {
            const uint64_t target = SaturatingAdd(begin, length);
            uint64_t found = 0;
            code = navigator.GetSyncSampleFor(target, found);
            if (code == MMF::MMF_ERROR_ENUMERATION_END) break;
            if (code != MMF::MMF_OK) return false;
            // A sync sample past the target keeps the segment at its length:
            // the next one begins later (a discontinuity in the playlist).
            if (!entries.Append(begin, target < found ? length : found - begin)) return false;
            begin = found;
        }
    }
    uint64_t end = 0;
    if (navigator.GetEndTime(end) != MMF::MMF_OK) return false;
    // From the last sync sample to the track's end is one segment, however
    // long: a segment must begin at a sync sample.
    if (end > begin && !entries.Append(begin, end - begin)) return false;
    return true;
}
} // namespace

SHlsVodList::SHlsVodList() : entries(nullptr), count(0) {}

SHlsVodList::~SHlsVodList()
{
    if (entries != nullptr) TrackedDeleteArray(entries, TAVO_HERE);
    entries = nullptr;
    count = 0;
}

const SHlsVodListEntry* SHlsVodList::GetEntry(uint32_t index) const
{
    if (entries == nullptr || index >= count) return nullptr;
    return &entries[index];
}

SHlsVodList* GenerateHlsVodList(MMF::CBaseMediaReaderInterfaceObject& reader, uint32_t trackIndex,
                                const SMediaContainerSettings& settings)
{
    const uint64_t length = static_cast<uint64_t>(settings.hlsVodMaxSegmentLengthSec) * 1000;
    if (length == 0) return nullptr;  // every segment would be empty
    CHlsSampleNavigator navigator;
    if (navigator.Open(reader, trackIndex) != MMF::MMF_OK) return nullptr;
    CEntryBlocks blocks;
    if (!CutTrack(navigator, length, blocks)) return nullptr;
    navigator.Close();

    SHlsVodList* list = TrackedConstruct<SHlsVodList>(TAVO_HERE);
    if (list == nullptr) return nullptr;
    if (blocks.Count() > SIZE_MAX / sizeof(SHlsVodListEntry))
    {
        TrackedDestroy(list, TAVO_HERE);
        return nullptr;
    }
    if (blocks.Count() != 0)
    {
        void* memory = TrackedNewArrayNothrow(static_cast<size_t>(blocks.Count()) * sizeof(SHlsVodListEntry), TAVO_HERE);
        if (memory == nullptr)
        {
            TrackedDestroy(list, TAVO_HERE);
            return nullptr;
        }
        list->entries = static_cast<SHlsVodListEntry*>(memory);
        blocks.CopyTo(list->entries);
        list->count = blocks.Count();
    }
    return list;
}

void FreeHlsVodList(SHlsVodList* list)
{
    TrackedDestroy(list, TAVO_HERE);
}

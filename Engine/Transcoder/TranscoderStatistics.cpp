/*
 * Turns one TranscoderStatistics response into a host result and keeps the per-service result
 * list. Parsing reads the head and checks every size against the blocks the reader kept. It then
 * gathers name offsets from the string block and makes one malloc holding the entries, the result
 * head and a copy of the strings, pointing each entry's name into that copy. A service that failed
 * gets a head-only result with count -1; insertion keeps the list ordered, and release picks each
 * allocation's start from count.
 */
#include "Engine/Transcoder/TranscoderStatistics.h"

#include <cstdlib>
#include <cstring>

#include "Engine/Transcoder/MessageParameters.h"

namespace {

// Six 8-byte and three 4-byte fields make 60; an entry wider than this has its trailing bytes
// skipped by stepping entrySize.
const uint32_t kEntryWireSize = 60;
// Entries whose name is a null text point here, outside the result allocation.
const char kEmptyName[] = "";

}  // namespace

bool ReadTranscoderStatisticsHead(const STranscoderResponse& r, STranscoderStatisticsHead& head)
{
    // Fields are read in wire order and the ones the head does not keep are read into throwaway
    // values; any short read fails the head.
    CBufferParametersAccess p;
    p.Init(r.fixedPart, r.fixedSize);
    uint64_t v64;
    uint32_t v32;
    return p.ReadU32(head.requestNumber) && p.ReadU64(v64) && p.ReadU64(v64) && p.ReadU32(v32) &&
           p.ReadU64(v64) && p.ReadU64(v64) && p.ReadU32(head.entryCount) && p.ReadU32(head.entriesSize) &&
           p.ReadU32(head.entrySize) && p.ReadU32(head.stringCount) && p.ReadU32(head.stringsSize);
}

STranscoderStatistics* ParseTranscoderStatistics(const STranscoderResponse& r, uint32_t serviceId)
{
    STranscoderStatisticsHead h;
    if (r.statisticsDropped || !ReadTranscoderStatisticsHead(r, h))
        return nullptr;
    // For example, 10 entries of entrySize 64 need entriesSize of at least 640, and no more than
    // the reader kept.
    if (h.entryCount == 0 || h.stringCount == 0 || h.stringsSize == 0 || h.entrySize < kEntryWireSize)
        return nullptr;
    // Sizes from the service are summed in 64 bits: a product near 2^32
    // never wraps into a small one.
    if (static_cast<uint64_t>(h.entryCount) * h.entrySize > h.entriesSize || h.entriesSize > r.entriesSize ||
        h.stringsSize > r.stringsSize)
        return nullptr;
    // Each string lies inside the block and ends with its NUL, so every
    // name handed out is terminated inside the copy. Offsets of the names
    // are gathered first.
    if (h.stringCount > h.stringsSize / 4)
        return nullptr;
    // The preceding check bounds stringCount, and so this array, by the size of the string block.
    uint32_t* nameAt = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * h.stringCount));
    if (!nameAt)
        return nullptr;
    CBufferParametersAccess s;
    s.Init(r.strings, h.stringsSize);
    for (uint32_t i = 0; i < h.stringCount; i++) {
        uint32_t offset, length;
        if (!s.ReadStringRef(offset, length)) {
            std::free(nameAt);
            return nullptr;
        }
        uint32_t count = s.GetPosition() - offset;  // the string's bytes with its NUL
        // A zero-length string is marked UINT32_MAX so its entries get kEmptyName.
        if (count == 0) {
            nameAt[i] = UINT32_MAX;  // a null text
        } else if (r.strings[offset + count - 1] != 0) {
            std::free(nameAt);
            return nullptr;
        } else {
            nameAt[i] = offset;
        }
    }

    // The entries come first so ReleaseTranscoderStatistics can free from the entries pointer; the
    // head follows, then the names.
    size_t entriesBytes = sizeof(STranscoderStatisticsEntry) * static_cast<size_t>(h.entryCount);
    size_t total = entriesBytes + sizeof(STranscoderStatistics) + h.stringsSize;
    // Both the multiplication and the sum are checked for wrapping before malloc.
    if (entriesBytes / sizeof(STranscoderStatisticsEntry) != h.entryCount || total < entriesBytes) {
        std::free(nameAt);
        return nullptr;
    }
    uint8_t* block = static_cast<uint8_t*>(std::malloc(total));
    if (!block) {
        std::free(nameAt);
        return nullptr;
    }
    STranscoderStatisticsEntry* entries = reinterpret_cast<STranscoderStatisticsEntry*>(block);
    STranscoderStatistics* result = reinterpret_cast<STranscoderStatistics*>(block + entriesBytes);
    char* names = reinterpret_cast<char*>(block + entriesBytes + sizeof(STranscoderStatistics));
    // The names are copied so they outlive the reader's buffers, which the next message reuses.
    std::memcpy(names, r.strings, h.stringsSize);

    CBufferParametersAccess e;
    for (uint32_t i = 0; i < h.entryCount; i++) {
        STranscoderStatisticsEntry& x = entries[i];
        // Each entry starts at its own entrySize stride and only its first 60 bytes are read.
        e.Init(r.entries + static_cast<size_t>(i) * h.entrySize, kEntryWireSize);
        e.ReadU64(x.valueA);
        e.ReadU64(x.position);
        e.ReadU64(x.pixelsDecoded);
        e.ReadU32(x.framesDecoded);
        e.ReadU64(x.pixelsEncoded);
        e.ReadU32(x.framesEncoded);
        e.ReadU64(x.bytesFromServer);
        e.ReadU64(x.bytesToServer);
        e.ReadU32(x.nameIndex);
        // An index at or past stringCount fails the whole result rather than reading outside
        // nameAt.
        if (x.nameIndex >= h.stringCount) {
            std::free(block);
            std::free(nameAt);
            return nullptr;
        }
        x.name = nameAt[x.nameIndex] == UINT32_MAX ? kEmptyName : names + nameAt[x.nameIndex];
    }
    std::free(nameAt);
    result->next = nullptr;
    result->serviceId = serviceId;
    result->entries = entries;
    result->count = static_cast<int32_t>(h.entryCount);
    // An entryCount above INT32_MAX turns negative here and is refused, since a negative count
    // means a failed service.
    if (result->count < 0) {  // more entries than the record can count
        std::free(block);
        return nullptr;
    }
    return result;
}

STranscoderStatistics* MakeFailedTranscoderStatistics(uint32_t serviceId)
{
    // A head alone with null entries, freed as itself on release.
    STranscoderStatistics* result = static_cast<STranscoderStatistics*>(std::malloc(sizeof(STranscoderStatistics)));
    if (!result)
        return nullptr;
    result->next = nullptr;
    result->serviceId = serviceId;
    result->entries = nullptr;
    result->count = -1;
    return result;
}

void InsertTranscoderStatistics(STranscoderStatistics** head, STranscoderStatistics* result)
{
    // Equal ids go after existing ones: inserting id 2 into 1, 2, 3 gives 1, 2, new 2, 3.
    while (*head && (*head)->serviceId <= result->serviceId)
        head = &(*head)->next;
    result->next = *head;
    *head = result;
}

void ReleaseTranscoderStatistics(STranscoderStatistics* list)
{
    while (list) {
        STranscoderStatistics* next = list->next;
        // A result with entries starts its allocation at the entries.
        void* block = list->count > 0 ? static_cast<void*>(list->entries) : static_cast<void*>(list);
        std::free(block);
        list = next;
    }
}

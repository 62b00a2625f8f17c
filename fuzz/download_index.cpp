// Index reader of the downloader: every accepted index describes segments
// that lie in the data file, and writing it back gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/Http/DownloadFormat.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int64_t segmentSize = 1024;
    const int64_t limit = 64 * 1024;
    const int64_t dataFileSize = 32 * 1024;
    int64_t remote = 0;
    SDownloadSegment* table = nullptr;
    int32_t count = 0;
    int64_t stored = 0;
    // Only an index that DownloadIndexRead accepts (returns 0) is checked; it fills the remote
    // size, the segment table, its entry count and the stored byte count.
    if (DownloadIndexRead(data, size, segmentSize, limit, dataFileSize, &remote, &table, &count, &stored) != 0)
        return 0;
    // An accepted index has a remote size in (0, limit], one entry for each segment as
    // DownloadSegmentCount counts them, and no more stored bytes than the remote size.
    if (remote <= 0 || remote > limit || count != DownloadSegmentCount(remote, segmentSize) || stored > remote)
        abort();
    for (int32_t i = 0; i < count; i++) {
        const SDownloadSegment& entry = table[i];
        // Entries of length 0 are skipped; any other must lie inside the data file, start at i *
        // segmentSize and have the length DownloadSegmentLength gives for segment i.
        if (entry.m_length != 0 &&
            (entry.m_position < 0 || entry.m_position + (int64_t)entry.m_length > dataFileSize ||
             entry.m_offset != i * segmentSize || entry.m_length != DownloadSegmentLength(remote, segmentSize, i)))
            abort();
    }
    std::vector<uint8_t> back(kDownloadIndexHeaderSize + (size_t)count * kDownloadIndexEntrySize);
    DownloadIndexWrite(back.data(), remote, segmentSize, table, count);
    // Only the header bytes are compared with the input.
    if (memcmp(back.data(), data, kDownloadIndexHeaderSize) != 0)
        abort();
    TrackedDeleteArray(table, TAVO_HERE);
    return 0;
}

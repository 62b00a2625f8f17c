// Loading the sample tables of a file reopened for writing. Every count is
// checked against what is left of its box in 64 bits before anything is
// read past it, so that a stored count can neither wrap a size nor send a
// read beyond the box.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// The version/flags word and the entry count.
constexpr uint64_t kCountedPayload = 8;
} // namespace

// ------------------------------------------------------------------ common

bool CBaseMediaWriterTrackTable::Load(IO::CFileIO&, const SBaseMediaBoxInfo&, const SBaseMediaTableLoadValues&)
{
    // The default loads nothing from the stored box and reports success.
    return true;
}

bool CBaseMediaWriterTrackTable::CheckPayload(const SBaseMediaBoxInfo& box, uint64_t needed)
{
    // Callers compute the needed size in 64 bits, so a large stored count cannot wrap before it
    // reaches this check.
    if (box.payloadSize < needed)
    {
        m_errorReporting.SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    return true;
}

bool CBaseMediaWriterTrackTable::LoadVersion(IO::CFileIO& io, const SBaseMediaBoxInfo& box, uint64_t minimum)
{
    if (!CheckPayload(box, minimum))
    {
        return false;
    }
    // Reads the version/flags word at the start of the payload and leaves the reader right after
    // it, where callers read their entry count next.
    uint32_t word = 0;
    if (!io.SetPosition(box.payloadPosition) || !io.ReadUInt32BE(word))
    {
        return false;
    }
    // Only version 0 is accepted; the lower 24 bits are kept as flags.
    if ((word >> 24) != 0)
    {
        m_errorReporting.SetError(MMF_ERROR_BOX_VERSION, 0);
        return false;
    }
    m_version = 0;
    m_flags = word & 0xFFFFFF;
    return true;
}

void CBaseMediaWriterTrackTable::ContinueStoredBox(const SBaseMediaBoxInfo& box, uint64_t keptBytes)
{
    // Records where the stored payload starts and how many of its bytes stay, with the kept size
    // split into two 32-bit words, so that writing resumes after the kept part and whatever lies
    // after it is replaced.
    m_contentLocationSet = true;
    m_contentLocation.locationId = 0;
    m_contentLocation.words[0] = static_cast<uint32_t>(keptBytes);
    m_contentLocation.words[1] = static_cast<uint32_t>(keptBytes >> 32);
    m_contentLocation.words[2] = 0;
    m_contentLocation.offset = box.payloadPosition;
    // The component's box header is always the 8-byte form.
    m_resumePosition = 8 + keptBytes;
}

// ------------------------------------------------------------------ stts

bool CBaseMediaWriterSttsTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues&)
{
    // The payload must hold the version word, the count and 8 bytes per entry: 8 * (n + 1) = 8 +
    // 8n.
    uint32_t n = 0;
    if (!LoadVersion(io, box, kCountedPayload) || !io.ReadUInt32BE(n) ||
        !CheckPayload(box, 8 * (static_cast<uint64_t>(n) + 1)))
    {
        return false;
    }
    if (n == 0)
    {
        // A stream that never got a sample: the table starts afresh.
        return true;
    }
    uint64_t total = 0;
    uint64_t samples = 0;
    uint32_t count = 0, delta = 0;
    uint32_t previousCount = 0, previousDelta = 0;
    // Reads every entry to sum durations and samples, and keeps the entry before the current one
    // so the last two are both at hand when the loop ends.
    for (uint32_t i = 0; i < n; ++i)
    {
        previousCount = count;
        previousDelta = delta;
        if (!io.ReadUInt32BE(count) || !io.ReadUInt32BE(delta))
        {
            return false;
        }
        total += static_cast<uint64_t>(count) * delta;
        samples += count;
    }
    // An entry with no samples at the end leaves no last sample to hold back, so the box is
    // refused.
    if (count == 0)
    {
        m_errorReporting.SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    // The last sample is held back as the pending packet: its duration is
    // decided again by the next sample.
    uint32_t kept = n - 1;
    m_runCount = count - 1;
    m_runDelta = delta;
    m_noCurrentRun = false;
    // When the last entry held only the held-back sample, the entry before it becomes the current
    // run; e.g. entries (5, 100), (1, 40) give a run of 5 at 100, no kept entries, and a total of
    // 540 - 40 = 500 where the pending sample starts.
    if (m_runCount == 0)
    {
        if (n > 1)
        {
            m_runCount = previousCount;
            m_runDelta = previousDelta;
            kept = n - 2;
        }
        else
        {
            // A single entry of one sample leaves no run, only the pending sample.
            m_noCurrentRun = true;
            m_runDelta = 0;
        }
    }
    // The held-back sample's duration is taken out of the total; the sample count still includes
    // it.
    m_totalDuration = total - delta;
    m_pendingStart = static_cast<uint32_t>(m_totalDuration);
    m_pendingCount = 1;
    m_firstPacket = false;
    m_finished = false;
    m_sampleCount = samples;
    m_entryCount = kept;
    // Entries taken back into the run state are not kept in the stored box; they are written again
    // from that state as more samples arrive or when the table is finished.
    ContinueStoredBox(box, kCountedPayload + 8 * static_cast<uint64_t>(kept));
    return true;
}

// ------------------------------------------------------------------ ctts

bool CBaseMediaWriterCttsTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues&)
{
    uint32_t n = 0;
    // Same bound as the stts box: 8 bytes of version and count plus 8 bytes per entry.
    if (!LoadVersion(io, box, kCountedPayload) || !io.ReadUInt32BE(n) ||
        !CheckPayload(box, 8 * static_cast<uint64_t>(n) + 8))
    {
        return false;
    }
    uint64_t samples = 0;
    uint32_t count = 0, offset = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        if (!io.ReadUInt32BE(count) || !io.ReadUInt32BE(offset))
        {
            return false;
        }
        samples += count;
    }
    m_sampleCount = samples;
    m_entryCount = n;
    // The last stored entry becomes the current run and is not kept in the box; with no entries
    // the run state stays as constructed.
    if (n > 0)
    {
        m_runCount = count;
        m_runOffset = offset;
        m_entryCount = n - 1;
    }
    ContinueStoredBox(box, kCountedPayload + 8 * static_cast<uint64_t>(m_entryCount));
    return true;
}

// ------------------------------------------------------------------ stsz

bool CBaseMediaWriterStszTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues&)
{
    uint32_t sampleSize = 0, sampleCount = 0;
    // The fixed part holds the version word, the sample size and the sample count, 12 bytes in
    // all.
    if (!LoadVersion(io, box, 12) || !io.ReadUInt32BE(sampleSize) || !io.ReadUInt32BE(sampleCount))
    {
        return false;
    }
    // Entries are stored only when the size is zero; a fixed size means the count alone describes
    // every sample.
    const uint64_t n = sampleSize == 0 ? sampleCount : 0;
    // The payload must hold the 12 fixed bytes plus 4 per entry: 4 * (n + 3) = 12 + 4n.
    if (!CheckPayload(box, 4 * (n + 3)))
    {
        return false;
    }
    m_sampleSize = sampleSize;
    if (sampleSize != 0)
    {
        m_totalSize = static_cast<uint64_t>(sampleSize) * sampleCount;
        m_entryCount = 0;
    }
    else
    {
        // Every stored size is read so that the byte total matches what AddSample would have
        // added.
        uint64_t total = 0;
        for (uint64_t i = 0; i < n; ++i)
        {
            uint32_t size = 0;
            if (!io.ReadUInt32BE(size))
            {
                return false;
            }
            total += size;
        }
        m_totalSize = total;
        m_entryCount = sampleCount;
    }
    // The cursor for backward sums is reset; reading handlers set it again before use.
    m_chunkInfoPosition = 0;
    // Every stored entry stays, so new sizes are appended after them.
    ContinueStoredBox(box, 12 + 4 * n);
    return true;
}

// ------------------------------------------------------------------ stsc

bool CBaseMediaWriterStscTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box,
                                     const SBaseMediaTableLoadValues& values)
{
    uint32_t n = 0;
    // The payload must hold 8 bytes of version and count plus 12 bytes per entry.
    if (!LoadVersion(io, box, kCountedPayload) || !io.ReadUInt32BE(n) ||
        !CheckPayload(box, 12 * static_cast<uint64_t>(n) + 8))
    {
        return false;
    }
    uint32_t firstChunk = 0, perChunk = 0, description = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        // Only the first and the last entry matter here.
        if (i != 0 && i != n - 1)
        {
            continue;
        }
        if (!io.SetPosition(box.payloadPosition + kCountedPayload + 12 * static_cast<uint64_t>(i)) ||
            !io.ReadUInt32BE(firstChunk) || !io.ReadUInt32BE(perChunk) || !io.ReadUInt32BE(description))
        {
            return false;
        }
        if (i == 0)
        {
            m_firstSamplesPerChunk = perChunk;
        }
    }
    // After the loop firstChunk, perChunk and description hold the last entry, which
    // AddSample-side state continues from.
    if (n != 0)
    {
        m_lastFirstChunk = firstChunk;
        m_lastSamplesPerChunk = perChunk;
        m_lastDescriptionIndex = description;
    }
    // The current chunk is one past the stored chunk count and must fit in 32 bits; e.g. 7 stored
    // chunks make chunk 8 the next one.
    if (values.chunkCount >= 0xFFFFFFFFull)
    {
        m_errorReporting.SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    m_entryCount = n;
    m_currentChunk = static_cast<uint32_t>(values.chunkCount) + 1;
    m_samplesInChunk = 0;
    m_sampleCount = values.sampleCount;
    // All stored entries are kept.
    ContinueStoredBox(box, kCountedPayload + 12 * static_cast<uint64_t>(n));
    return true;
}

// ------------------------------------------------------------------ stco / co64

bool CBaseMediaWriterStcoTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box,
                                     const SBaseMediaTableLoadValues& values)
{
    // A co64 box keeps 8-byte offsets; any other type read here is taken as 4-byte stco.
    const bool wide = std::memcmp(box.type, "co64", 4) == 0;
    const uint64_t width = wide ? 8 : 4;
    uint32_t n = 0;
    if (!LoadVersion(io, box, kCountedPayload) || !io.ReadUInt32BE(n) ||
        !CheckPayload(box, width * n + kCountedPayload))
    {
        return false;
    }
    // The loaded type is kept for writing, so the rewritten box has the same offset width as the
    // stored one.
    std::memcpy(m_boxType, wide ? "co64" : "stco", 4);
    m_allow32Bit = !wide;
    m_first64BitIndex = wide ? 0 : -1;
    m_firstBase = m_currentBase = values.baseOffset;
    m_getChunkInfoIndex = -1;
    // Reads the offset at an entry index by its own seek, widening a 32-bit offset to 64 bits.
    auto readAt = [&](uint32_t index, uint64_t& offset) {
        if (!io.SetPosition(box.payloadPosition + kCountedPayload + width * index))
        {
            return false;
        }
        if (wide)
        {
            return io.ReadUInt64BE(offset);
        }
        uint32_t narrow = 0;
        const bool read = io.ReadUInt32BE(narrow);
        offset = narrow;
        return read;
    };
    m_entryCount = n;
    m_largestIndex = -1;
    if (n != 0)
    {
        // Only the first and last offsets are read; the last one is also taken as the largest, at
        // the last index.
        if (!readAt(0, m_firstOffset) || !readAt(n - 1, m_lastOffset))
        {
            return false;
        }
        m_largestOffset = m_lastOffset;
        m_largestIndex = n - 1;
    }
    // All stored offsets are kept.
    ContinueStoredBox(box, kCountedPayload + width * n);
    return true;
}

// ------------------------------------------------------------------ stss

bool CBaseMediaWriterStssTable::Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box,
                                     const SBaseMediaTableLoadValues& values)
{
    uint32_t n = 0;
    if (!LoadVersion(io, box, kCountedPayload) || !io.ReadUInt32BE(n) ||
        !CheckPayload(box, 4 * (static_cast<uint64_t>(n) + 2)))
    {
        return false;
    }
    m_entryCount = n;
    // The sample count comes from the load values, not from the entries, so the next key frame is
    // numbered after every loaded sample.
    m_samplesCounted = values.sampleCount;
    ContinueStoredBox(box, kCountedPayload + 4 * static_cast<uint64_t>(n));
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

// The tables that place samples in the file: stsz (sizes) and stco/co64
// (chunk offsets).

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// ------------------------------------------------------------ stsz

bool CBaseMediaReaderStszTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderStszTable T;
    return Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_GET_SAMPLE_SIZE, this, &T::OnGetSampleSize) &&
           Register<T>(READER_EVENT_GET_SAMPLES_SIZE, this, &T::OnGetSamplesSize);
}

bool CBaseMediaReaderStszTable::LoadHeader(const CBaseMediaReaderTable::CFileContext& header)
{
    m_sampleSize = header.m_firstValues[0];
    return CBaseMediaReaderTable::LoadHeader(header);
}

uint64_t CBaseMediaReaderStszTable::GetRequiredBytes() const
{
    // With a fixed sample size there are no per-sample entries to read, so no bytes are required
    // and OpenTableIo opens no reader. With size 0 and 100 entries, 400 bytes are required.
    return m_sampleSize != 0 ? 0 : static_cast<uint64_t>(m_entryCount) * 4;
}

bool CBaseMediaReaderStszTable::OnGoToSample(void* data)
{
    const uint64_t index = *static_cast<uint64_t*>(data);
    // Index m_entryCount (one past the last sample) is accepted here; only a later size read
    // rejects it. With no entries there is no bound at all.
    if (m_entryCount != 0 && index > m_entryCount) return Fail(MMF_ERROR_SAMPLE_INDEX);
    if (index == m_currentSample) return true;
    if (m_sampleSize == 0)
    {
        // The direction hint is used only when sizes come from entries. Reading is forward for
        // sample 0, or for a move ahead that does not land on the last entry. With 10 entries and
        // the cursor on sample 3, going to sample 9 gives 9 + 1 < 10, which is false, so reading
        // is backward.
        SetForward(index == 0 || (index > m_currentSample && index + 1 < m_entryCount));
    }
    m_currentSample = index;
    // The cached size belongs to the old sample, so it is dropped; the next OnGetSampleSize reads
    // the entry again.
    m_sizeRead = false;
    return true;
}

bool CBaseMediaReaderStszTable::OnGetSampleSize(void* data)
{
    uint32_t* size = static_cast<uint32_t*>(data);
    if (m_sampleSize != 0)
    {
        *size = m_sampleSize;
        return true;
    }
    if (!m_sizeRead)
    {
        // The size is read lazily, once per GoToSample, and then served from m_currentSize.
        if (m_currentSample >= m_entryCount) return Fail(MMF_ERROR_SAMPLE_INDEX);
        if (!SeekEntry(m_currentSample) || !ReadU32(m_currentSize)) return false;
        m_sizeRead = true;
    }
    *size = m_currentSize;
    return true;
}

bool CBaseMediaReaderStszTable::OnGetSamplesSize(void* data)
{
    SSamplesSizeData* range = static_cast<SSamplesSizeData*>(data);
    if (m_sampleSize != 0)
    {
        // With a fixed size the range is not checked against the entry count; the sum is just size
        // times count.
        range->size = static_cast<uint64_t>(m_sampleSize) * range->sampleCount;
        return true;
    }
    // The check is written as a subtraction so it cannot overflow, and the first test guarantees
    // the subtraction cannot wrap. With 10 entries, first 8 and count 3: 3 > 2, so it fails.
    if (range->firstSample > m_entryCount || range->sampleCount > m_entryCount - range->firstSample)
    {
        return Fail(MMF_ERROR_SAMPLE_INDEX);
    }
    uint64_t sum = 0;
    if (range->sampleCount != 0)
    {
        if (!HasIo()) return Fail(MMF_ERROR_SAMPLE_INDEX);
        uint32_t size = 0;
        if (m_io->IsForwardReading())
        {
            // Forward reading walks entries firstSample through firstSample + sampleCount - 1 in
            // file order.
            if (!SeekEntry(range->firstSample)) return false;
            for (uint64_t i = 0; i < range->sampleCount; ++i)
            {
                if (!ReadU32(size)) return false;
                sum += size;
            }
        }
        else
        {
            // Backward reading starts on the range's last entry and walks to its first. After each
            // 4-byte read, Skip(-8) lands on the entry before. For first 2 and count 3, entries 4,
            // 3 and 2 are read.
            if (!SeekEntry(range->firstSample + range->sampleCount - 1)) return false;
            for (uint64_t i = 0; i < range->sampleCount; ++i)
            {
                if (i != 0 && !m_io->Skip(-8)) return FailIo();
                if (!ReadU32(size)) return false;
                sum += size;
            }
        }
    }
    range->size = sum;
    return true;
}

// ------------------------------------------------------------ stco / co64

bool CBaseMediaReaderStcoTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderStcoTable T;
    return Register<T>(READER_EVENT_GO_TO_CHUNK, this, &T::OnGoToChunk) &&
           Register<T>(READER_EVENT_GET_CHUNK_OFFSET, this, &T::OnGetChunkOffset) &&
           Register<T>(READER_EVENT_GET_CHUNKS_COUNT, this, &T::OnGetChunksCount);
}

bool CBaseMediaReaderStcoTable::OnGoToChunk(void* data)
{
    const uint32_t index = *static_cast<uint32_t*>(data);
    // Unlike stsz, the index must be strictly below the count. The error code tells stco and co64
    // apart.
    if (index >= m_entryCount) return Fail(m_is64 ? MMF_ERROR_CHUNK_INDEX_64 : MMF_ERROR_CHUNK_INDEX);
    if (index == m_currentChunk) return true;
    // The direction hint follows the same rule as stsz's OnGoToSample.
    SetForward(index == 0 || (index > m_currentChunk && index + 1 < m_entryCount));
    m_currentChunk = index;
    // The cached offset belongs to the old chunk; the next OnGetChunkOffset reads the entry again.
    m_offsetRead = false;
    return true;
}

bool CBaseMediaReaderStcoTable::OnGetChunkOffset(void* data)
{
    if (!m_offsetRead)
    {
        if (m_currentChunk >= m_entryCount) return Fail(m_is64 ? MMF_ERROR_CHUNK_INDEX_64 : MMF_ERROR_CHUNK_INDEX);
        if (!SeekEntry(m_currentChunk)) return false;
        // co64 entries are 8-byte offsets. stco entries are 32-bit and widened, so callers always
        // get a uint64_t.
        if (m_is64)
        {
            if (!ReadU64(m_chunkOffset)) return false;
        }
        else
        {
            uint32_t offset = 0;
            if (!ReadU32(offset)) return false;
            m_chunkOffset = offset;
        }
        m_offsetRead = true;
    }
    *static_cast<uint64_t*>(data) = m_chunkOffset;
    return true;
}

bool CBaseMediaReaderStcoTable::OnGetChunksCount(void* data)
{
    *static_cast<uint32_t*>(data) = m_entryCount;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

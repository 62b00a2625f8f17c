#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
const uint32_t kTagTableObject = 10;
const uint64_t kNone = ~static_cast<uint64_t>(0);
} // namespace

// ------------------------------------------------------------ table header

bool CBaseMediaReaderTable::CFileContext::ReadTableHeader(IO::CFileIO& io, const SBoxPathElement& box,
                                                          uint32_t sampleSizeOverride, CErrorReporting* errors)
{
    const bool stsz = m_tableId == STSZ_TABLE;
    const uint64_t fixed = stsz ? 12 : 8;
    if (box.payloadSize < fixed)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    uint8_t version = 0;
    if (!io.SetPosition(box.payloadPosition) || !io.ReadUInt8(version)) return false;
    if (version != 0)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_BOX_VERSION, version);
        return false;
    }
    if (!io.Skip(3)) return false;
    if (stsz)
    {
        if (sampleSizeOverride != 0)
        {
            if (!io.Skip(4)) return false;
            m_firstValues[0] = sampleSizeOverride;
        }
        else if (!io.ReadUInt32BE(m_firstValues[0]))
        {
            return false;
        }
    }
    if (!io.ReadUInt32BE(m_entryCount) || !io.GetPosition(m_firstEntryPosition)) return false;
    m_entriesByteCount = box.payloadSize - fixed;
    // The first entry's values come with the header, when the box holds it;
    // a box too short for its entries fails when the table takes the header.
    if (m_entryCount != 0 && m_entriesByteCount >= CBaseMediaReaderTable::GetEntrySize(m_tableId))
    {
        return ReadFirstEntryValues(io);
    }
    return true;
}

bool CBaseMediaReaderTable::CFileContext::ReadFirstEntryValues(IO::CFileIO&)
{
    return true;
}

bool CBaseMediaReaderSttsTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    return io.Skip(4) && io.ReadUInt32BE(m_firstValues[0]);
}

bool CBaseMediaReaderCttsTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    return io.ReadUInt32BE(m_firstValues[0]) && io.ReadUInt32BE(m_firstValues[1]);
}

bool CBaseMediaReaderStscTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    return io.Skip(4) && io.ReadUInt32BE(m_firstValues[0]);
}

bool CBaseMediaReaderStssTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    return io.ReadUInt32BE(m_firstValues[0]);
}

// ------------------------------------------------------------ table base

CBaseMediaReaderTable::CBaseMediaReaderTable(CErrorReporting* errors, uint32_t trackIndex, uint32_t tableId,
                                             CProviderOfTableAccessObject* provider, CBaseMediaEvents* events)
    : m_errors(errors), m_trackIndex(trackIndex), m_tableId(tableId), m_entriesStart(0), m_entryCount(0),
      m_firstEntryPosition(0), m_firstValues{0, 0}, m_provider(provider), m_events(events), m_io(nullptr)
{
}

CBaseMediaReaderTable::~CBaseMediaReaderTable()
{
    MMF_DELETE(m_io);
}

uint32_t CBaseMediaReaderTable::GetEntrySize(uint32_t tableId)
{
    switch (tableId)
    {
    case STTS_TABLE:
    case CTTS_TABLE:
    case CO64_TABLE: return 8;
    case STSC_TABLE: return 12;
    default: return 4;
    }
}

bool CBaseMediaReaderTable::Initialize()
{
    return RegisterEventHandlers();
}

bool CBaseMediaReaderTable::LoadHeader(const CFileContext& header)
{
    m_entryCount = header.m_entryCount;
    m_firstEntryPosition = header.m_firstEntryPosition;
    m_firstValues[0] = header.m_firstValues[0];
    m_firstValues[1] = header.m_firstValues[1];
    const uint64_t required = GetRequiredBytes();
    // The provider takes 32-bit sizes; a larger table cannot be a real one.
    if (header.m_entriesByteCount < required || required > 0xFFFFFFFFu - 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    return true;
}

uint64_t CBaseMediaReaderTable::GetRequiredBytes() const
{
    return static_cast<uint64_t>(m_entryCount) * GetEntrySize(m_tableId);
}

bool CBaseMediaReaderTable::OpenTableIo()
{
    MMF_DELETE(m_io);
    m_io = nullptr;
    const uint64_t required = GetRequiredBytes();
    if (required == 0) return true;
    if (m_provider == nullptr) return Fail(MMF_ERROR_NOT_AVAILABLE);
    IO::CFileIO* io = nullptr;
    if (!m_provider->GetTableReader(m_trackIndex, static_cast<EBaseMediaTableId>(m_tableId), m_firstEntryPosition,
                                    static_cast<uint32_t>(required), &io))
    {
        return false;
    }
    m_io = io;
    if (m_io == nullptr) return true;
    if (!m_io->GetPosition(m_entriesStart)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::Fail(uint32_t code)
{
    if (m_errors != nullptr) m_errors->SetError(code, m_tableId);
    return false;
}

bool CBaseMediaReaderTable::FailIo()
{
    uint32_t code = 0;
    int32_t detail = 0;
    if (m_io != nullptr) m_io->GetLastError(&code, &detail);
    if (m_errors != nullptr) m_errors->SetError(code != 0 ? code : MMF_ERROR_BOX_MALFORMED, static_cast<uint32_t>(detail));
    return false;
}

bool CBaseMediaReaderTable::SeekEntry(uint64_t entry, uint32_t byteOffset)
{
    if (m_io == nullptr || entry >= m_entryCount) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!m_io->SetPosition(m_entriesStart + entry * GetEntrySize(m_tableId) + byteOffset)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::ReadU32(uint32_t& value)
{
    if (!m_io->ReadUInt32BE(value)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::ReadU64(uint64_t& value)
{
    if (!m_io->ReadUInt64BE(value)) return FailIo();
    return true;
}

void CBaseMediaReaderTable::SetForward(bool forward)
{
    if (m_io != nullptr) m_io->SetForwardReading(forward);
}

// Reads the two 32-bit fields of an 8-byte entry, backwards (second field
// first) when the table walks down.
static bool ReadPair(IO::CFileIO* io, bool forward, uint32_t& first, uint32_t& second)
{
    if (forward) return io->ReadUInt32BE(first) && io->ReadUInt32BE(second);
    return io->Skip(4) && io->ReadUInt32BE(second) && io->Skip(-8) && io->ReadUInt32BE(first);
}

// ------------------------------------------------------------ table array

CBaseMediaReaderTables::~CBaseMediaReaderTables()
{
    for (uint32_t i = 0; i < m_tablesNumber; ++i) MMF_DELETE(m_tables[i]);
}

void CBaseMediaReaderTables::AddTable(CBaseMediaReaderTable* table)
{
    if (!(m_tablesNumber < kMaxTables - 1)) MMFAssertFailed("m_tablesNumber < 20 - 1", __FILE__, __LINE__, __func__);
    m_tables[m_tablesNumber++] = table;
}

CBaseMediaReaderTable* CBaseMediaReaderTables::operator[](uint32_t index) const
{
    if (!(index < m_tablesNumber)) MMFAssertFailed("index < m_tablesNumber", __FILE__, __LINE__, __func__);
    return m_tables[index];
}

CBaseMediaReaderTable* CBaseMediaReaderTables::FindById(uint32_t tableId) const
{
    for (uint32_t i = 0; i < m_tablesNumber; ++i)
    {
        if (m_tables[i]->GetTableId() == tableId) return m_tables[i];
    }
    return nullptr;
}

CBaseMediaReaderTable* CreateReaderTable(uint32_t tableId, CErrorReporting* errors, uint32_t trackIndex,
                                         CProviderOfTableAccessObject* provider, CBaseMediaEvents* events)
{
    CBaseMediaReaderTable* table = nullptr;
    switch (tableId)
    {
    case STTS_TABLE:
        table = MMF_NEW(CBaseMediaReaderSttsTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case CTTS_TABLE:
        table = MMF_NEW(CBaseMediaReaderCttsTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STSZ_TABLE:
        table = MMF_NEW(CBaseMediaReaderStszTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STSC_TABLE:
        table = MMF_NEW(CBaseMediaReaderStscTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STCO_TABLE:
    case CO64_TABLE:
        table = MMF_NEW(CBaseMediaReaderStcoTable, kTagTableObject, errors, trackIndex, tableId, provider, events);
        break;
    case STSS_TABLE:
        table = MMF_NEW(CBaseMediaReaderStssTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    default: MMFAssertFailed("((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE))", __FILE__, __LINE__, __func__);
    }
    if (table == nullptr && errors != nullptr) errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    return table;
}

CBaseMediaReaderTable::CFileContext* CreateReaderTableHeader(uint32_t tableId, CErrorReporting* errors)
{
    const uint32_t tag = 10;
    CBaseMediaReaderTable::CFileContext* header = nullptr;
    switch (tableId)
    {
    case STTS_TABLE: header = MMF_NEW(CBaseMediaReaderSttsTable::CFileContext, tag); break;
    case CTTS_TABLE: header = MMF_NEW(CBaseMediaReaderCttsTable::CFileContext, tag); break;
    case STSZ_TABLE: header = MMF_NEW(CBaseMediaReaderStszTable::CFileContext, tag); break;
    case STSC_TABLE: header = MMF_NEW(CBaseMediaReaderStscTable::CFileContext, tag); break;
    case STSS_TABLE: header = MMF_NEW(CBaseMediaReaderStssTable::CFileContext, tag); break;
    case STCO_TABLE:
    case CO64_TABLE: header = MMF_NEW(CBaseMediaReaderTable::CFileContext, tag, tableId); break;
    default: MMFAssertFailed("((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE))", __FILE__, __LINE__, __func__);
    }
    if (header == nullptr && errors != nullptr) errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    return header;
}

// ------------------------------------------------------------ stts

bool CBaseMediaReaderSttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderSttsTable T;
    return Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_SET_TOTAL_DURATION, this, &T::OnSetTotalDuration) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_GET_DECODING_TIME, this, &T::OnGetDecodingTime) &&
           Register<T>(READER_EVENT_GET_SAMPLE_DURATION, this, &T::HandleGetSampleDurationEvent) &&
           Register<T>(READER_EVENT_MOVE_DECODING_TIME, this, &T::OnMoveDecodingTime);
}

bool CBaseMediaReaderSttsTable::OnSetSamplesCount(void* data)
{
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderSttsTable::OnSetTotalDuration(void* data)
{
    m_totalDuration = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderSttsTable::ReadEntry(uint32_t index)
{
    if (!SeekEntry(index)) return false;
    uint32_t count = 0, delta = 0;
    if (!ReadPair(m_io, m_io->IsForwardReading(), count, delta)) return FailIo();
    m_currentEntry = index;
    m_entrySampleCount = count;
    m_entryDelta = delta;
    m_entryRead = true;
    return true;
}

bool CBaseMediaReaderSttsTable::GoToSample(uint64_t target)
{
    if (target == m_currentSample && (m_entryRead || target != 0)) return true;
    if (target == 0)
    {
        m_currentSample = 0;
        m_decodingTime = 0;
        m_currentEntry = 0;
        m_entryFirstSample = 0;
        m_entryRead = false;
        SetForward(true);
        return true;
    }
    if (m_entryCount == 0) return Fail(MMF_ERROR_TABLE_END);
    if (m_totalSamples != 0 && target == m_totalSamples - 1)
    {
        // The last sample: one read of the last entry.
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
        const uint64_t delta = m_entryDelta;
        if (m_entrySampleCount != 0 && m_entrySampleCount <= m_totalSamples && delta <= m_totalDuration)
        {
            m_entryFirstSample = m_totalSamples - m_entrySampleCount;
            m_decodingTime = m_totalDuration - delta;
            m_currentSample = target;
            return true;
        }
        // Totals that do not agree with the table: walk from the start.
        m_currentSample = 0;
        m_decodingTime = 0;
        m_currentEntry = 0;
        m_entryFirstSample = 0;
        m_entryRead = false;
    }
    if (!m_entryRead)
    {
        SetForward(true);
        if (!ReadEntry(0)) return false;
        m_entryFirstSample = 0;
        while (m_entrySampleCount == 0)
        {
            if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry + 1)) return false;
        }
    }
    if (target > m_currentSample)
    {
        SetForward(true);
        while (m_currentSample < target)
        {
            const uint64_t lastInEntry = m_entryFirstSample + m_entrySampleCount - 1;
            if (m_currentSample < lastInEntry)
            {
                uint64_t step = target - m_currentSample;
                if (step > lastInEntry - m_currentSample) step = lastInEntry - m_currentSample;
                m_currentSample += step;
                m_decodingTime += step * m_entryDelta;
                continue;
            }
            const uint64_t leavingDelta = m_entryDelta;
            do
            {
                if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
                if (!ReadEntry(m_currentEntry + 1)) return false;
            } while (m_entrySampleCount == 0);
            ++m_currentSample;
            m_entryFirstSample = m_currentSample;
            m_decodingTime += leavingDelta;
        }
        return true;
    }
    SetForward(false);
    while (m_currentSample > target)
    {
        if (m_currentSample > m_entryFirstSample)
        {
            uint64_t step = m_currentSample - target;
            if (step > m_currentSample - m_entryFirstSample) step = m_currentSample - m_entryFirstSample;
            m_currentSample -= step;
            m_decodingTime -= step * m_entryDelta;
            continue;
        }
        do
        {
            if (m_currentEntry == 0) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry - 1)) return false;
        } while (m_entrySampleCount == 0);
        if (m_entrySampleCount > m_entryFirstSample) return Fail(MMF_ERROR_TABLE_END);
        m_entryFirstSample -= m_entrySampleCount;
        --m_currentSample;
        m_decodingTime -= m_entryDelta;
    }
    return true;
}

bool CBaseMediaReaderSttsTable::OnGoToSample(void* data)
{
    return GoToSample(*static_cast<uint64_t*>(data));
}

bool CBaseMediaReaderSttsTable::OnGetDecodingTime(void* data)
{
    *static_cast<uint64_t*>(data) = m_decodingTime;
    return true;
}

bool CBaseMediaReaderSttsTable::HandleGetSampleDurationEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    *static_cast<uint32_t*>(data) = m_entryCount == 1 ? m_firstValues[0] : 0;
    return true;
}

bool CBaseMediaReaderSttsTable::OnMoveDecodingTime(void* data)
{
    SMoveDecodingTimeData* move = static_cast<SMoveDecodingTimeData*>(data);
    uint64_t target = m_currentSample;
    if (move->forward)
    {
        const uint64_t last = m_totalSamples == 0 ? 0 : m_totalSamples - 1;
        target = last - m_currentSample < move->count ? last : m_currentSample + move->count;
        if (target < m_currentSample) target = m_currentSample;
    }
    else
    {
        target = move->count > m_currentSample ? 0 : m_currentSample - move->count;
    }
    const uint64_t from = m_currentSample;
    if (!GoToSample(target)) return false;
    move->count = target > from ? target - from : from - target;
    if (move->decodingTime != nullptr) *move->decodingTime = m_decodingTime;
    return true;
}

// ------------------------------------------------------------ ctts

bool CBaseMediaReaderCttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderCttsTable T;
    return Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_ADD_COMPOSITION_OFFSET, this, &T::OnAddCompositionOffset);
}

void CBaseMediaReaderCttsTable::ResetToFirstEntry()
{
    m_currentSample = 0;
    m_currentEntry = 0;
    m_entrySampleCount = m_firstValues[0];
    m_entryOffset = m_firstValues[1];
    m_entryFirstSample = 0;
}

bool CBaseMediaReaderCttsTable::LoadHeader(const CBaseMediaReaderTable::CFileContext& header)
{
    if (!CBaseMediaReaderTable::LoadHeader(header)) return false;
    ResetToFirstEntry();
    return true;
}

bool CBaseMediaReaderCttsTable::OpenTableIo()
{
    if (!CBaseMediaReaderTable::OpenTableIo()) return false;
    if (m_io != nullptr && m_entryCount != 0 && !m_io->Skip(8)) return FailIo();
    return true;
}

bool CBaseMediaReaderCttsTable::OnSetSamplesCount(void* data)
{
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderCttsTable::ReadEntry(uint32_t index)
{
    if (index == 0)
    {
        m_currentEntry = 0;
        m_entrySampleCount = m_firstValues[0];
        m_entryOffset = m_firstValues[1];
        return true;
    }
    if (!SeekEntry(index)) return false;
    uint32_t count = 0, offset = 0;
    if (!ReadPair(m_io, m_io->IsForwardReading(), count, offset)) return FailIo();
    m_currentEntry = index;
    m_entrySampleCount = count;
    m_entryOffset = offset;
    return true;
}

bool CBaseMediaReaderCttsTable::GoToSample(uint64_t target)
{
    // A table without entries offsets nothing, wherever the track stands.
    if (m_entryCount == 0 || target == m_currentSample) return true;
    if (target == 0)
    {
        SetForward(true);
        ResetToFirstEntry();
        return true;
    }
    if (m_totalSamples != 0 && target == m_totalSamples - 1 && m_entryCount > 1)
    {
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
        if (m_entrySampleCount != 0 && m_entrySampleCount <= m_totalSamples)
        {
            m_entryFirstSample = m_totalSamples - m_entrySampleCount;
            m_currentSample = target;
            return true;
        }
        ResetToFirstEntry();
    }
    // Entries of zero samples are stepped over by both walks.
    if (target > m_currentSample)
    {
        SetForward(true);
        while (target >= m_entryFirstSample + m_entrySampleCount)
        {
            if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
            const uint64_t next = m_entryFirstSample + m_entrySampleCount;
            if (!ReadEntry(m_currentEntry + 1)) return false;
            m_entryFirstSample = next;
        }
    }
    else
    {
        SetForward(false);
        while (target < m_entryFirstSample)
        {
            if (m_currentEntry == 0) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry - 1)) return false;
            if (m_entrySampleCount > m_entryFirstSample) return Fail(MMF_ERROR_TABLE_END);
            m_entryFirstSample -= m_entrySampleCount;
        }
    }
    m_currentSample = target;
    return true;
}

bool CBaseMediaReaderCttsTable::OnGoToSample(void* data)
{
    return GoToSample(*static_cast<uint64_t*>(data));
}

bool CBaseMediaReaderCttsTable::OnAddCompositionOffset(void* data)
{
    // Offsets are signed: writers store PTS - DTS in two's complement. A
    // presentation time that would fall below 0 stays at 0.
    uint64_t* time = static_cast<uint64_t*>(data);
    const int64_t offset = m_entryCount == 0 ? 0 : static_cast<int32_t>(m_entryOffset);
    if (offset < 0 && static_cast<uint64_t>(-offset) > *time)
        *time = 0;
    else
        *time = static_cast<uint64_t>(static_cast<int64_t>(*time) + offset);
    return true;
}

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
    return m_sampleSize != 0 ? 0 : static_cast<uint64_t>(m_entryCount) * 4;
}

bool CBaseMediaReaderStszTable::OnGoToSample(void* data)
{
    const uint64_t index = *static_cast<uint64_t*>(data);
    if (m_entryCount != 0 && index > m_entryCount) return Fail(MMF_ERROR_SAMPLE_INDEX);
    if (index == m_currentSample) return true;
    if (m_sampleSize == 0)
    {
        SetForward(index == 0 || (index > m_currentSample && index + 1 < m_entryCount));
    }
    m_currentSample = index;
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
        range->size = static_cast<uint64_t>(m_sampleSize) * range->sampleCount;
        return true;
    }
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
            if (!SeekEntry(range->firstSample)) return false;
            for (uint64_t i = 0; i < range->sampleCount; ++i)
            {
                if (!ReadU32(size)) return false;
                sum += size;
            }
        }
        else
        {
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
    if (index >= m_entryCount) return Fail(m_is64 ? MMF_ERROR_CHUNK_INDEX_64 : MMF_ERROR_CHUNK_INDEX);
    if (index == m_currentChunk) return true;
    SetForward(index == 0 || (index > m_currentChunk && index + 1 < m_entryCount));
    m_currentChunk = index;
    m_offsetRead = false;
    return true;
}

bool CBaseMediaReaderStcoTable::OnGetChunkOffset(void* data)
{
    if (!m_offsetRead)
    {
        if (m_currentChunk >= m_entryCount) return Fail(m_is64 ? MMF_ERROR_CHUNK_INDEX_64 : MMF_ERROR_CHUNK_INDEX);
        if (!SeekEntry(m_currentChunk)) return false;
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

// ------------------------------------------------------------ stss

bool CBaseMediaReaderStssTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderStssTable T;
    return Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_IS_KEY_FRAME, this, &T::OnIsKeyFrame) &&
           Register<T>(READER_EVENT_SUSPEND_KEY_FRAME_TRACKING, this, &T::OnSuspend) &&
           Register<T>(READER_EVENT_RESUME_KEY_FRAME_TRACKING, this, &T::OnResume) &&
           Register<T>(READER_EVENT_OFFSET_BY_KEY_FRAME, this, &T::HandleOffsetByKeyFrameEvent) &&
           Register<T>(READER_EVENT_MOVE_KEY_FRAME_CURSOR, this, &T::OnMoveKeyFrameCursor) &&
           Register<T>(READER_EVENT_GET_SURROUNDING_KEY_FRAMES, this, &T::OnGetSurroundingKeyFrames);
}

bool CBaseMediaReaderStssTable::OpenTableIo()
{
    if (!CBaseMediaReaderTable::OpenTableIo()) return false;
    if (m_io != nullptr && m_entryCount != 0 && !m_io->Skip(4)) return FailIo();
    m_entryRead = false;
    return true;
}

bool CBaseMediaReaderStssTable::OnSetSamplesCount(void* data)
{
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

// Sample numbers are 1-based; a 0 (invalid) is taken as the first sample.
static uint64_t KeyFrameIndex(uint32_t sampleNumber)
{
    return sampleNumber == 0 ? 0 : static_cast<uint64_t>(sampleNumber) - 1;
}

bool CBaseMediaReaderStssTable::ReadEntry(uint64_t index)
{
    uint32_t number = 0;
    if (index == 0)
    {
        number = m_firstValues[0];
    }
    else if (!SeekEntry(index) || !ReadU32(number))
    {
        return false;
    }
    m_currentEntry = index;
    m_keyFrame = KeyFrameIndex(number);
    m_entryRead = true;
    return true;
}

bool CBaseMediaReaderStssTable::GoToSample(uint64_t target)
{
    if (m_suspended) return true;
    if (m_entryCount == 0)
    {
        m_currentSample = target;
        m_isKeyFrame = false;
        return true;
    }
    if (target == 0 || !m_entryRead)
    {
        SetForward(true);
        if (!ReadEntry(0)) return false;
    }
    if (target != 0 && m_totalSamples != 0 && target == m_totalSamples - 1)
    {
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
    }
    else if (m_keyFrame < target)
    {
        SetForward(true);
        while (m_keyFrame < target && m_currentEntry + 1 < m_entryCount)
        {
            if (!ReadEntry(m_currentEntry + 1)) return false;
        }
    }
    else if (m_keyFrame > target)
    {
        SetForward(false);
        while (m_keyFrame > target && m_currentEntry > 0)
        {
            if (!ReadEntry(m_currentEntry - 1)) return false;
        }
    }
    m_currentSample = target;
    m_isKeyFrame = m_keyFrame == target;
    return true;
}

bool CBaseMediaReaderStssTable::OnGoToSample(void* data)
{
    return GoToSample(*static_cast<uint64_t*>(data));
}

bool CBaseMediaReaderStssTable::OnIsKeyFrame(void* data)
{
    *static_cast<uint8_t*>(data) = m_isKeyFrame ? 1 : 0;
    return true;
}

bool CBaseMediaReaderStssTable::OnSuspend(void*)
{
    m_suspended = true;
    return true;
}

bool CBaseMediaReaderStssTable::OnResume(void*)
{
    m_suspended = false;
    return true;
}

bool CBaseMediaReaderStssTable::HandleOffsetByKeyFrameEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SOffsetByKeyFrameData* move = static_cast<SOffsetByKeyFrameData*>(data);
    move->noSuchKeyFrame = 0;
    if (m_entryCount == 0)
    {
        move->noSuchKeyFrame = 1;
        return true;
    }
    if (!m_entryRead && !ReadEntry(0)) return false;
    const int64_t base = static_cast<int64_t>(m_currentEntry) + (m_keyFrame < m_currentSample ? 1 : 0);
    const int64_t limit = static_cast<int64_t>(m_entryCount);
    const int64_t entry = move->offset > limit || move->offset < -limit - 1 ? -1 : base + move->offset;
    if (entry < 0 || entry >= limit)
    {
        move->noSuchKeyFrame = 1;
        return true;
    }
    SetForward(move->offset >= 0);
    if (!ReadEntry(static_cast<uint64_t>(entry))) return false;
    m_currentSample = m_keyFrame;
    m_isKeyFrame = true;
    move->sampleIndex = m_keyFrame;
    return true;
}

bool CBaseMediaReaderStssTable::OnMoveKeyFrameCursor(void* data)
{
    SMoveKeyFrameCursorData* move = static_cast<SMoveKeyFrameCursorData*>(data);
    uint64_t target = 0;
    if (move->forward)
    {
        const uint64_t last = m_totalSamples == 0 ? 0 : m_totalSamples - 1;
        target = last - m_currentSample < move->count || m_currentSample > last ? last : m_currentSample + move->count;
    }
    else
    {
        target = move->count > m_currentSample ? 0 : m_currentSample - move->count;
    }
    return GoToSample(target);
}

bool CBaseMediaReaderStssTable::OnGetSurroundingKeyFrames(void* data)
{
    SSurroundingKeyFramesData* out = static_cast<SSurroundingKeyFramesData*>(data);
    if (m_entryCount == 0) return Fail(MMF_ERROR_NO_KEY_FRAMES);
    if (!m_entryRead && !ReadEntry(0)) return false;
    uint64_t previous = kNone, next = kNone;
    if (m_keyFrame == m_currentSample)
    {
        previous = next = m_currentSample;
    }
    else
    {
        // The neighbour on the other side of the current sample is read
        // without moving the cursor.
        const bool before = m_keyFrame < m_currentSample;
        const bool hasNeighbour = before ? m_currentEntry + 1 < m_entryCount : m_currentEntry > 0;
        uint64_t neighbour = kNone;
        if (hasNeighbour)
        {
            uint32_t number = 0;
            const uint64_t index = before ? m_currentEntry + 1 : m_currentEntry - 1;
            if (index == 0)
                number = m_firstValues[0];
            else if (!SeekEntry(index) || !ReadU32(number))
                return false;
            neighbour = KeyFrameIndex(number);
            if (before ? neighbour <= m_currentSample : neighbour >= m_currentSample) return Fail(MMF_ERROR_SYNC);
        }
        previous = before ? m_keyFrame : neighbour;
        next = before ? neighbour : m_keyFrame;
    }
    if (out->previous != nullptr) *out->previous = previous;
    if (out->next != nullptr) *out->next = next;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

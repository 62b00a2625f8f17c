// The track reader's second half: the walk over units, their times, sizes
// and data.
//
// Times handed out are media times converted to the wanted scale (rounded
// half up) plus the track's edit offset in that scale.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Sentinel for "no value" and saturation: unknown times and indexes start at it, and
// m_editOffsetOutput takes it when the movie scale is 0.
const uint64_t kAllOnes = ~static_cast<uint64_t>(0);

// ceil(a * b / c) for c > 0 without a 128-bit product; saturates.
uint64_t MulDivUp(uint64_t a, uint64_t b, uint64_t c)
{
    // Rounds up without the full product. For a=1, b=3, c=2: q=0, r=1, (3 + 1)/2 = 2, which is
    // ceil(1.5).
    const uint64_t q = a / c, r = a % c;
    // Returns the all-ones value when q*b alone would pass 64 bits.
    if (q != 0 && b > kAllOnes / q) return kAllOnes;
    return q * b + (r * b + c - 1) / c;
}

// Saturating narrow, the same as in the mapping code.
uint32_t Clamp32(uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}
} // namespace

// ------------------------------------------------------------ totals

bool CBaseMediaReaderTrack::ComputeTimeToSampleTotals()
{
    CBaseMediaReaderTrackFileContext& c = *m_context;
    bool ok = true;
    // When Begin reports true, the method returns the outcome written into ok without reading the
    // table again. The totals are therefore computed at most once per context.
    if (c.m_timeGuard.Begin(&ok, m_errors)) return ok;
    uint64_t samples = 0, duration = 0;
    uint32_t lastDelta = 0;
    IO::CFileIO* io = nullptr;
    // Success with a null I/O means there is no table data; the totals are then stored as zero.
    ok = OpenPrivateTableIo(STTS_TABLE, &io);
    if (ok && io != nullptr)
    {
        const uint32_t entries = c.FindTableHeader(STTS_TABLE)->m_entryCount;
        // Entries are read one after another from where the private I/O was opened.
        for (uint32_t i = 0; ok && i < entries; ++i)
        {
            uint32_t count = 0, delta = 0;
            ok = io->ReadUInt32BE(count) && io->ReadUInt32BE(delta);
            samples += count;
            duration += static_cast<uint64_t>(count) * delta;
            // Only entries with samples set lastDelta. For (5,100),(0,40) the last delta stays
            // 100.
            if (count != 0) lastDelta = delta;
        }
        if (!ok)
        {
            uint32_t code = 0;
            int32_t detail = 0;
            io->GetLastError(&code, &detail);
            // The I/O's own error code is preferred; malformed is used when it gives none.
            Fail(code != 0 ? code : MMF_ERROR_BOX_MALFORMED);
        }
    }
    MMF_DELETE(io);
    // The totals are stored only on success, and End records ok for later Begin calls.
    if (ok)
    {
        c.m_sttsSampleCount = samples;
        c.m_totalDuration = duration;
        // A table without samples reports no last delta.
        c.m_lastDelta = samples == 0 ? 0 : lastDelta;
    }
    c.m_timeGuard.End(ok);
    return ok;
}

// Each stsc run covers chunks from its first chunk up to the next run's first chunk minus one, and
// the last run reaches m_chunkCount. For 10 chunks and runs (1,4),(3,2),(8,1) the total is 2*4 +
// 5*2 + 3*1 = 21.
bool CBaseMediaReaderTrack::ComputeSamplesFromChunks(uint64_t* samples)
{
    *samples = 0;
    const CBaseMediaReaderTable::CFileContext* stsc = m_context->FindTableHeader(STSC_TABLE);
    if (stsc == nullptr) return Fail(MMF_ERROR_REQUIRED_TABLE);
    IO::CFileIO* io = nullptr;
    if (!OpenPrivateTableIo(STSC_TABLE, &io)) return false;
    // Success with a null I/O leaves the sample count at zero.
    if (io == nullptr) return true;
    const uint64_t chunks = m_context->m_chunkCount;
    uint64_t total = 0;
    uint32_t firstChunk = 0, samplesPerChunk = 0, descriptionIndex = 0;
    bool ok = io->ReadUInt32BE(firstChunk) && io->ReadUInt32BE(samplesPerChunk) && io->ReadUInt32BE(descriptionIndex);
    // The first run must start at chunk 1, as chunk numbers here are 1-based.
    bool valid = ok && firstChunk == 1;
    for (uint32_t i = 1; ok && valid && i < stsc->m_entryCount; ++i)
    {
        uint32_t next = 0, nextSamples = 0;
        ok = io->ReadUInt32BE(next) && io->ReadUInt32BE(nextSamples) && io->ReadUInt32BE(descriptionIndex);
        // Each run must start after the previous one and within the chunk count.
        valid = ok && next > firstChunk && next - 1 < chunks;
        if (valid) total += static_cast<uint64_t>(next - firstChunk) * samplesPerChunk;
        firstChunk = next;
        samplesPerChunk = nextSamples;
    }
    if (ok && valid)
    {
        // The last run must also start within the chunk count, or the remainder would underflow.
        if (firstChunk - 1 >= chunks) valid = false;
        else total += (chunks - firstChunk + 1) * samplesPerChunk;
    }
    MMF_DELETE(io);
    // A short read and a bad layout are both reported as malformed.
    if (!ok || !valid) return Fail(MMF_ERROR_BOX_MALFORMED);
    *samples = total;
    return true;
}

bool CBaseMediaReaderTrack::GetChunksAndSamplesInfo()
{
    CBaseMediaReaderTrackFileContext& c = *m_context;
    bool ok = true;
    // The same once-only guard as the time totals, with a separate flag so this method can call
    // them while held.
    if (c.m_chunksGuard.Begin(&ok, m_errors)) return ok;
    // Without tables the stored counts are left as they were.
    if (m_tables != nullptr && m_tables->GetCount() != 0)
    {
        uint32_t chunks = 0;
        ok = Raise(READER_EVENT_GET_CHUNKS_COUNT, &chunks, false);
        c.m_chunkCount = chunks;
        const CBaseMediaReaderTable::CFileContext* stsz = c.FindTableHeader(STSZ_TABLE);
        // The sample count comes from the stsz entry count unless the case below applies.
        uint64_t samples = stsz != nullptr ? stsz->m_entryCount : 0;
        // When stsz has a nonzero first value but no entries, samples are counted from stts if
        // present. Otherwise they come from the stsc runs, which then must exist.
        if (ok && stsz != nullptr && stsz->m_firstValues[0] != 0 && samples == 0)
        {
            if (c.FindTableHeader(STSC_TABLE) == nullptr)
            {
                ok = Fail(MMF_ERROR_REQUIRED_TABLE);
            }
            else if (c.FindTableHeader(STTS_TABLE) != nullptr)
            {
                // The time totals take their own guard; this one is held.
                ok = ComputeTimeToSampleTotals();
                samples = c.m_sttsSampleCount;
            }
            else
            {
                ok = ComputeSamplesFromChunks(&samples);
            }
        }
        c.m_sampleCount = samples;
        // A unit is a chunk or a sample, depending on the read mode.
        c.m_unitCount = m_readMode == READ_MODE_CHUNKS ? chunks : samples;
    }
    c.m_chunksGuard.End(ok);
    return ok;
}

bool CBaseMediaReaderTrack::GetUnitsCount(uint64_t* count)
{
    *count = 0;
    // Counts are settled once per context, and later calls reuse them.
    if (!GetChunksAndSamplesInfo()) return false;
    *count = m_readMode == READ_MODE_CHUNKS ? m_context->m_chunkCount : m_context->m_sampleCount;
    return true;
}

bool CBaseMediaReaderTrack::GetSamplesCount(uint64_t* count)
{
    *count = 0;
    if (!GetChunksAndSamplesInfo()) return false;
    *count = m_context->m_sampleCount;
    return true;
}

bool CBaseMediaReaderTrack::GetChunksCount(uint32_t* count)
{
    *count = 0;
    if (!GetChunksAndSamplesInfo()) return false;
    *count = m_context->m_chunkCount;
    return true;
}

bool CBaseMediaReaderTrack::IsEmpty()
{
    uint64_t units = 0;
    // A failed count is treated as empty.
    return !GetUnitsCount(&units) || units == 0;
}

// ------------------------------------------------------------ parameters

bool CBaseMediaReaderTrack::AreReadingParamsSet()
{
    return m_paramsSet != 0;
}

// A null pointer only clears the flag; the old parameters stay in m_params.
bool CBaseMediaReaderTrack::SetReadingParams(const SBaseMediaReadingParams* params)
{
    if (params == nullptr)
    {
        m_paramsSet = 0;
        return true;
    }
    // allocate and release must be given together, because reading and releasing choose the
    // allocator by allocate alone.
    if ((params->allocate == nullptr) != (params->release == nullptr)) return Fail(MMF_ERROR_ALLOCATOR_PAIR);
    m_params = *params;
    m_outputTimeScale = params->outputTimeScale;
    // Any other read mode keeps the current one.
    if (params->readMode == READ_MODE_CHUNKS || params->readMode == READ_MODE_SAMPLES) m_readMode = params->readMode;
    const uint64_t offset = m_context->m_editOffset;
    // The edit offset is stored in output units. With movie scale 0 it becomes the all-ones
    // sentinel, and with equal scales it is copied unchanged.
    if (m_movieTimeScale == 0)
        m_editOffsetOutput = kAllOnes;
    else if (m_outputTimeScale == m_movieTimeScale)
        m_editOffsetOutput = offset;
    else
        m_editOffsetOutput = Rescale(offset, GetOutputTimeScale(), m_movieTimeScale);
    m_paramsSet = 1;
    return true;
}

// The edit offset, kept in movie units, is converted to timeScale; 0 means the media scale.
uint64_t CBaseMediaReaderTrack::EditOffsetIn(uint32_t timeScale) const
{
    if (timeScale == 0) timeScale = m_context->m_mediaTimeScale;
    return Rescale(m_context->m_editOffset, timeScale, m_movieTimeScale);
}

uint64_t CBaseMediaReaderTrack::MediaToScale(uint64_t t, uint32_t timeScale) const
{
    // A zero scale hands back the media time unchanged.
    if (timeScale == 0) return t;
    return Rescale(t, timeScale, m_context->m_mediaTimeScale);
}

uint32_t CBaseMediaReaderTrack::GetSampleDuration()
{
    uint32_t duration = 0;
    // 0 means unknown: there is no handler, or the handler failed.
    if (m_events == nullptr || !m_events->HandleEvent(READER_EVENT_GET_SAMPLE_DURATION, &duration, false)) return 0;
    return duration;
}

// ------------------------------------------------------------ start

bool CBaseMediaReaderTrack::StartReading(IO::CFileIO* io)
{
    // Without reading parameters, starting does nothing and m_started stays false.
    if (!m_paramsSet) return true;
    // Borrowed; unit data is read through it by ReadCurrentUnit.
    m_readIo = io;
    uint64_t units = 0;
    if (!GetUnitsCount(&units)) return false;
    uint32_t chunks = m_context->m_chunkCount;
    uint64_t samples = m_context->m_sampleCount;
    // Handlers receive both counts before the track counts as started.
    if (!Raise(READER_EVENT_SET_CHUNKS_COUNT, &chunks) || !Raise(READER_EVENT_SET_SAMPLES_COUNT, &samples))
        return false;
    m_started = true;
    // An empty track is started without opening its tables.
    if (units == 0) return true;
    if (!ComputeTimeToSampleTotals()) return false;
    uint64_t duration = m_context->m_totalDuration;
    if (!Raise(READER_EVENT_SET_TOTAL_DURATION, &duration)) return false;
    // Each table opens its own I/O before the walk is set on the first chunk.
    for (uint32_t i = 0; i < m_tables->GetCount(); ++i)
    {
        if (!(*m_tables)[i]->OpenTableIo()) return false;
    }
    return Raise(READER_EVENT_GO_TO_FIRST_CHUNK, nullptr);
}

// ------------------------------------------------------------ current unit

bool CBaseMediaReaderTrack::GetCurrentUnitIndex(uint64_t* index)
{
    *index = 0;
    // In chunk mode the 32-bit chunk index is widened into the 64-bit result.
    if (m_readMode == READ_MODE_CHUNKS)
    {
        uint32_t chunk = 0;
        if (!Raise(READER_EVENT_GET_CURRENT_CHUNK_INDEX, &chunk)) return false;
        *index = chunk;
        return true;
    }
    return Raise(READER_EVENT_GET_CURRENT_SAMPLE_INDEX, index);
}

bool CBaseMediaReaderTrack::GetUnitIndex(EUnitPosition position, uint64_t* index)
{
    *index = 0;
    if (position != FIRST_IN_CURRENT_CHUNK && position != LAST_IN_CURRENT_CHUNK)
        return Fail(MMF_ERROR_UNKNOWN_VALUE_ID);
    SChunkInfoData info = {0, 0, 0};
    if (!Raise(READER_EVENT_GET_CHUNK_INFO, &info)) return false;
    // In chunk mode both positions give the chunk's own index.
    if (m_readMode == READ_MODE_CHUNKS)
    {
        *index = info.chunkIndex;
        return true;
    }
    if (position == FIRST_IN_CURRENT_CHUNK)
    {
        *index = info.firstSample;
        return true;
    }
    // A chunk without samples has no last sample.
    if (info.samplesInChunk == 0) return Fail(MMF_ERROR_BOX_MALFORMED);
    *index = info.firstSample + info.samplesInChunk - 1;
    return true;
}

bool CBaseMediaReaderTrack::GetCurrentChunkOffset(uint64_t* offset)
{
    *offset = 0;
    return Raise(READER_EVENT_GET_CURRENT_CHUNK_OFFSET, offset);
}

bool CBaseMediaReaderTrack::GetCurrentUnitSize(uint32_t* size)
{
    *size = 0;
    if (m_readMode == READ_MODE_CHUNKS)
    {
        uint64_t chunkSize = 0;
        if (!Raise(READER_EVENT_GET_CURRENT_CHUNK_SIZE, &chunkSize)) return false;
        // The unit size is 32-bit, so larger chunks are refused.
        if (chunkSize > 0xFFFFFFFFu) return Fail(MMF_ERROR_BOX_MALFORMED);
        *size = static_cast<uint32_t>(chunkSize);
        return true;
    }
    return Raise(READER_EVENT_GET_SAMPLE_SIZE, size);
}

bool CBaseMediaReaderTrack::IsCurrentUnitKeyFrame(bool* keyFrame)
{
    // The default when there is no stss: every video unit is a key frame and no other unit is.
    // With stss the handler decides.
    uint8_t flag = m_context->m_mediaKind == MMF_LIB_STREAM_TYPE_VIDEO ? 1 : 0;
    if (FindTable(STSS_TABLE) != nullptr && !Raise(READER_EVENT_IS_KEY_FRAME, &flag)) return false;
    *keyFrame = flag != 0;
    return true;
}

bool CBaseMediaReaderTrack::ReadDecodingTime(uint64_t* time)
{
    *time = 0;
    return Raise(READER_EVENT_GET_DECODING_TIME, time);
}

bool CBaseMediaReaderTrack::UnitFileOffset(uint64_t* offset)
{
    *offset = 0;
    if (m_readMode == READ_MODE_CHUNKS) return GetCurrentChunkOffset(offset);
    return Raise(READER_EVENT_GET_CURRENT_SAMPLE_OFFSET, offset);
}

// Both times are converted into the output scale and shifted by the stored output edit offset. The
// presentation time is the decoding time plus the composition offset.
bool CBaseMediaReaderTrack::GetCurrentUnitInfo(SBaseMediaReaderUnit* unit)
{
    unit->flags = 0;
    unit->data = nullptr;
    uint64_t decoding = 0;
    if (!ReadDecodingTime(&decoding)) return false;
    uint64_t presentation = decoding;
    if (!Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &presentation, false)) return false;
    bool keyFrame = false;
    if (!IsCurrentUnitKeyFrame(&keyFrame)) return false;
    unit->decodingTime = MediaToScale(decoding, m_outputTimeScale) + m_editOffsetOutput;
    unit->presentationTime = MediaToScale(presentation, m_outputTimeScale) + m_editOffsetOutput;
    if (keyFrame) unit->flags |= UNIT_FLAG_KEY_FRAME;
    uint32_t unitSize = 0;
    if (!GetCurrentUnitSize(&unitSize)) return false;
    // prefixLength, set by the caller, is room kept at the front of the buffer; ReadCurrentUnit
    // reads the data after it.
    const uint64_t size = static_cast<uint64_t>(unitSize) + unit->prefixLength;
    if (size > 0xFFFFFFFFu) return Fail(MMF_ERROR_BOX_MALFORMED);
    unit->size = static_cast<uint32_t>(size);
    unit->duration = 0;
    const SStreamInfo* info = m_context->m_streamInfo;
    const uint64_t outputScale = GetOutputTimeScale();
    const uint64_t mediaScale = m_context->m_mediaTimeScale;
    if (info != nullptr && (info->streamType == MMF_LIB_STREAM_TYPE_VIDEO ||
                            (info->streamType == MMF_LIB_STREAM_TYPE_AUDIO && info->codec == MMF_CODEC_AAC)))
    {
        const uint32_t delta = GetSampleDuration();
        // For delta 1001 at media scale 30000 and output scale 90000, the duration is 3003,
        // rounded up.
        if (delta != 0 && mediaScale != 0) unit->duration = Clamp32(MulDivUp(delta, outputScale, mediaScale));
    }
    else if (info != nullptr && info->streamType == MMF_LIB_STREAM_TYPE_AUDIO &&
             info->GetStreamInfoType() == MMF_AUDIO_STREAM_INFO)
    {
        // No bit rate, no duration (an 'mp4a' without an average bit rate).
        const uint32_t bitRate = static_cast<const SAudioStreamInfo*>(info)->bitRate;
        // A duration from size and bit rate. 400 bytes at 128000 bit/s with output scale 1000 give
        // 3200*1000/128000 = 25.
        if (bitRate != 0) unit->duration = Clamp32(MulDivUp(size * 8, outputScale, bitRate));
    }
    return true;
}

bool CBaseMediaReaderTrack::ReadCurrentUnit(SBaseMediaReaderUnit* unit)
{
    if (!GetCurrentUnitInfo(unit)) return false;
    // A zero-size unit succeeds with no data.
    if (unit->size == 0) return true;
    if (m_readIo == nullptr) return Fail(MMF_ERROR_NOT_STARTED);
    // Only the data after the prefix comes from the file.
    const uint32_t dataSize = unit->size - unit->prefixLength;
    uint64_t offset = 0, fileSize = 0;
    if (!UnitFileOffset(&offset)) return false;
    // A unit that ends past the file is refused before anything is allocated.
    if (dataSize != 0)
    {
        if (!m_readIo->GetSize(fileSize)) return Fail(MMF_ERROR_IO);
        if (offset > fileSize || dataSize > fileSize - offset) return Fail(MMF_ERROR_BOX_MALFORMED);
    }
    void* data = nullptr;
    // The caller's allocator, when set, takes precedence. The prefix bytes are left as allocated
    // and are never filled here.
    if (m_params.allocate != nullptr)
    {
        const int code = m_params.allocate(m_params.user, unit->size, &data);
        if (code != 0) return Fail(static_cast<uint32_t>(code));
        if (data == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    }
    else if (m_unitAllocator == nullptr || m_unitAllocator->Alloc(unit->size, &data, __FILE__, __LINE__) == 0 ||
             data == nullptr)
    {
        return Fail(MMF_ERROR_NO_MEMORY);
    }
    uint8_t* bytes = static_cast<uint8_t*>(data);
    if (dataSize != 0 && (!m_readIo->SetPosition(offset) || !m_readIo->Read(bytes + unit->prefixLength, dataSize)))
    {
        uint32_t code = 0;
        int32_t detail = 0;
        m_readIo->GetLastError(&code, &detail);
        // The buffer is released before failing, and the I/O error with its detail is recorded
        // directly.
        ReleaseUnitData(bytes);
        if (m_errors != nullptr) m_errors->SetError(code != 0 ? code : MMF_ERROR_IO, static_cast<uint32_t>(detail));
        return false;
    }
    // The caller must hand this buffer back through ReleaseUnitData.
    unit->data = bytes;
    return true;
}

// The allocator is chosen from the current parameters, so they should not change between reading a
// unit and releasing it.
bool CBaseMediaReaderTrack::ReleaseUnitData(uint8_t* data)
{
    if (data == nullptr) return true;
    if (m_params.allocate != nullptr)
    {
        const int code = m_params.release(m_params.user, reinterpret_cast<const char*>(data));
        return code == 0 ? true : Fail(static_cast<uint32_t>(code));
    }
    if (m_unitAllocator == nullptr) return Fail(MMF_ERROR_NOT_STARTED);
    m_unitAllocator->Free(data, __FILE__, __LINE__);
    return true;
}

// ------------------------------------------------------------ moves

bool CBaseMediaReaderTrack::MoveToFileOffset(bool forward, uint64_t offset)
{
    SGoToOffsetData target = {static_cast<uint8_t>(forward ? 1 : 0), offset};
    return Raise(m_readMode == READ_MODE_CHUNKS ? READER_EVENT_GO_TO_CHUNK_AT_OFFSET
                                                : READER_EVENT_GO_TO_SAMPLE_AT_OFFSET,
                 &target);
}

// The handler counts down the number of units still to move. A remaining count of 0 means the
// single step was made; otherwise the walk is at its end.
bool CBaseMediaReaderTrack::MoveOneUnit(bool forward, bool* moved)
{
    *moved = false;
    uint8_t gap = 0;
    if (m_readMode == READ_MODE_CHUNKS)
    {
        uint32_t chunks = 1;
        SMoveByChunksData move = {static_cast<uint8_t>(forward ? 1 : 0), 1, &chunks, &gap};
        if (!Raise(READER_EVENT_MOVE_BY_CHUNKS, &move)) return false;
        *moved = chunks == 0;
        return true;
    }
    uint64_t samples = 1;
    SMoveBySamplesData move = {static_cast<uint8_t>(forward ? 1 : 0), 1, &samples, &gap};
    if (!Raise(READER_EVENT_MOVE_BY_SAMPLES, &move)) return false;
    *moved = samples == 0;
    return true;
}

// Steps one unit at a time until the decoding time passes the target, or equals it with
// stopAtEqual. It also stops when no further move is possible. Forward to 100 over 90, 100, 110
// without stopAtEqual stops at 110.
bool CBaseMediaReaderTrack::MoveToTime(uint64_t target, bool forward, bool stopAtEqual, uint64_t* time,
                                       uint32_t timeScale)
{
    const uint64_t offset = EditOffsetIn(timeScale);
    uint64_t t = kAllOnes;
    for (;;)
    {
        uint64_t decoding = 0;
        if (!ReadDecodingTime(&decoding))
        {
            if (time != nullptr) *time = kAllOnes;
            return false;
        }
        t = MediaToScale(decoding, timeScale) + offset;
        if (forward ? (t > target || (t == target && stopAtEqual)) : (t < target || (t == target && stopAtEqual)))
            break;
        bool moved = false;
        if (!MoveOneUnit(forward, &moved))
        {
            if (time != nullptr) *time = t;
            return false;
        }
        if (!moved) break;
    }
    if (time != nullptr) *time = t;
    return true;
}

bool CBaseMediaReaderTrack::MoveSamples(uint64_t* count, bool forward, uint64_t* time, uint32_t timeScale)
{
    uint64_t decoding = 0;
    SMoveDecodingTimeData move = {static_cast<uint8_t>(forward ? 1 : 0), *count, &decoding};
    if (!Raise(READER_EVENT_MOVE_DECODING_TIME, &move)) return false;
    *count = move.count;
    if (time != nullptr) *time = MediaToScale(decoding, timeScale) + EditOffsetIn(timeScale);
    return true;
}

bool CBaseMediaReaderTrack::MoveSamplesWithKeyFrames(uint64_t* count, bool forward, uint64_t* time,
                                                     SMoveKeyFrameCursorData* stss, uint32_t timeScale)
{
    if (!MoveSamples(count, forward, time, timeScale)) return false;
    // The key-frame cursor moves by the count actually moved. A caller's struct is overwritten
    // with these values and receives the handler's answer.
    SMoveKeyFrameCursorData local = {static_cast<uint8_t>(forward ? 1 : 0), *count};
    SMoveKeyFrameCursorData* move = stss != nullptr ? stss : &local;
    *move = local;
    return Raise(READER_EVENT_MOVE_KEY_FRAME_CURSOR, move, false);
}

bool CBaseMediaReaderTrack::MoveUnits(uint64_t* count, bool forward, uint64_t* time, bool* keyFrame)
{
    uint8_t gap = 0;
    if (m_readMode == READ_MODE_CHUNKS)
    {
        // On return, *count holds the units not moved. Asking for 5 chunks and moving 3 leaves 5 -
        // (5 - 2) = 2. Requests above 32 bits move at most 0xFFFFFFFF chunks.
        uint32_t chunks = Clamp32(*count);
        SMoveByChunksData move = {static_cast<uint8_t>(forward ? 1 : 0), 1, &chunks, &gap};
        if (!Raise(READER_EVENT_MOVE_BY_CHUNKS, &move)) return false;
        *count = *count - (Clamp32(*count) - chunks);
    }
    else
    {
        SMoveBySamplesData move = {static_cast<uint8_t>(forward ? 1 : 0), 1, count, &gap};
        if (!Raise(READER_EVENT_MOVE_BY_SAMPLES, &move)) return false;
    }
    if (time != nullptr)
    {
        uint64_t decoding = 0;
        if (!ReadDecodingTime(&decoding)) return false;
        *time = MediaToScale(decoding, m_outputTimeScale) + m_editOffsetOutput;
    }
    return keyFrame == nullptr || IsCurrentUnitKeyFrame(keyFrame);
}

bool CBaseMediaReaderTrack::MoveUnitsUntilGap(uint64_t* count, bool forward, bool* gap)
{
    uint8_t gapFlag = 0;
    if (m_readMode == READ_MODE_CHUNKS)
    {
        uint32_t chunks = Clamp32(*count);
        // The same as MoveUnits but with 0 in the second field, and it reports the handler's gap
        // flag.
        SMoveByChunksData move = {static_cast<uint8_t>(forward ? 1 : 0), 0, &chunks, &gapFlag};
        if (!Raise(READER_EVENT_MOVE_BY_CHUNKS, &move)) return false;
        *count = *count - (Clamp32(*count) - chunks);
    }
    else
    {
        SMoveBySamplesData move = {static_cast<uint8_t>(forward ? 1 : 0), 0, count, &gapFlag};
        if (!Raise(READER_EVENT_MOVE_BY_SAMPLES, &move)) return false;
    }
    if (gap != nullptr) *gap = gapFlag != 0;
    return true;
}

bool CBaseMediaReaderTrack::Rewind()
{
    return Raise(READER_EVENT_GO_TO_FIRST_CHUNK, nullptr);
}

bool CBaseMediaReaderTrack::GoToEnd()
{
    return Raise(m_readMode == READ_MODE_CHUNKS ? READER_EVENT_GO_TO_LAST_CHUNK : READER_EVENT_GO_TO_LAST_SAMPLE,
                 nullptr);
}

bool CBaseMediaReaderTrack::GetCurrentTimes(uint64_t* presentation, uint64_t* decoding)
{
    return GetCurrentTimesInScale(presentation, decoding, m_outputTimeScale);
}

bool CBaseMediaReaderTrack::GetCurrentTimesInScale(uint64_t* presentation, uint64_t* decoding, uint32_t timeScale)
{
    // Outputs start at the sentinel, so a failed read leaves them marked unknown.
    if (presentation != nullptr) *presentation = kAllOnes;
    if (decoding != nullptr) *decoding = kAllOnes;
    uint64_t dts = 0;
    if (!ReadDecodingTime(&dts)) return false;
    uint64_t pts = dts;
    // The composition offset is looked up only when a presentation time is wanted.
    if (presentation != nullptr && !Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &pts, false)) return false;
    // The stored output offset is reused when the scale is the output scale.
    const uint64_t offset = timeScale == m_outputTimeScale ? m_editOffsetOutput : EditOffsetIn(timeScale);
    if (decoding != nullptr) *decoding = MediaToScale(dts, timeScale) + offset;
    if (presentation != nullptr) *presentation = MediaToScale(pts, timeScale) + offset;
    return true;
}

// Moves the decoding-time cursor to the previous and next key frames to read their times, then
// returns to the current sample.
bool CBaseMediaReaderTrack::GetSurroundingKeyFrames(uint64_t* previousIndex, uint64_t* previousTime,
                                                    uint64_t* nextIndex, uint64_t* nextTime, uint32_t timeScale)
{
    uint64_t current = 0, previous = kAllOnes, next = kAllOnes;
    *previousIndex = *previousTime = *nextIndex = *nextTime = kAllOnes;
    if (!Raise(READER_EVENT_GET_CURRENT_SAMPLE_INDEX, &current)) return false;
    SSurroundingKeyFramesData around = {&previous, &next};
    if (!Raise(READER_EVENT_GET_SURROUNDING_KEY_FRAMES, &around)) return false;
    const uint64_t offset = EditOffsetIn(timeScale);
    uint64_t standing = current;
    const uint64_t wanted[2] = {previous, next};
    uint64_t* times[2] = {previousTime, nextTime};
    uint64_t* indexes[2] = {previousIndex, nextIndex};
    bool ok = true;
    for (int i = 0; ok && i < 2; ++i)
    {
        if (wanted[i] == kAllOnes) continue;
        uint64_t decoding = 0;
        // Each move is relative to where the cursor now stands, not to the current sample.
        const bool forward = wanted[i] >= standing;
        SMoveDecodingTimeData move = {static_cast<uint8_t>(forward ? 1 : 0),
                                      forward ? wanted[i] - standing : standing - wanted[i], &decoding};
        ok = Raise(READER_EVENT_MOVE_DECODING_TIME, &move);
        if (!ok) break;
        // standing follows the count actually moved, so the move back is right even after a short
        // move.
        standing = forward ? standing + move.count : standing - move.count;
        *indexes[i] = wanted[i];
        *times[i] = MediaToScale(decoding, timeScale) + offset;
    }
    // Back to the current sample, whatever happened.
    if (standing != current)
    {
        const bool forward = current > standing;
        SMoveDecodingTimeData back = {static_cast<uint8_t>(forward ? 1 : 0),
                                      forward ? current - standing : standing - current, nullptr};
        // The move back is made even after a failure, and both results must succeed.
        ok = Raise(READER_EVENT_MOVE_DECODING_TIME, &back) && ok;
    }
    return ok;
}

// ------------------------------------------------------------ key frames

bool CBaseMediaReaderTrack::HasSyncSampleTable()
{
    return FindTable(STSS_TABLE) != nullptr;
}

bool CBaseMediaReaderTrack::SuspendKeyFrameTracking()
{
    return Raise(READER_EVENT_SUSPEND_KEY_FRAME_TRACKING, nullptr);
}

bool CBaseMediaReaderTrack::ResumeKeyFrameTracking()
{
    return Raise(READER_EVENT_RESUME_KEY_FRAME_TRACKING, nullptr);
}

bool CBaseMediaReaderTrack::OffsetByKeyFrame(int64_t offset, uint64_t* sampleIndex, bool* noSuchKeyFrame)
{
    // The handler fills the sample index and whether no such key frame exists.
    SOffsetByKeyFrameData move = {offset, 0, 0};
    if (!Raise(READER_EVENT_OFFSET_BY_KEY_FRAME, &move)) return false;
    *sampleIndex = move.sampleIndex;
    *noSuchKeyFrame = move.noSuchKeyFrame != 0;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

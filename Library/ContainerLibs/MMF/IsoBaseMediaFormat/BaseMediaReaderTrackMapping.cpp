// The track's mapping between times and sample indexes, and its sample
// enumerator: whole-table passes through private I/O objects, so that the
// walking cursors keep their places.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// floor(a * b / c) for c > 0.
uint64_t MulDivDown(uint64_t a, uint64_t b, uint64_t c)
{
    // The product a*b is never formed whole: a is split into quotient and remainder by c first.
    // For a=7, b=3, c=2 this gives q=3, r=1 and 3*3 + 3/2 = 10, which is floor(21/2).
    const uint64_t q = a / c, r = a % c;
    return q * b + (r * b) / c;
}

// Saturates rather than truncating, so any index above the 32-bit maximum comes out as 0xFFFFFFFF.
uint32_t Clamp32(uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}
} // namespace

// ------------------------------------------------------------ mapping

namespace {
// A forward and backward cursor over stts entries through a private I/O
// object: the entry, its first sample and its start time (media units).
struct SSttsCursor
{
    // Borrowed: the cursor never deletes the I/O object; the method that opened it does.
    IO::CFileIO* io;
    // Each entry is 8 bytes (sample count, then delta, both big-endian), so entry i is read at
    // start + 8*i.
    uint64_t start;  // position of entry 0
    uint32_t entries;
    uint32_t entry;
    uint32_t count;
    uint32_t delta;
    // These two totals are kept only by Next and Previous stepping one entry at a time, so they
    // are right only if the cursor began at entry 0 with both at zero.
    uint64_t firstSample;
    uint64_t startTime;

    // Seeks to entry index and loads its count and delta; entry is moved only when both reads
    // succeed.
    bool Read(uint32_t index)
    {
        if (!io->SetPosition(start + static_cast<uint64_t>(index) * 8) || !io->ReadUInt32BE(count) ||
            !io->ReadUInt32BE(delta))
        {
            return false;
        }
        entry = index;
        return true;
    }
    // Widened to 64 bits so that count*delta cannot wrap at 32 bits.
    uint64_t Span() const { return static_cast<uint64_t>(count) * delta; }
    bool Next()
    {
        // The next entry's first sample and start time come from the current entry, so they are
        // computed before Read overwrites count and delta.
        const uint64_t first = firstSample + count, time = startTime + Span();
        if (!Read(entry + 1)) return false;
        firstSample = first;
        startTime = time;
        return true;
    }
    bool Previous()
    {
        // Read happens first, so the count and span taken off are those of the earlier entry,
        // whose samples sit just before the old first sample.
        if (!Read(entry - 1)) return false;
        firstSample -= count;
        startTime -= Span();
        return true;
    }
};
} // namespace

// Maps each time to its nearest sample. The cursor walks both ways from where the last lookup left
// it, so the times need not be sorted; sorted input costs one pass over the table.
bool CBaseMediaReaderTrack::MapTimeStampsToSampleIndexes(uint32_t timeScale, uint32_t count, const uint64_t* times,
                                                         uint32_t* indexes)
{
    MMF_ASSERT(FindTable(STTS_TABLE) != nullptr);
    const CBaseMediaReaderTable::CFileContext* header = m_context->FindTableHeader(STTS_TABLE);
    if (header == nullptr || header->m_entryCount == 0) return Fail(MMF_ERROR_EMPTY_TIME_TABLE);
    // The totals give the sample count that bounds every returned index.
    if (!ComputeTimeToSampleTotals()) return false;
    const uint64_t total = m_context->m_sttsSampleCount;
    if (timeScale == 0) timeScale = m_context->m_mediaTimeScale;
    IO::CFileIO* io = nullptr;
    if (!OpenPrivateTableIo(STTS_TABLE, &io)) return false;
    if (io == nullptr) return Fail(MMF_ERROR_EMPTY_TIME_TABLE);
    // The private I/O's position on opening is taken as entry 0.
    SSttsCursor cursor = {io, 0, header->m_entryCount, 0, 0, 0, 0, 0};
    if (!io->GetPosition(cursor.start) || !cursor.Read(0)) return FailPrivateIo(io);
    // Times before the edit offset map to media time 0; the rest lose the offset and are converted
    // into media units.
    const uint64_t offset = EditOffsetIn(timeScale);
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t t = Rescale(times[i] < offset ? 0 : times[i] - offset, m_context->m_mediaTimeScale, timeScale);
        bool ok = true;
        while (ok && t >= cursor.startTime + cursor.Span() && cursor.entry + 1 < cursor.entries) ok = cursor.Next();
        while (ok && t < cursor.startTime && cursor.entry > 0) ok = cursor.Previous();
        if (!ok) return FailPrivateIo(io);
        uint64_t index = 0;
        // A time past the last entry, or an entry with zero delta, gives the last sample.
        if (t >= cursor.startTime + cursor.Span() || cursor.delta == 0)
        {
            index = total == 0 ? 0 : total - 1;
        }
        else
        {
            const uint64_t into = t - cursor.startTime;
            index = cursor.firstSample + into / cursor.delta;
            const uint64_t remainder = into % cursor.delta;
            // Rounds to the nearest sample. For delta=10 and into=25: index is first+2 and
            // remainder 5 >= 5, so first+3. For odd delta=9 a remainder of 4 rounds down and 5
            // rounds up. Rounding never steps past the last sample.
            const uint64_t half = cursor.delta / 2;
            if (index + 1 < total && cursor.delta > 1 &&
                ((cursor.delta % 2 == 0) ? remainder >= half : remainder > half))
            {
                ++index;
            }
        }
        indexes[i] = Clamp32(index);
    }
    MMF_DELETE(io);
    return true;
}

// Inverse of the mapping above. An index past the last entry is extrapolated with that entry's
// delta, since the cursor stops there.
bool CBaseMediaReaderTrack::MapSampleIndexesToTimeStamps(uint32_t timeScale, uint32_t count, const uint32_t* indexes,
                                                         uint64_t* times)
{
    const CBaseMediaReaderTable::CFileContext* header = m_context->FindTableHeader(STTS_TABLE);
    if (header == nullptr || header->m_entryCount == 0) return Fail(MMF_ERROR_EMPTY_TIME_TABLE);
    if (timeScale == 0) timeScale = m_context->m_mediaTimeScale;
    IO::CFileIO* io = nullptr;
    if (!OpenPrivateTableIo(STTS_TABLE, &io)) return false;
    if (io == nullptr) return Fail(MMF_ERROR_EMPTY_TIME_TABLE);
    SSttsCursor cursor = {io, 0, header->m_entryCount, 0, 0, 0, 0, 0};
    if (!io->GetPosition(cursor.start) || !cursor.Read(0)) return FailPrivateIo(io);
    const uint64_t offset = EditOffsetIn(timeScale);
    // A zero media scale becomes 1, so MulDivDown never divides by zero.
    const uint64_t mediaScale = m_context->m_mediaTimeScale == 0 ? 1 : m_context->m_mediaTimeScale;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t index = indexes[i];
        bool ok = true;
        while (ok && index >= cursor.firstSample + cursor.count && cursor.entry + 1 < cursor.entries)
            ok = cursor.Next();
        while (ok && index < cursor.firstSample && cursor.entry > 0) ok = cursor.Previous();
        if (!ok) return FailPrivateIo(io);
        const uint64_t t = cursor.startTime + (index - cursor.firstSample) * cursor.delta;
        // Rounded down, and the offset is added in the target scale. For example, t=1001 at media
        // scale 1000 and timeScale 90000 gives 90090.
        times[i] = MulDivDown(t, timeScale, mediaScale) + offset;
    }
    MMF_DELETE(io);
    return true;
}

// The total minus the delta of the last entry with samples. For entries (10,100) and (1,50): 1050
// - 50 = 1000.
bool CBaseMediaReaderTrack::GetDurationBeforeLastSample(uint64_t* duration, uint32_t* lastDelta)
{
    *duration = 0;
    *lastDelta = 0;
    if (!ComputeTimeToSampleTotals()) return false;
    *lastDelta = m_context->m_lastDelta;
    *duration = m_context->m_totalDuration - m_context->m_lastDelta;
    return true;
}

// ------------------------------------------------------------ enumerator

namespace {
// The enumerator over the track's tables, owning the two private I/O objects.
class CTrackSampleEnumerator : public CBaseMediaEnumerateSamples
{
public:
    // The same I/O pointers go to the base and are kept here, so this class can delete them.
    CTrackSampleEnumerator(uint64_t startTime, uint32_t target, uint32_t source, uint32_t sttsCount,
                           IO::CFileIO* stts, uint32_t stssCount, IO::CFileIO* stss)
        : CBaseMediaEnumerateSamples(startTime, target, source, sttsCount, stts, stssCount, stss), m_stts(stts),
          m_stss(stss)
    {
    }
    ~CTrackSampleEnumerator() override
    {
        MMF_DELETE(m_stts);
        MMF_DELETE(m_stss);
    }

private:
    IO::CFileIO* m_stts;
    IO::CFileIO* m_stss;
};
} // namespace

// The stss I/O is opened only when a sync-sample header exists; otherwise a null pointer and a
// zero count are passed on.
bool CBaseMediaReaderTrack::CreateSampleEnumerator(CBaseMediaEnumerateSamples** out)
{
    *out = nullptr;
    IO::CFileIO* stts = nullptr;
    IO::CFileIO* stss = nullptr;
    if (!OpenPrivateTableIo(STTS_TABLE, &stts)) return false;
    const CBaseMediaReaderTable::CFileContext* sttsHeader = m_context->FindTableHeader(STTS_TABLE);
    const CBaseMediaReaderTable::CFileContext* stssHeader = m_context->FindTableHeader(STSS_TABLE);
    if (stssHeader != nullptr && !OpenPrivateTableIo(STSS_TABLE, &stss))
    {
        MMF_DELETE(stts);
        return false;
    }
    // The start time is the edit offset in output units. The target scale is the output scale and
    // the source scale is the media scale.
    CTrackSampleEnumerator* enumerator =
        MMF_NEW(CTrackSampleEnumerator, 10, m_editOffsetOutput, GetOutputTimeScale(), m_context->m_mediaTimeScale,
                sttsHeader != nullptr ? sttsHeader->m_entryCount : 0, stts,
                stssHeader != nullptr ? stssHeader->m_entryCount : 0, stss);
    // Nothing owns the I/O objects yet, so they are freed here before failing.
    if (enumerator == nullptr)
    {
        MMF_DELETE(stts);
        MMF_DELETE(stss);
        return Fail(MMF_ERROR_NO_MEMORY);
    }
    *out = enumerator;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

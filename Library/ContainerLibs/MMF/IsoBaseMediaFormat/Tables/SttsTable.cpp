#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
constexpr uint32_t kSttsHeaderSize = 16;
constexpr uint32_t kSttsEntrySize = 8;
} // namespace

CBaseMediaWriterSttsTable::CBaseMediaWriterSttsTable(uint32_t trackId, uint32_t streamIndex, CBaseMediaParams& params,
                                                     CBaseMediaEvents& events, CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, "stts", STTS_TABLE, kSttsHeaderSize, errors, nullptr),
      m_streamIndex(streamIndex),
      m_params(params),
      m_events(events),
      m_firstPacket(true),
      m_noCurrentRun(true),
      m_pendingStart(0),
      m_pendingCount(1),
      m_runDelta(0),
      m_runCount(0),
      m_totalDuration(0),
      m_finished(false),
      m_walking(false),
      m_sampleCount(0)
{
}

bool CBaseMediaWriterSttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterSttsTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_GET_DURATION, &T::HandleGetDurationEvent},
        {EVENT_FINISH_PACKET, &T::HandleFinishPacketEvent},
        {EVENT_DELETE_LAST_SAMPLES, &T::HandleDeleteLastSamplesEvent},
        {EVENT_STTS_WALK_START, &T::HandleWalkStartEvent},
        {EVENT_STTS_WALK_END, &T::HandleWalkEndEvent},
        {EVENT_STTS_WALK_ENTRY, &T::HandleGetSttsTableEntryEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

uint64_t CBaseMediaWriterSttsTable::GetTableSize()
{
    // Finishing may still write the current run and split the pending
    // packet into two runs: three entries beyond those written.
    return static_cast<uint64_t>(kSttsEntrySize) * (static_cast<uint64_t>(m_entryCount) + 5);
}

bool CBaseMediaWriterSttsTable::WriteEntry(uint32_t count, uint32_t delta)
{
    m_componentWriter->WriteUInt32BE(count);
    m_componentWriter->WriteUInt32BE(delta);
    if (m_componentWriter->HasError())
    {
        return false;
    }
    ++m_entryCount;
    return true;
}

bool CBaseMediaWriterSttsTable::ReadEntry(uint32_t index, uint32_t& count, uint32_t& delta)
{
    if (index >= m_entryCount)
    {
        return false;
    }
    const uint64_t position = kSttsHeaderSize + static_cast<uint64_t>(kSttsEntrySize) * index;
    return m_componentWriter->SetPosition(position) && m_componentWriter->ReadUInt32BE(count) &&
           m_componentWriter->ReadUInt32BE(delta);
}

bool CBaseMediaWriterSttsTable::ReadBackLastEntry()
{
    uint32_t count = 0;
    uint32_t delta = 0;
    if (!ReadEntry(m_entryCount - 1, count, delta))
    {
        return false;
    }
    --m_entryCount;
    m_runCount = count;
    m_runDelta = delta;
    m_noCurrentRun = false;
    return true;
}

bool CBaseMediaWriterSttsTable::MergeRun(uint32_t delta, uint32_t count)
{
    if (m_noCurrentRun)
    {
        m_runDelta = delta;
        m_runCount = count;
        m_noCurrentRun = false;
        return true;
    }
    if (delta == m_runDelta)
    {
        m_runCount += count;
        return true;
    }
    if (!WriteEntry(m_runCount, m_runDelta))
    {
        return false;
    }
    m_runDelta = delta;
    m_runCount = count;
    return true;
}

uint32_t CBaseMediaWriterSttsTable::ElapsedSincePendingStart(uint32_t end) const
{
    // Decoding times may go back or repeat: the caller's stamps are written
    // as given, in the order given. A sample cannot last less than nothing,
    // so a time before the pending packet's start gives that packet no
    // duration and the next packet starts where it started; the times that
    // follow keep their steps. The difference is taken modulo 2^32 like the
    // times themselves, so a run across the 32-bit wrap stays a step forward.
    const uint32_t e = end - m_pendingStart;
    return static_cast<int32_t>(e) < 0 ? 0 : e;
}

bool CBaseMediaWriterSttsTable::ClosePendingPacket(uint32_t end, uint32_t nextCount)
{
    const uint32_t c = m_pendingCount;
    if (c == 0)
    {
        return true;
    }
    const uint32_t e = ElapsedSincePendingStart(end);
    const uint32_t q = e / c;
    const uint32_t r = e % c;
    if (r != 0 && (nextCount != 1 || q == 0))
    {
        // r samples one unit longer than the rest. A packet shorter than its
        // sample count (q = 0) gets runs of 1 and 0, so that every sample is
        // counted, as the sizes table counts it.
        if (!MergeRun(q + 1, r) || !WriteEntry(m_runCount, m_runDelta))
        {
            return false;
        }
        m_runDelta = q;
        m_runCount = c - r;
        m_noCurrentRun = false;
        m_totalDuration += e;
        return true;
    }
    // The remainder, if any, is left to the next packet's duration.
    if (!MergeRun(q, c))
    {
        return false;
    }
    m_totalDuration += static_cast<uint64_t>(c) * q;
    return true;
}

bool CBaseMediaWriterSttsTable::AddSample(SBaseMediaPacketInfo& sample)
{
    if (!WriterGood())
    {
        return false;
    }
    const uint32_t n = sample.samplesCount;
    if (n == 0)
    {
        return true;
    }
    if (!m_firstPacket)
    {
        if (!ClosePendingPacket(static_cast<uint32_t>(sample.dts), n))
        {
            return false;
        }
    }
    else
    {
        m_firstPacket = false;
        m_noCurrentRun = true;
    }
    m_pendingStart = static_cast<uint32_t>(m_totalDuration);
    m_pendingCount = n;
    m_sampleCount += n;
    m_finished = false;
    return true;
}

bool CBaseMediaWriterSttsTable::FinalizeEntries()
{
    if (!WriterGood())
    {
        return false;
    }
    if (m_finished || m_firstPacket)
    {
        return true;
    }
    const uint32_t end = static_cast<uint32_t>(m_params.GetLastDts(m_streamIndex));
    if (!ClosePendingPacket(end, 0))
    {
        return false;
    }
    if (!m_noCurrentRun && m_runCount != 0 && !WriteEntry(m_runCount, m_runDelta))
    {
        return false;
    }
    m_pendingCount = 0;
    m_noCurrentRun = true;
    m_runCount = 0;
    m_finished = true;
    return true;
}

bool CBaseMediaWriterSttsTable::HandleGetDurationEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    *static_cast<uint64_t*>(data) = m_totalDuration;
    return true;
}

bool CBaseMediaWriterSttsTable::HandleFinishPacketEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    // Finishing adds the pending packet's whole duration, however it is
    // divided; the table itself stays open for more samples.
    uint64_t total = m_totalDuration;
    if (!m_firstPacket && !m_finished && m_pendingCount != 0)
    {
        total += ElapsedSincePendingStart(static_cast<uint32_t>(m_params.GetLastDts(m_streamIndex)));
    }
    *static_cast<uint64_t*>(data) = total;
    return true;
}

bool CBaseMediaWriterSttsTable::HandleDeleteLastSamplesEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SDeleteLastSamplesEventData& request = *static_cast<SDeleteLastSamplesEventData*>(data);
    if (!WriterGood() || m_firstPacket || request.samplesCount > m_sampleCount)
    {
        return false;
    }
    uint64_t remaining = request.samplesCount;

    // The pending packet first: its samples have no decided duration yet.
    const uint32_t fromPending = remaining < m_pendingCount ? static_cast<uint32_t>(remaining) : m_pendingCount;
    m_pendingCount -= fromPending;
    remaining -= fromPending;

    // Then the current run and, when it is used up, the entries before it.
    while (remaining > 0)
    {
        if ((m_noCurrentRun || m_runCount == 0) && !ReadBackLastEntry())
        {
            return false;
        }
        const uint32_t take = remaining < m_runCount ? static_cast<uint32_t>(remaining) : m_runCount;
        m_runCount -= take;
        m_totalDuration -= static_cast<uint64_t>(take) * m_runDelta;
        remaining -= take;
    }

    uint32_t lastDelta = m_runDelta;
    if (m_pendingCount == 0)
    {
        // The last sample left becomes the pending packet again.
        if ((m_noCurrentRun || m_runCount == 0) && m_entryCount > 0 && !ReadBackLastEntry())
        {
            return false;
        }
        if (m_noCurrentRun || m_runCount == 0)
        {
            // Nothing left.
            m_firstPacket = true;
            m_noCurrentRun = true;
            m_runCount = 0;
            m_runDelta = 0;
            m_totalDuration = 0;
            m_pendingStart = 0;
            m_pendingCount = 1;
            lastDelta = 0;
        }
        else
        {
            lastDelta = m_runDelta;
            --m_runCount;
            m_totalDuration -= m_runDelta;
            m_pendingStart = static_cast<uint32_t>(m_totalDuration);
            m_pendingCount = 1;
            if (m_runCount == 0)
            {
                if (m_entryCount > 0)
                {
                    if (!ReadBackLastEntry())
                    {
                        return false;
                    }
                }
                else
                {
                    m_noCurrentRun = true;
                }
            }
        }
    }
    else if (m_noCurrentRun || m_runCount == 0)
    {
        lastDelta = 0;
    }
    m_sampleCount -= request.samplesCount;
    m_finished = false;

    request.pendingStart = m_firstPacket ? 0 : m_pendingStart;
    request.pendingCount = m_firstPacket ? 0 : m_pendingCount;
    request.currentDelta = m_firstPacket ? 0 : lastDelta;
    return CutComponent(kSttsHeaderSize + static_cast<uint64_t>(kSttsEntrySize) * m_entryCount);
}

bool CBaseMediaWriterSttsTable::HandleWalkStartEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    uint32_t& count = *static_cast<uint32_t*>(data);
    if (m_firstPacket)
    {
        count = 0;
    }
    else if (m_noCurrentRun)
    {
        count = 1;
    }
    else
    {
        count = m_entryCount + 1;
    }
    m_walking = true;
    return true;
}

bool CBaseMediaWriterSttsTable::HandleGetSttsTableEntryEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SSttsEntryEventData& entry = *static_cast<SSttsEntryEventData*>(data);
    if (!WriterGood() || m_firstPacket)
    {
        return false;
    }
    if (entry.index < m_entryCount)
    {
        m_componentWriter->SetForwardReading(entry.forward != 0);
        return ReadEntry(entry.index, entry.count, entry.delta);
    }
    // What is held back: the current run and the pending sample.
    if (m_noCurrentRun)
    {
        entry.count = 1;
        entry.delta = 1;
    }
    else
    {
        entry.count = m_runCount + 1;
        entry.delta = m_runDelta;
    }
    return true;
}

bool CBaseMediaWriterSttsTable::HandleWalkEndEvent(void*)
{
    m_walking = false;
    if (!WriterGood())
    {
        return false;
    }
    m_componentWriter->SetForwardReading(true);
    return m_componentWriter->SetPosition(kSttsHeaderSize + static_cast<uint64_t>(kSttsEntrySize) * m_entryCount);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

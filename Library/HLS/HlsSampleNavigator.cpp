/*
 * Steps forward through a track's sync sample times with the reader's enumerator. It caches one
 * looked-ahead time so that a search can decide whether to advance without losing that time.
 * m_last is the newest time taken from the enumerator, m_next is the cached one when m_nextKnown
 * is set, and m_current is the last answer. GetSyncSampleFor answers 58 until GetFirstSyncTime has
 * found a first sample, and GetEndTime ends the walk.
 */
#include "Library/HLS/HlsSampleNavigator.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/EnumerateSamples.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

CHlsSampleNavigator::CHlsSampleNavigator()
    : m_enumerator(nullptr), m_current(0), m_last(0), m_next(0), m_started(false), m_nextKnown(false),
      m_hasNext(false)
{
}

CHlsSampleNavigator::~CHlsSampleNavigator()
{
    Close();
}

uint32_t CHlsSampleNavigator::Open(MMF::CBaseMediaReaderInterfaceObject& reader, uint32_t track)
{
    Close();
    const uint32_t code = reader.CreateSampleEnumerator(track, &m_enumerator);
    if (code != MMF::MMF_OK)
    {
        m_enumerator = nullptr;
        return code;
    }
    // A success that still leaves no enumerator is reported as a memory failure.
    return m_enumerator != nullptr ? MMF::MMF_OK : MMF::MMF_ERROR_NO_MEMORY;
}

void CHlsSampleNavigator::Close()
{
    if (m_enumerator != nullptr)
    {
        m_enumerator->Release();
        m_enumerator = nullptr;
    }
    m_started = false;
    m_nextKnown = false;
    m_hasNext = false;
}

uint32_t CHlsSampleNavigator::GetFirstSyncTime(uint64_t& out)
{
    if (m_enumerator == nullptr) return MMF::MMF_ERROR_SYNC;
    uint64_t time = 0;
    const uint32_t code = m_enumerator->GetFirstSampleTime(time);
    if (code != MMF::MMF_OK && code != MMF::MMF_ERROR_ENUMERATION_END) return code;
    m_started = code == MMF::MMF_OK;
    m_current = time;
    m_last = time;
    m_nextKnown = !m_started;  // nothing follows when there was no first
    m_hasNext = false;
    out = time;
    return code;
}

uint32_t CHlsSampleNavigator::Peek()
{
    uint64_t time = 0;
    // Each call moves m_last on, so a looked-ahead time is never asked for twice.
    const uint32_t code = m_enumerator->GetNextSampleTimeAfter(m_last, time);
    if (code == MMF::MMF_OK)
    {
        m_nextKnown = true;
        m_hasNext = true;
        m_next = time;
        m_last = time;
        return code;
    }
    if (code == MMF::MMF_ERROR_ENUMERATION_END)
    {
        m_nextKnown = true;
        m_hasNext = false;
    }
    return code;
}

uint32_t CHlsSampleNavigator::GetSyncSampleFor(uint64_t target, uint64_t& out)
{
    if (m_enumerator == nullptr) return MMF::MMF_ERROR_SYNC;
    if (!m_started) return MMF::MMF_ERROR_ENUMERATION_END;
    uint64_t candidate = m_current;
    bool moved = false;
    // For example, with current 0, sync samples at 2000, 4000 and 6000, and target 5000: 2000 and
    // 4000 are taken, 6000 is past the target, so the answer is 4000.
    for (;;)
    {
        if (!m_nextKnown)
        {
            const uint32_t code = Peek();
            if (code != MMF::MMF_OK && code != MMF::MMF_ERROR_ENUMERATION_END) return code;
        }
        if (!m_hasNext || m_next > target) break;
        candidate = m_next;
        moved = true;
        // Taking the cached time forces a new look-ahead on the next turn.
        m_nextKnown = false;
        if (!m_enumerator->HasSyncSamples())
        {
            // Every sample is a sync sample: the last one up to the target
            // is searched for, not stepped to, however many samples lie
            // between (a damaged table may claim billions).
            uint64_t last = 0;
            const uint32_t code = m_enumerator->SkipSamplesUpTo(target, last);
            if (code != MMF::MMF_OK) return code;
            candidate = last;
            m_last = last;
        }
    }
    if (!moved)
    {
        // When the very next sample is already past the target it is answered instead; with
        // current 4000, target 5000 and next 6000 the answer is 6000.
        if (!m_hasNext) return MMF::MMF_ERROR_ENUMERATION_END;
        candidate = m_next;
        m_nextKnown = false;
    }
    m_current = candidate;
    out = candidate;
    return MMF::MMF_OK;
}

uint32_t CHlsSampleNavigator::GetEndTime(uint64_t& out)
{
    if (m_enumerator == nullptr) return MMF::MMF_ERROR_SYNC;
    const uint32_t code = m_enumerator->GetEndTime(out);
    // The enumerator has read its tables to the end: nothing follows.
    m_nextKnown = true;
    m_hasNext = false;
    return code;
}

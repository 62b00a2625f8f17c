// The sync sample table: the key-frame cursor.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Marks a key frame that does not exist on one side of the current sample.
const uint64_t kNone = ~static_cast<uint64_t>(0);
} // namespace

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
    // The first entry's value already came with the header, so the reader skips past it. Clearing
    // m_entryRead makes the next use load entry 0 from that value.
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
    // Sample number 5 gives index 4.
    return sampleNumber == 0 ? 0 : static_cast<uint64_t>(sampleNumber) - 1;
}

bool CBaseMediaReaderStssTable::ReadEntry(uint64_t index)
{
    uint32_t number = 0;
    if (index == 0)
    {
        // Entry 0 comes from the header's first value, with no I/O.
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
    // While suspended, moves are ignored: m_currentSample and m_isKeyFrame keep their last values
    // until tracking resumes.
    if (m_suspended) return true;
    if (m_entryCount == 0)
    {
        // With no entries, the cursor only records the sample and reports it as not a key frame.
        m_currentSample = target;
        m_isKeyFrame = false;
        return true;
    }
    // The cursor restarts from entry 0 on sample 0 or on first use.
    if (target == 0 || !m_entryRead)
    {
        SetForward(true);
        if (!ReadEntry(0)) return false;
    }
    // The track's last sample jumps straight to the last entry instead of walking all of them.
    if (target != 0 && m_totalSamples != 0 && target == m_totalSamples - 1)
    {
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
    }
    else if (m_keyFrame < target)
    {
        SetForward(true);
        // The forward walk can stop on a key frame past the target. With key frames 0, 30 and 60
        // and a target of 45, it stops on 60 and the sample is not a key frame.
        while (m_keyFrame < target && m_currentEntry + 1 < m_entryCount)
        {
            if (!ReadEntry(m_currentEntry + 1)) return false;
        }
    }
    else if (m_keyFrame > target)
    {
        SetForward(false);
        // The backward walk stops on the first key frame at or below the target, or on entry 0.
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
    // base is the entry of the first key frame at or after the current sample. With key frames 0,
    // 30 and 60, the cursor on 30 and current sample 45, base is 2. Offset 0 then gives 60, and -1
    // gives 30.
    const int64_t base = static_cast<int64_t>(m_currentEntry) + (m_keyFrame < m_currentSample ? 1 : 0);
    const int64_t limit = static_cast<int64_t>(m_entryCount);
    // The offset is bounded before it is added, so the int64_t sum cannot overflow. An offset out
    // of range maps to -1.
    const int64_t entry = move->offset > limit || move->offset < -limit - 1 ? -1 : base + move->offset;
    if (entry < 0 || entry >= limit)
    {
        // A missing key frame is not an error: the flag reports it and the call succeeds.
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
        // Forward moves are clamped to the last sample. With 100 samples, current 95 and count 10:
        // 4 < 10, so the target is 99.
        target = last - m_currentSample < move->count || m_currentSample > last ? last : m_currentSample + move->count;
    }
    else
    {
        // Backward moves are clamped to sample 0.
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
            // The neighbour must lie strictly on the other side of the current sample; otherwise
            // the entries are out of order.
            if (before ? neighbour <= m_currentSample : neighbour >= m_currentSample) return Fail(MMF_ERROR_SYNC);
        }
        // With key frames 0, 30 and 60, the cursor on 60 and current sample 45, the neighbour is
        // 30: previous is 30 and next is 60. A side with no neighbour stays kNone.
        previous = before ? m_keyFrame : neighbour;
        next = before ? neighbour : m_keyFrame;
    }
    // Either output may be null and is then skipped.
    if (out->previous != nullptr) *out->previous = previous;
    if (out->next != nullptr) *out->next = next;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

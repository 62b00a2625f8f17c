// The packets of the selected tracks as one sequence: by file offset
// (ordering 0) or by decoding time (ordering 1), ties going to the lower
// track index. The global position is the index of the current packet in
// that sequence.
//
// Each track keeps its own cursor. While the walk goes forward, every other
// selected track's cursor stands on its first unit after the current packet
// (or, "out", on its last unit when it has none after it); going backward,
// on its last unit before the current packet (or, "out", on its first unit).
// A step moves the current track's cursor by one unit and takes the nearest
// cursor in the direction of the step; a change of direction first turns
// the other cursors to the other side of the current packet.

#include <cstring>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Reader/CBaseMediaReader.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
const uint32_t kMicroseconds = 1000000;
const uint32_t kTagWalk = 6;
const uint64_t kNone = ~static_cast<uint64_t>(0);

// value x to / from, rounded half up, without a 64-bit overflow for any
// value below 2^64 / to.
uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from)
{
    if (from == 0 || to == from) return value;
    uint64_t whole = value / from;
    uint64_t rest = value % from;
    return whole * to + (rest * to + from / 2) / from;
}

uint64_t UnitsCount(CBaseMediaReaderTrack* track)
{
    uint64_t count = 0;
    return track->GetUnitsCount(&count) ? count : 0;
}

uint64_t UnitIndex(CBaseMediaReaderTrack* track)
{
    uint64_t index = kNone;
    return track->GetCurrentUnitIndex(&index) ? index : kNone;
}
} // namespace

bool CBaseMediaReader::CheckReadingTrack(uint32_t track)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (!CheckTrack(track)) return false;
    if (!m_walk[track].selected && !m_tracks->At(track)->AreReadingParamsSet())
        return Fail(MMF_ERROR_SAMPLE_TABLE);
    return true;
}

bool CBaseMediaReader::LoadKey(uint32_t track)
{
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    STrackWalk& walk = m_walk[track];
    if (m_ordering == ORDER_BY_FILE_OFFSET) return reader->GetCurrentChunkOffset(&walk.offset);
    uint64_t presentation = 0;
    return reader->GetCurrentTimesInScale(&presentation, &walk.time, kMicroseconds);
}

int CBaseMediaReader::CompareTracks(uint32_t a, uint32_t b)
{
    uint64_t keyA = m_ordering == ORDER_BY_FILE_OFFSET ? m_walk[a].offset : m_walk[a].time;
    uint64_t keyB = m_ordering == ORDER_BY_FILE_OFFSET ? m_walk[b].offset : m_walk[b].time;
    if (keyA != keyB) return keyA < keyB ? -1 : 1;
    return a < b ? -1 : 1;
}

bool CBaseMediaReader::StepTrack(uint32_t track, bool forward, bool* moved)
{
    uint64_t count = 1;
    *moved = false;
    if (!m_tracks->At(track)->MoveUnits(&count, forward, nullptr, nullptr)) return false;
    *moved = count == 0;
    return !*moved || LoadKey(track);
}

bool CBaseMediaReader::ChooseNext(bool forward, int32_t* chosen)
{
    *chosen = -1;
    for (uint32_t t = 0; t < GetTrackCount(); ++t)
    {
        if (!m_walk[t].selected || m_walk[t].out) continue;
        if (*chosen < 0)
        {
            *chosen = static_cast<int32_t>(t);
            continue;
        }
        int order = CompareTracks(t, static_cast<uint32_t>(*chosen));
        if ((forward && order < 0) || (!forward && order > 0)) *chosen = static_cast<int32_t>(t);
    }
    return *chosen >= 0;
}

bool CBaseMediaReader::Turn(bool forward)
{
    for (uint32_t t = 0; t < GetTrackCount(); ++t)
    {
        if (!m_walk[t].selected || static_cast<int32_t>(t) == m_currentTrack) continue;
        if (m_walk[t].out)
        {
            // Its cursor already stands on the nearest unit of the other side.
            m_walk[t].out = false;
            continue;
        }
        bool moved = false;
        if (!StepTrack(t, forward, &moved)) return false;
        m_walk[t].out = !moved;
    }
    m_forward = forward;
    return true;
}

bool CBaseMediaReader::StepPosition(bool forward)
{
    if (forward != m_forward && !Turn(forward)) return false;
    uint32_t current = static_cast<uint32_t>(m_currentTrack);
    bool moved = false;
    if (!StepTrack(current, forward, &moved)) return false;
    m_walk[current].out = !moved;
    int32_t next = -1;
    if (!ChooseNext(forward, &next))
    {
        m_walk[current].out = false;
        if (m_ordering == ORDER_BY_DECODING_TIME) return Fail(MMF_ERROR_NO_NEXT_TRACK);
        return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    }
    if (!moved)
    {
        // The current track ends here; its cursor stays on its last unit on
        // this side, which is what the other side expects after a turn.
    }
    m_currentTrack = next;
    m_position = forward ? m_position + 1 : m_position - 1;
    return true;
}

bool CBaseMediaReader::PlaceAllAtStart()
{
    for (uint32_t t = 0; t < GetTrackCount(); ++t)
    {
        if (!m_walk[t].selected) continue;
        m_walk[t].out = false;
        if (!m_tracks->At(t)->Rewind() || !LoadKey(t)) return false;
    }
    int32_t first = -1;
    if (!ChooseNext(true, &first)) return Fail(MMF_ERROR_NO_PACKETS);
    m_currentTrack = first;
    m_position = 0;
    m_forward = true;
    return true;
}

bool CBaseMediaReader::PlaceAllAtEnd()
{
    for (uint32_t t = 0; t < GetTrackCount(); ++t)
    {
        if (!m_walk[t].selected) continue;
        m_walk[t].out = false;
        if (!m_tracks->At(t)->GoToEnd() || !LoadKey(t)) return false;
    }
    int32_t last = -1;
    if (!ChooseNext(false, &last)) return Fail(MMF_ERROR_NO_PACKETS);
    m_currentTrack = last;
    m_position = m_packetCount - 1;
    m_forward = false;
    return true;
}

bool CBaseMediaReader::WalkTo(uint64_t position)
{
    if (position == 0) return PlaceAllAtStart();
    if (position == m_packetCount - 1) return PlaceAllAtEnd();
    // Start from whichever known place is nearest.
    uint64_t fromHere = position > m_position ? position - m_position : m_position - position;
    uint64_t fromEnd = m_packetCount - 1 - position;
    if (position < fromHere && position <= fromEnd)
    {
        if (!PlaceAllAtStart()) return false;
    }
    else if (fromEnd < fromHere)
    {
        if (!PlaceAllAtEnd()) return false;
    }
    while (m_position != position)
    {
        if (!StepPosition(position > m_position)) return false;
    }
    return true;
}

bool CBaseMediaReader::StartReading(uint32_t ordering, IO::CFileIO* packetIo)
{
    if (m_started) return Fail(MMF_ERROR_ALREADY_STARTED);
    m_packetIo = packetIo;
    uint32_t count = GetTrackCount();
    for (uint32_t t = 0; t < count; ++t)
    {
        if (m_context.IsTrackUsable(t) && !m_tracks->At(t)->StartReading(packetIo)) return false;
    }
    MMF_FREE(m_walk);
    m_walk = nullptr;
    if (count != 0)
    {
        m_walk = static_cast<STrackWalk*>(MMF_ALLOC_REPORTING(count * sizeof(STrackWalk), kTagWalk, &m_errorReporting));
        if (m_walk == nullptr) return false;
        memset(m_walk, 0, count * sizeof(STrackWalk));
    }
    m_ordering = ordering == ORDER_BY_FILE_OFFSET ? ORDER_BY_FILE_OFFSET : ORDER_BY_DECODING_TIME;
    m_packetCount = 0;
    for (uint32_t t = 0; t < count; ++t)
    {
        CBaseMediaReaderTrack* track = m_tracks->At(t);
        m_walk[t].time = kNone;
        m_walk[t].selected = m_context.IsTrackUsable(t) && track->AreReadingParamsSet() && !track->IsEmpty();
        if (m_walk[t].selected) m_packetCount += UnitsCount(track);
    }
    m_packetCountKnown = true;
    m_currentTrack = -1;
    m_position = 0;
    m_forward = true;
    if (m_packetCount != 0 && !PlaceAllAtStart()) return false;
    m_started = true;
    return true;
}

bool CBaseMediaReader::GetPacketCount(uint64_t* out)
{
    if (!m_packetCountKnown)
    {
        uint64_t total = 0;
        for (uint32_t t = 0; t < GetTrackCount(); ++t)
        {
            CBaseMediaReaderTrack* track = m_tracks->At(t);
            if (m_context.IsTrackUsable(t) && track->AreReadingParamsSet() && !track->IsEmpty())
                total += UnitsCount(track);
        }
        *out = total;
        return true;
    }
    *out = m_packetCount;
    return true;
}

bool CBaseMediaReader::GetTrackPacketCount(uint32_t track, uint64_t* out)
{
    if (!CheckTrack(track)) return false;
    *out = UnitsCount(m_tracks->At(track));
    return true;
}

bool CBaseMediaReader::GetPosition(uint64_t* out)
{
    *out = m_position;
    return true;
}

bool CBaseMediaReader::ReadPacket(SMediaPacketInfo* info)
{
    if (!m_started) return Fail(MMF_ERROR_PACKET_BEFORE_START);
    if (m_packetCount == 0 || m_currentTrack < 0) return Fail(MMF_ERROR_NO_PACKETS);
    info->track = static_cast<uint32_t>(m_currentTrack);
    return m_tracks->At(static_cast<uint32_t>(m_currentTrack))->ReadCurrentUnit(&info->unit);
}

bool CBaseMediaReader::GetPacketInfo(SMediaPacketInfo* info)
{
    if (!m_started) return Fail(MMF_ERROR_PACKET_BEFORE_START);
    if (m_packetCount == 0 || m_currentTrack < 0) return Fail(MMF_ERROR_NO_PACKETS);
    info->track = static_cast<uint32_t>(m_currentTrack);
    return m_tracks->At(static_cast<uint32_t>(m_currentTrack))->GetCurrentUnitInfo(&info->unit);
}

bool CBaseMediaReader::ReleasePacket(SMediaPacketInfo* info)
{
    if (info == nullptr || !CheckTrack(info->track)) return false;
    return m_tracks->At(info->track)->ReleaseUnitData(info->unit.data);
}

bool CBaseMediaReader::GetCurrentUnitSize(uint32_t* size)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (m_currentTrack < 0) return Fail(MMF_ERROR_NO_PACKETS);
    return m_tracks->At(static_cast<uint32_t>(m_currentTrack))->GetCurrentUnitSize(size);
}

bool CBaseMediaReader::IsCurrentUnitKeyFrame(uint32_t* key)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (m_currentTrack < 0) return Fail(MMF_ERROR_NO_PACKETS);
    bool flag = false;
    if (!m_tracks->At(static_cast<uint32_t>(m_currentTrack))->IsCurrentUnitKeyFrame(&flag)) return false;
    *key = flag ? 1 : 0;
    return true;
}

bool CBaseMediaReader::GetCurrentTimes(uint64_t* presentation, uint64_t* decoding)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (m_currentTrack < 0) return Fail(MMF_ERROR_NO_PACKETS);
    return m_tracks->At(static_cast<uint32_t>(m_currentTrack))->GetCurrentTimes(presentation, decoding);
}

bool CBaseMediaReader::SetPosition(uint64_t position)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (position >= m_packetCount) return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    if (position == m_position) return true;
    return WalkTo(position);
}

bool CBaseMediaReader::MovePosition(int64_t delta)
{
    if (delta == 0) return true;
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) >= m_position) return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    return SetPosition(m_position + static_cast<uint64_t>(delta));
}

bool CBaseMediaReader::MoveTrackTo(uint32_t track, uint64_t unit)
{
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    uint64_t here = UnitIndex(reader);
    if (here == kNone) return false;
    bool ahead = unit > here;
    uint64_t left = ahead ? unit - here : here - unit;
    if (left != 0 && !reader->MoveUnits(&left, ahead, nullptr, nullptr)) return false;
    return LoadKey(track) && (left == 0 || Fail(MMF_ERROR_POSITION_OUT_OF_RANGE));
}

bool CBaseMediaReader::PlaceTrackAfter(uint32_t track, uint32_t current, bool* out)
{
    // The cursor goes to the track's first unit after the current packet in
    // time order; out when it has none (the cursor then on its last unit).
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    const uint64_t time = m_walk[current].time;
    auto after = [&]() { return m_walk[track].time > time || (m_walk[track].time == time && track > current); };
    *out = false;
    if (reader->GetReadMode() == READ_MODE_SAMPLES)
    {
        // A near guess from the time table, then a few steps at most.
        uint32_t index = 0;
        uint64_t units = UnitsCount(reader);
        if (!reader->MapTimeStampsToSampleIndexes(kMicroseconds, 1, &time, &index)) return false;
        if (index >= units) index = static_cast<uint32_t>(units - 1);
        if (!MoveTrackTo(track, index)) return false;
    }
    else if (!LoadKey(track))
    {
        return false;
    }
    bool moved = true;
    if (after())
    {
        while (after())
        {
            if (!StepTrack(track, false, &moved)) return false;
            if (!moved) return true;  // its first unit is after
        }
        return StepTrack(track, true, &moved) && (moved || Fail(MMF_ERROR_NO_NEXT_TRACK));
    }
    while (!after())
    {
        if (!StepTrack(track, true, &moved)) return false;
        if (!moved)
        {
            *out = true;
            return true;
        }
    }
    return true;
}

bool CBaseMediaReader::PlaceAt(uint32_t track, uint64_t unit)
{
    if (!MoveTrackTo(track, unit)) return false;
    m_walk[track].out = false;
    uint64_t position = unit;
    for (uint32_t t = 0; t < GetTrackCount(); ++t)
    {
        if (!m_walk[t].selected || t == track) continue;
        bool out = false;
        if (!PlaceTrackAfter(t, track, &out)) return false;
        m_walk[t].out = out;
        position += out ? UnitsCount(m_tracks->At(t)) : UnitIndex(m_tracks->At(t));
    }
    m_currentTrack = static_cast<int32_t>(track);
    m_position = position;
    m_forward = true;
    return true;
}

bool CBaseMediaReader::ChangePositionToUnit(uint32_t track, uint64_t unit)
{
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    uint32_t current = static_cast<uint32_t>(m_currentTrack);
    // In time order every cursor can be laid at once: each other track's at
    // its first unit after the target.
    if (m_ordering == ORDER_BY_DECODING_TIME) return PlaceAt(track, unit);
    bool forward = true;
    if (track == current)
    {
        uint64_t here = UnitIndex(reader);
        if (here == unit) return true;
        forward = unit > here;
    }
    else
    {
        // The target's place in the order decides the direction: look at it
        // with the track's own cursor, then put the cursor back.
        uint64_t here = UnitIndex(reader);
        bool ahead = unit > here;
        uint64_t distance = ahead ? unit - here : here - unit;
        uint64_t left = distance;
        STrackWalk saved = m_walk[track];
        if (distance != 0 && !reader->MoveUnits(&left, ahead, nullptr, nullptr)) return false;
        if (left != 0 || !LoadKey(track))
        {
            uint64_t back = distance - left;
            reader->MoveUnits(&back, !ahead, nullptr, nullptr);
            m_walk[track] = saved;
            return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
        }
        bool sameOffset = m_ordering == ORDER_BY_FILE_OFFSET && m_walk[track].offset == m_walk[current].offset;
        forward = CompareTracks(track, current) > 0;
        uint64_t back = distance;
        if (distance != 0 && !reader->MoveUnits(&back, !ahead, nullptr, nullptr)) return false;
        m_walk[track] = saved;
        // Chunks of two tracks at one file offset have no order between
        // them that a move could rely on.
        if (sameOffset) return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    }
    for (uint64_t steps = 0; steps <= m_packetCount; ++steps)
    {
        if (!StepPosition(forward)) return false;
        if (m_currentTrack == static_cast<int32_t>(track) && UnitIndex(reader) == unit) return true;
    }
    return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
}

bool CBaseMediaReader::SetTrackPosition(uint32_t track, uint64_t unit)
{
    if (!CheckReadingTrack(track)) return false;
    if (!m_walk[track].selected) return Fail(MMF_ERROR_SAMPLE_TABLE);
    if (unit >= UnitsCount(m_tracks->At(track))) return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    return ChangePositionToUnit(track, unit);
}

bool CBaseMediaReader::MoveTrackPosition(uint32_t track, int64_t delta)
{
    if (!CheckReadingTrack(track)) return false;
    if (delta == 0) return true;
    uint64_t here = UnitIndex(m_tracks->At(track));
    if (delta < 0 && static_cast<uint64_t>(-(delta + 1)) >= here) return Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    return SetTrackPosition(track, here + static_cast<uint64_t>(delta));
}

bool CBaseMediaReader::MoveTrackPositionByKeyFrames(uint32_t track, int64_t count)
{
    if (!CheckReadingTrack(track)) return false;
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    if (!reader->HasSyncSampleTable()) return MoveTrackPosition(track, count);
    if (!reader->SuspendKeyFrameTracking()) return false;
    uint64_t sample = 0;
    bool none = false;
    bool ok = reader->OffsetByKeyFrame(count, &sample, &none);
    if (ok && none) ok = Fail(MMF_ERROR_POSITION_OUT_OF_RANGE);
    if (ok && !(m_currentTrack == static_cast<int32_t>(track) && UnitIndex(reader) == sample))
        ok = SetTrackPosition(track, sample);
    bool resumed = reader->ResumeKeyFrameTracking();
    return ok && resumed;
}

bool CBaseMediaReader::FindTrackEnd(uint32_t track, bool first, uint64_t* out)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (m_packetCount == 0) return Fail(MMF_ERROR_NO_PACKETS);
    if (!CheckTrack(track)) return false;
    if (!m_walk[track].selected) return Fail(MMF_ERROR_NO_PACKETS);
    const uint32_t current = static_cast<uint32_t>(m_currentTrack);
    const uint64_t unit = UnitIndex(m_tracks->At(current));
    const uint64_t saved = m_position;
    const bool forward = m_forward;
    bool ok = true;
    uint64_t found = 0;
    if (m_ordering == ORDER_BY_DECODING_TIME)
    {
        // The track's own first or last unit, placed directly; then back.
        ok = PlaceAt(track, first ? 0 : UnitsCount(m_tracks->At(track)) - 1);
        found = m_position;
        ok = PlaceAt(current, unit) && (forward || Turn(false)) && ok;
    }
    else
    {
        ok = first ? PlaceAllAtStart() : PlaceAllAtEnd();
        while (ok && m_currentTrack != static_cast<int32_t>(track)) ok = StepPosition(first);
        found = m_position;
        ok = WalkTo(saved) && ok;
    }
    if (!ok) return false;
    *out = found;
    return true;
}

bool CBaseMediaReader::GetFirstPositionOfTrack(uint32_t track, uint64_t* out)
{
    return FindTrackEnd(track, true, out);
}

bool CBaseMediaReader::GetLastPositionOfTrack(uint32_t track, uint64_t* out)
{
    return FindTrackEnd(track, false, out);
}

bool CBaseMediaReader::KeyFramesAt(uint32_t track, uint64_t sample, uint64_t* previous, uint64_t* previousTime,
                                   uint64_t* next, uint64_t* nextTime)
{
    // The cursor stays there: the seek lays every cursor anew afterwards.
    return MoveTrackTo(track, sample) &&
           m_tracks->At(track)->GetSurroundingKeyFrames(previous, previousTime, next, nextTime, kMicroseconds);
}

bool CBaseMediaReader::SeekToTime(uint32_t track, uint64_t time, uint32_t mode)
{
    if (!m_started) return Fail(MMF_ERROR_NOT_STARTED);
    if (!CheckTrack(track)) return false;
    CBaseMediaReaderTrack* reader = m_tracks->At(track);
    if (!reader->AreReadingParamsSet()) return Fail(MMF_ERROR_SAMPLE_TABLE);
    if (m_ordering != ORDER_BY_DECODING_TIME) return Fail(MMF_ERROR_SEEK_BY_OFFSET);
    if (UnitsCount(reader) == 0 || !m_walk[track].selected) return Fail(MMF_ERROR_NO_PACKETS);
    bool chunkUnits = reader->GetReadMode() == 1;
    if (chunkUnits && reader->HasSyncSampleTable()) return Fail(MMF_ERROR_NOT_AVAILABLE);
    if ((mode & 3) == 3) return Fail(MMF_ERROR_SEEK_MODE);
    bool forward = (mode & 4) != 0;
    uint32_t scale = reader->GetOutputTimeScale();
    uint64_t target = Rescale(time, kMicroseconds, scale);
    uint64_t units = UnitsCount(reader);

    uint64_t unit = 0;
    if (!chunkUnits)
    {
        // The sample at or before the time.
        uint32_t index = 0;
        if (!reader->MapTimeStampsToSampleIndexes(kMicroseconds, 1, &target, &index)) return false;
        uint64_t at = 0;
        if (!reader->MapSampleIndexesToTimeStamps(kMicroseconds, 1, &index, &at)) return false;
        if (at > target && index > 0)
        {
            --index;
            if (!reader->MapSampleIndexesToTimeStamps(kMicroseconds, 1, &index, &at)) return false;
        }
        unit = index;
        // Without a sync-sample table every sample is a place to stand on:
        // the sample at or before the time and the one after it.
        uint64_t previous = unit, previousTime = at, next = kNone, nextTime = kNone;
        if (at > target)
        {
            previous = previousTime = kNone;
            next = unit;
            nextTime = at;
        }
        else if (unit + 1 < units)
        {
            uint32_t after = static_cast<uint32_t>(unit + 1);
            if (!reader->MapSampleIndexesToTimeStamps(kMicroseconds, 1, &after, &nextTime)) return false;
            next = after;
        }
        if (reader->HasSyncSampleTable())
        {
            // The key frame at or before the sample, then the first one after
            // it, asked from the sample after it.
            uint64_t ignored = kNone, ignoredTime = kNone;
            next = nextTime = kNone;
            if (!KeyFramesAt(track, unit, &previous, &previousTime, &ignored, &ignoredTime)) return false;
            if (unit + 1 < units)
            {
                uint64_t atOrBefore = kNone, atOrBeforeTime = kNone;
                if (!KeyFramesAt(track, unit + 1, &atOrBefore, &atOrBeforeTime, &next, &nextTime)) return false;
                if (atOrBefore != kNone && atOrBefore > unit)
                {
                    next = atOrBefore;
                    nextTime = atOrBeforeTime;
                }
            }
            if (previous == kNone && next == kNone) return Fail(MMF_ERROR_NO_PACKETS);
        }
        // Outside the places, the only one there is.
        uint32_t pick = mode & 3;
        if (previous == kNone)
            unit = next;
        else if (next == kNone)
            unit = previous;
        else if (pick == 1)
            unit = previous;
        else if (pick == 2)
            unit = next;
        else
            unit = (target - previousTime < nextTime - target) ? previous : next;
    }
    else
    {
        // Chunk units: walk the track's own cursor to the last unit at or
        // before the time (the first at or after it when reading forward).
        uint64_t here = UnitIndex(reader);
        STrackWalk saved = m_walk[track];
        if (!reader->Rewind() || !LoadKey(track)) return false;
        unit = 0;
        while (unit + 1 < units)
        {
            bool moved = false;
            if (!StepTrack(track, true, &moved)) return false;
            if (!moved) break;
            if (m_walk[track].time > target)
            {
                if (forward) ++unit;
                break;
            }
            ++unit;
            if (m_walk[track].time == target) break;
        }
        if (unit >= units) unit = units - 1;
        // Put the cursor back where the walk expects it.
        uint64_t now = UnitIndex(reader);
        bool ahead = here > now;
        uint64_t distance = ahead ? here - now : now - here;
        if (distance != 0 && !reader->MoveUnits(&distance, ahead, nullptr, nullptr)) return false;
        m_walk[track] = saved;
    }
    if (!ChangePositionToUnit(track, unit)) return false;
    if (forward != m_forward && !Turn(forward)) return false;
    return m_currentTrack == static_cast<int32_t>(track) && UnitIndex(reader) == unit;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

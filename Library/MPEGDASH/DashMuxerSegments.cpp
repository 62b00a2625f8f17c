// The segment rules of CDashMuxer: segment records, cuts by key frame, by
// length and on the simple-mode grid, the split of each stream's part,
// fragment and samples-run boundaries, and the writing of one sample.

#include "Library/MPEGDASH/DashMuxer.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/DashMuxerRecords.h"
#include "Library/MPEGDASH/SegmentPackage.h"

// ------------------------------------------------------------------ segment records

CDashMuxer::SSegment* CDashMuxer::NewSegment(int64_t start)
{
    // A record is reused from the free list before a new one is allocated. Either way it is
    // zeroed, so every counter, flag and link (including a reused record's old `next`) starts from
    // zero, false or null before the fields below are set.
    SSegment* segment = m_free;
    if (segment != nullptr) {
        m_free = segment->next;
    } else {
        segment = static_cast<SSegment*>(TrackedNewNothrow(sizeof(SSegment), TAVO_HERE));
        if (segment == nullptr) {
            // An allocation failure is final for the muxer; callers see the null and stop.
            Fail();
            return nullptr;
        }
    }
    std::memset(static_cast<void*>(segment), 0, sizeof(SSegment));
    segment->start = start;
    segment->maxEnd = -1;
    segment->open = true;
    segment->latestEnd = start;
    // From the second period on, each record holds one reference on the current period's headers.
    // FreeSegment drops it and AddPackage passes its own reference on to each package.
    if (m_period > 1) {
        m_headers->AddRef();
        segment->period = m_headers;
    }
    // New records go on the tail, so the list stays oldest first.
    if (m_last != nullptr)
        m_last->next = segment;
    else
        m_first = segment;
    m_last = segment;
    ++m_segmentCount;
    return segment;
}

// Only the period reference is dropped and the record pushed on the free list; m_segmentCount is
// not lowered here.
void CDashMuxer::FreeSegment(SSegment* segment)
{
    if (segment->period != nullptr)
        segment->period->Release();
    segment->period = nullptr;
    segment->next = m_free;
    m_free = segment;
}

// Closing a record does not end any stream's part yet: each stream still in it is only marked, and
// its part ends later in SplitSegment, before that stream's next sample or once it lags. A null or
// already closed record is ignored, so repeated cuts are harmless.
void CDashMuxer::Cut(SSegment* segment, int64_t splitTime, bool forced)
{
    if (segment == nullptr || !segment->open)
        return;
    segment->open = false;
    for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
        SStream& s = m_streams[slot];
        if (s.segment == segment) {
            s.splitPending = true;
            s.splitTime = splitTime;
        }
    }
    // Only the shared record clears m_current. The forced flag and split time are kept so that
    // JoinSegment can start the next shared record back at the cut.
    if (segment == m_current) {
        m_current = nullptr;
        m_lastForced = forced;
        m_lastSplit = splitTime;
    }
}

bool CDashMuxer::AddPackage(SStream& s, SSegment& segment, uint32_t head)
{
    // A zero head means the writer gave no package and the call fails. A nonzero head that yields
    // no package is released back to the data threads.
    SegmentPackage* package = head != 0 ? m_threads->TakePackage(head) : nullptr;
    if (package == nullptr) {
        if (head != 0)
            m_threads->Release(head);
        return false;
    }
    package->streamIndex = static_cast<int32_t>(s.index);
    if (segment.period != nullptr) {
        segment.period->AddRef();
        package->period = segment.period;
    }
    const MMF::SMMFSegmentDescription d = SegmentPackageGetDescription(package);
    // E.g. outside simple mode, startDts 4000 and decodeEnd 6000 give start 4000 and duration
    // 2000; a decodeEnd not above startDts gives duration 0.
    if (m_simple) {
        // A grid slot; the last of a period ends where the period does.
        package->start = segment.start;
        package->duration = segment.end - segment.start;
    } else {
        package->start = static_cast<int64_t>(d.startDts);
        package->duration = d.decodeEnd > d.startDts ? static_cast<int64_t>(d.decodeEnd - d.startDts) : 0;
    }
    if (segment.packagesLast != nullptr)
        segment.packagesLast->next = package;
    else
        segment.packagesFirst = package;
    segment.packagesLast = package;
    // The record's size and latestEnd grow with each stream's package; latestEnd keeps the largest
    // package end seen.
    segment.size += SegmentPackageGetSize(package, false);
    if (package->start + package->duration > segment.latestEnd)
        segment.latestEnd = package->start + package->duration;
    return true;
}

// Ends the stream's part of its segment, before `next` when it is the
// stream's following sample, else after its last sample.
bool CDashMuxer::SplitSegment(SStream& s, const SMediaChunk* next, int64_t nextDts, int64_t nextPts)
{
    SSegment* segment = s.segment;
    // The pending flag is cleared first, so a failed split is not tried again.
    s.splitPending = false;
    if (segment == nullptr)
        return true;
    uint32_t head = 0;
    uint32_t code;
    // Three ways to end: before the given next sample (passed as exact for audio or a key frame),
    // at the grid slot's times in simple mode, or after the last sample using the stream's longest
    // sample duration.
    if (next != nullptr) {
        const bool exact = s.mediaType == MEDIA_TYPE_AUDIO || (next->m_flags & SMediaChunk::kFlagKeyFrame) != 0;
        code = s.writer->SplitSegmentBeforePacket(exact, static_cast<uint64_t>(nextPts),
                                                  static_cast<uint64_t>(nextDts), &head);
    } else if (m_simple) {
        code = s.writer->NewSegmentWithTimes(static_cast<uint64_t>(segment->start), static_cast<uint64_t>(segment->end),
                                             &head);
    } else {
        const uint32_t limit = s.maxSampleMs;
        code = s.writer->EndSegmentAfterLastPacket(nullptr, &limit, &head);
    }
    if (code != 0 || !AddPackage(s, *segment, head)) {
        Fail();
        return false;
    }
    // On success the stream leaves the record; the user count never goes below zero.
    s.segment = nullptr;
    if (segment->users > 0)
        --segment->users;
    return true;
}

// Streams whose split waits for a sample that has not come within their
// longest sample duration end their part now.
void CDashMuxer::SplitLagging(int64_t time)
{
    for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot) {
        SStream& s = m_streams[slot];
        // E.g. lastTime 10000 and maxSampleMs 40: a time of 10041 ends the part now, 10040 does
        // not. Streams with no sample yet are skipped.
        if (s.splitPending && s.hasLast && time > s.lastTime + static_cast<int64_t>(s.maxSampleMs))
            SplitSegment(s, nullptr, 0, 0);
    }
}

// A grid slot no chunk reached: the record is made already closed and never becomes current. Each
// started stream gets an empty package with the slot's times; streams not yet started get none.
bool CDashMuxer::FillGridSlot(int64_t start, int64_t end)
{
    SSegment* segment = NewSegment(start);
    if (segment == nullptr)
        return false;
    segment->end = end;
    segment->open = false;
    for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
        SStream& s = m_streams[slot];
        if (!s.started)
            continue;
        uint32_t head = 0;
        if (s.writer->NewSegmentWithTimes(static_cast<uint64_t>(start), static_cast<uint64_t>(end), &head) != 0 ||
            !AddPackage(s, *segment, head)) {
            Fail();
            return false;
        }
    }
    return true;
}

// Simple mode: every started stream takes its part of the current record,
// also one without a sample in it, so that each stream has every grid slot.
// A stream whose part of an earlier slot still waits for its next sample
// has none in this one: that part ends now.
void CDashMuxer::JoinCurrentAll()
{
    for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot) {
        SStream& s = m_streams[slot];
        // Called only while m_current is set. Streams already in it or not started are skipped.
        if (!s.started || s.segment == m_current)
            continue;
        // A part left over from an earlier slot ends after its last sample before the stream joins
        // this one.
        if (s.splitPending && !SplitSegment(s, nullptr, 0, 0))
            return;
        if (s.segment == nullptr) {
            s.segment = m_current;
            ++m_current->users;
        }
    }
}

// Simple mode: the record ends at its grid point, whatever the chunk; slots
// that no chunk reached are made empty so that numbers stay on the grid.
void CDashMuxer::ApplySimpleGrid(int64_t time)
{
    // Here the grid length comes from the max segment length setting; each record's end is its
    // start plus that length.
    const int64_t length = m_params.settings.dashLiveSegmentMaxLengthMs;
    if (m_current != nullptr && time >= m_current->end) {
        m_gridEnd = m_current->end;
        JoinCurrentAll();
        Cut(m_current, m_current->end, false);
        // Streams without a sample in the slot end their (empty) part now.
        for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot) {
            SStream& s = m_streams[slot];
            // E.g. length 2000, record end 6000 (slot 4000 to 6000): a stream whose last sample
            // was at 3500, or that has none, had nothing in the slot and its part ends now, empty.
            if (s.splitPending && (!s.hasLast || s.lastTime < m_gridEnd - length))
                SplitSegment(s, nullptr, 0, 0);
        }
    }
    // E.g. gridEnd 6000, length 2000, time 11000: slots 6000–8000 and 8000–10000 are filled. The
    // loop stops at gridEnd 10000, since 11000 < 12000, and JoinSegment then opens the 10000 slot
    // for this chunk.
    if (m_current == nullptr && m_gridStarted && time >= m_gridEnd + length) {
        // Parts still waiting end before the missing slots are made.
        for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot)
            if (m_streams[slot].splitPending)
                SplitSegment(m_streams[slot], nullptr, 0, 0);
        while (!m_failed && time >= m_gridEnd + length) {
            FillGridSlot(m_gridEnd, m_gridEnd + length);
            m_gridEnd += length;
        }
    }
}

// A stream without a record joins the current one or opens the next.
bool CDashMuxer::JoinSegment(SStream& s, int64_t time, bool key)
{
    const SMediaContainerSettings& p = m_params.settings;
    // Simple-mode streams and followers of the reference share m_current; any other stream always
    // opens a record of its own.
    const bool shared = m_simple || s.followsReference;
    SSegment* segment = shared ? m_current : nullptr;
    if (segment == nullptr) {
        int64_t start = time;
        if (m_simple) {
            if (!m_gridStarted) {
                m_gridStarted = true;
                // The first joining chunk sets the grid's origin.
                m_gridEnd = time;
            }
            const int64_t length = p.dashLiveSegmentMaxLengthMs;
            // E.g. gridEnd 10000, length 2000, time 11500: start 10000 + (1500 / 2000) * 2000 =
            // 10000, end 12000.
            start = m_gridEnd + ((time - m_gridEnd) / length) * length;
        } else if (shared && m_lastForced) {
            const int64_t half = static_cast<int64_t>(p.dashLiveSegmentMaxLengthMs) / 2;
            // After a forced cut, a join within half the max length goes back to the cut. E.g. max
            // 4000, cut at 8000, time 9500: 1500 ≤ 2000, so start is 8000.
            if (time - m_lastSplit <= half)
                start = m_lastSplit;
        }
        segment = NewSegment(start);
        if (segment == nullptr)
            return false;
        if (m_simple) {
            segment->end = start + p.dashLiveSegmentMaxLengthMs;
        } else {
            if (p.dashLiveSegmentMaxLengthMs > 0)
                segment->maxEnd = start + p.dashLiveSegmentMaxLengthMs;
            // With GOP-counted segments there is no minimum end (-1); the GOP count decides
            // instead.
            segment->minEnd = m_gopSegments ? -1 : start + p.dashLiveSegmentMinLengthMs;
        }
        if (shared)
            m_current = segment;
    }
    ++segment->users;
    s.segment = segment;
    // Only the reference stream (or a stream with its own record) decides whether the record began
    // on a key frame. A key start counts that GOP as the first for all three GOP counters.
    if (static_cast<int32_t>(&s - m_streams) == m_reference || !shared) {
        if (!segment->referenceJoined) {
            segment->referenceJoined = true;
            segment->referenceKeyStart = key;
            // The GOP that begins the record is its first.
            if (key)
                segment->gopsSegment = segment->gopsFragment = segment->gopsRun = 1;
        }
    }
    s.cutFragment = s.cutRun = false;
    // Fragment and run boundaries from this stream's first sample on.
    s.fragmentStart = segment->start;
    s.nextFragment = -1;
    s.nextRun = -1;
    const bool gopFragments = m_simple && m_simpleGopFragments;
    // E.g. record start 8000, fragment step 500, time 9200: nextFragment = 8000 + (1200 / 500 + 1)
    // * 500 = 9500 and fragmentStart 9000. A run step of 200 then gives nextRun = 9000 + (200 /
    // 200 + 1) * 200 = 9400.
    if (!gopFragments && p.dashLiveFragmentIntervalLengthMs > 0) {
        const int64_t step = p.dashLiveFragmentIntervalLengthMs;
        s.nextFragment = segment->start + ((time - segment->start) / step + 1) * step;
        s.fragmentStart = s.nextFragment - step;
    }
    if (!gopFragments && p.dashLiveSamplesRunIntervalLengthMs > 0) {
        const int64_t step = p.dashLiveSamplesRunIntervalLengthMs;
        s.nextRun = s.fragmentStart + ((time - s.fragmentStart) / step + 1) * step;
    }
    return true;
}

void CDashMuxer::CountGop(SSegment* segment)
{
    if (segment == nullptr)
        return;
    const SMediaContainerSettings& p = m_params.settings;
    if (p.dashLiveGopsPerSegment > 0)
        ++segment->gopsSegment;
    // E.g. two GOPs per fragment: the counter is 1 at the record's start and 2 at the next key
    // frame. The third key frame makes it 3 > 2, so it resets to 1 and every stream in the record
    // starts a fragment before its next sample.
    if (p.dashLiveGopsPerFragment > 0 && ++segment->gopsFragment > p.dashLiveGopsPerFragment) {
        segment->gopsFragment = 1;
        for (uint32_t slot = 0; slot < m_servedCount; ++slot)
            if (m_streams[slot].segment == segment)
                m_streams[slot].cutFragment = true;
    }
    if (p.dashLiveGopsPerSamplesRun > 0 && ++segment->gopsRun > p.dashLiveGopsPerSamplesRun) {
        segment->gopsRun = 1;
        for (uint32_t slot = 0; slot < m_servedCount; ++slot)
            if (m_streams[slot].segment == segment)
                m_streams[slot].cutRun = true;
    }
}

void CDashMuxer::ApplySegmentRule(SStream& s, const SMediaChunk& chunk, int64_t time)
{
    const SMediaContainerSettings& p = m_params.settings;
    const bool key = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    const bool isReference = static_cast<int32_t>(&s - m_streams) == m_reference;
    SSegment* segment = s.followsReference ? m_current : s.segment;
    // Followers test the shared record, other streams their own; closed or missing records are
    // left alone.
    if (segment == nullptr || !segment->open)
        return;
    // The length limit cuts at maxEnd itself, not at this sample, and is marked forced.
    if (p.dashLiveSegmentMaxLengthMs > 0 && segment->maxEnd >= 0 && time >= segment->maxEnd) {
        Cut(segment, segment->maxEnd, true);
        return;
    }
    const bool keyCuts = s.followsReference ? isReference && key : s.mediaType == MEDIA_TYPE_VIDEO && key;
    if (!keyCuts || s.segment != segment)
        return;
    // E.g. two GOPs per segment: key frames bring the count to 2 and then 3; only at 3 > 2 is the
    // record cut at that key frame. A record that did not begin on a key frame is cut at the first
    // key frame that can cut it.
    const bool reached = m_gopSegments ? segment->gopsSegment > p.dashLiveGopsPerSegment : time >= segment->minEnd;
    if (reached || !segment->referenceKeyStart)
        Cut(segment, time, false);
}

bool CDashMuxer::CutFragments(SStream& s, int64_t time, bool gopFragment, bool gopRun)
{
    // A new fragment also restarts the run grid from the new fragmentStart, so a run cut is not
    // also made for the same sample.
    if (gopFragment || (s.nextFragment >= 0 && time >= s.nextFragment)) {
        if (s.writer->NewFragment() != 0)
            return false;
        if (s.nextFragment >= 0) {
            const int64_t step = m_params.settings.dashLiveFragmentIntervalLengthMs;
            // Gaps are stepped over. E.g. nextFragment 9500, step 500, time 10700: it becomes
            // 11000, and fragmentStart becomes 10500.
            while (s.nextFragment <= time)
                s.nextFragment += step;
            s.fragmentStart = s.nextFragment - step;
        }
        if (m_params.settings.dashLiveSamplesRunIntervalLengthMs > 0 && s.nextRun >= 0) {
            const int64_t step = m_params.settings.dashLiveSamplesRunIntervalLengthMs;
            s.nextRun = s.fragmentStart + ((time - s.fragmentStart) / step + 1) * step;
        }
        return true;
    }
    if (gopRun || (s.nextRun >= 0 && time >= s.nextRun)) {
        if (s.writer->FlushTrackData() != 0)
            return false;
        if (s.nextRun >= 0) {
            const int64_t step = m_params.settings.dashLiveSamplesRunIntervalLengthMs;
            while (s.nextRun <= time)
                s.nextRun += step;
        }
    }
    return true;
}

bool CDashMuxer::WriteChunk(SStream& s, SMediaChunk& chunk)
{
    const int64_t dts = chunk.m_decodeTimeMs;
    const int64_t pts = chunk.m_timestampMs;
    const bool key = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    const bool isReference = static_cast<int32_t>(&s - m_streams) == m_reference;
    // The order matters: lagging parts and grid slots end before anything else. Then GOPs are
    // counted and the cut rules run, this stream's pending part ends before this sample, and the
    // stream joins a record. Fragment cuts come next and the sample is written last.
    SplitLagging(dts);
    if (m_simple)
        ApplySimpleGrid(dts);
    if (m_failed)
        return false;
    // In simple mode GOPs are counted only for GOP-counted fragments; segment ends there come from
    // the grid alone.
    if (isReference && key)
        CountGop(m_simple ? (m_simpleGopFragments ? m_current : nullptr)
                          : (s.followsReference ? m_current : s.segment));
    else if (!m_simple && !s.followsReference && key && s.mediaType == MEDIA_TYPE_VIDEO)
        CountGop(s.segment);
    if (!m_simple)
        ApplySegmentRule(s, chunk, dts);
    if (s.splitPending && !SplitSegment(s, &chunk, dts, pts))
        return false;
    if (s.segment == nullptr && !JoinSegment(s, dts, key))
        return false;
    const bool gopFragment = s.cutFragment;
    const bool gopRun = s.cutRun;
    s.cutFragment = s.cutRun = false;
    if (!CutFragments(s, dts, gopFragment, gopRun)) {
        Fail();
        return false;
    }
    MMF::SMediaPacketInfo packet{};
    // Each stream has a writer of its own, so the packet's stream index in that writer is 0.
    packet.streamIndex = 0;
    packet.dts = static_cast<uint64_t>(dts);
    packet.pts = static_cast<uint64_t>(pts);
    packet.dataWords[MMF::PACKET_WORD_FLAGS] = key ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0;
    packet.dataWords[MMF::PACKET_WORD_SIZE] = chunk.m_buffer.m_size;
    // The payload starts at the buffer's cursor when one is set, else at its data.
    packet.data = chunk.m_buffer.m_cursor != nullptr ? chunk.m_buffer.m_cursor : chunk.m_buffer.m_data;
    if (s.writer->WritePacket(&packet) != 0) {
        Fail();
        return false;
    }
    // These values feed SplitLagging and the empty-slot test in ApplySimpleGrid.
    s.hasLast = true;
    s.lastTime = dts;
    s.lastSize = chunk.m_buffer.m_size;
    return true;
}

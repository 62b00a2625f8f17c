// The segment index of the fragment writer: the references of each
// fragment, added one fragment late, the segment's times by split kind, and
// the 'sidx' boxes finished at the segment end.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Builds a component reference; with the default track id it names a file-level component of the
// segment composer.
SBaseMediaFileComponentRef Component(uint32_t id, uint32_t trackId = kNoTrackId)
{
    return SBaseMediaFileComponentRef(id, trackId);
}

// Converts a time between scales, rounding to the nearest unit: (t * to + from / 2) / from. For
// example, 1001 from 30000 to 90000 gives 90105000 / 30000 = 3003. A zero scale on either side, or
// equal scales, returns t unchanged.
uint64_t Scale(uint64_t t, uint32_t from, uint32_t to)
{
    if (from == 0 || to == 0 || from == to)
    {
        return t;
    }
    return (t * to + from / 2) / from;
}
} // namespace

// ------------------------------------------------------------------ sidx

uint64_t CBaseMediaFragmentWriter::ToReferenceScale(uint32_t stream, uint64_t t)
{
    // Every 'sidx' of the segment is written in the reference stream's track time scale, whichever
    // stream it indexes, so each stream's times pass through here first.
    return Scale(t, TrackScale(stream), TrackScale(m_referenceStream));
}

// Appends one 12-byte reference to the stream's own 'sidx' writer. When the stream has no
// reference in its current box, a new version-1 box is opened first. Its earliest presentation
// time is this reference's start, and its first offset and reference count are left as zero.
// WriteSidxBoxes fills in the size and count, and PatchSidxFirstOffsets fills in the first offset.
// Each opened box is kept as a record in r.boxes.
bool CBaseMediaFragmentWriter::AddSidxReference(uint32_t stream, uint64_t mediaOffset, uint64_t size,
                                                uint64_t start, uint64_t end, const SFragmentSapInfo& sap)
{
    SStreamRecord& r = m_records[stream];
    start = ToReferenceScale(stream, start);
    end = ToReferenceScale(stream, end);
    const uint64_t sapTime = ToReferenceScale(stream, sap.time);
    // The referenced size must fit the 31 bits the reference leaves after its type bit.
    if (size >= 0x80000000ull)
    {
        return Fail(MMF_ERROR_REFERENCED_SIZE, stream);
    }
    // A stream whose next fragment starts before this one's earliest
    // presentation has no span left: a duration of 0, not a wrapped one.
    const uint64_t duration = end > start ? end - start : 0;
    if (duration > 0xFFFFFFFFull)
    {
        return Fail(MMF_ERROR_SEGMENT_DURATION, stream);
    }
    IO::CFileIO& io = *r.sidxWriter;
    bool ok = true;
    if (r.referencesInBox == 0)
    {
        // box.start is the position before the header, and box.end the position after its fixed
        // fields; each added reference moves box.end forward.
        SSidxBoxRecord box{};
        box.firstMediaOffset = mediaOffset;
        ok = io.GetPosition(box.start) && WriteBoxHeader(io, "sidx", 0, nullptr, 1, 0) &&
             io.WriteUInt32BE(m_tracks[stream]->GetTrackId()) && io.WriteUInt32BE(TrackScale(m_referenceStream)) &&
             io.WriteUInt64BE(start) && io.WriteUInt64BE(0) && io.WriteUInt16BE(0) && io.WriteUInt16BE(0) &&
             io.GetPosition(box.end) && r.boxes->InsertElement(-1, &box);
        if (!ok)
        {
            return false;
        }
    }
    // When a SAP is known the word sets bit 31 for starts-with-SAP, SAP type 1 in bits 28 to 30,
    // and the SAP time's distance from the start in the low 28 bits. With no SAP the word stays 0.
    uint32_t sapWord = 0;
    if (sap.present)
    {
        sapWord = (sap.startsWithSap ? 0x80000000u : 0) | (1u << 28) |
                  (static_cast<uint32_t>(sapTime - start) & 0x0FFFFFFFu);
    }
    // The last record is the box currently open for this stream.
    SSidxBoxRecord& box = *static_cast<SSidxBoxRecord*>(r.boxes->At(r.boxes->GetCount() - 1));
    ok = io.WriteUInt32BE(static_cast<uint32_t>(size)) && io.WriteUInt32BE(static_cast<uint32_t>(duration)) &&
         io.WriteUInt32BE(sapWord) && io.GetPosition(box.end);
    ++box.referenceCount;
    ++r.referencesInBox;
    ++r.referencesInSegment;
    return ok;
}

// Every result is stored in the packet time scale. Clamping is done in the reference track's
// scale, which keeps the comparisons in the same units as GetLastPts.
void CBaseMediaFragmentWriter::ComputeSplitTimes(const SSegmentSplitParameters& split)
{
    const uint32_t ref = m_referenceStream;
    switch (split.kind)
    {
    case SEGMENT_SPLIT_BEFORE_PACKET:
    {
        // The next packet's DTS ends the decoding; its PTS the presentation,
        // at most where the written packets end when not exact.
        m_times.decodeEnd = split.u.beforePacket.dts;
        uint64_t presentation = m_params.PacketTimeStampToTrackTimeStamp(ref, split.u.beforePacket.pts);
        if (!split.u.beforePacket.exact)
        {
            const uint64_t last = m_params.GetLastPts(ref, nullptr);
            // When the split is not exact, the presentation end is capped at the written packets'
            // end, for example a last PTS of 900 against a next PTS of 1000 gives 900.
            presentation = last < presentation ? last : presentation;
        }
        m_times.presentationEnd = m_params.TrackTimeStampToPacketTimeStamp(ref, presentation);
        break;
    }
    case SEGMENT_SPLIT_AFTER_LAST_PACKET:
    {
        // The duration limit arrives in packet time while GetLastPts takes track time. For
        // example, 40 at a packet scale of 1000 becomes 3600 at a track scale of 90000.
        const uint32_t packetScale = m_params.GetPacketTimeScale(ref);
        uint32_t limit = 0;
        const uint32_t* durationLimit = nullptr;
        if (split.u.afterLastPacket.durationLimit != nullptr)
        {
            limit = static_cast<uint32_t>(Scale(*split.u.afterLastPacket.durationLimit, packetScale, TrackScale(ref)));
            durationLimit = &limit;
        }
        uint64_t presentation = m_params.GetLastPts(ref, durationLimit);
        if (split.u.afterLastPacket.endLimit != nullptr)
        {
            const uint64_t end = m_params.PacketTimeStampToTrackTimeStamp(ref, *split.u.afterLastPacket.endLimit);
            presentation = end < presentation ? end : presentation;
        }
        m_times.presentationEnd = m_params.TrackTimeStampToPacketTimeStamp(ref, presentation);
        m_times.decodeEnd = m_params.TrackTimeStampToPacketTimeStamp(ref, m_params.GetLastDts(ref));
        break;
    }
    // At the final split the segment ends where the reference stream's written packets end, for
    // both presentation and decoding.
    case SEGMENT_SPLIT_FINAL:
        m_times.presentationEnd = m_params.TrackTimeStampToPacketTimeStamp(ref, m_params.GetLastPts(ref, nullptr));
        m_times.decodeEnd = m_params.TrackTimeStampToPacketTimeStamp(ref, m_params.GetLastDts(ref));
        break;
    default:
        // Explicit-times splits never reach here because AddFragmentReferences handles them
        // itself, and any other kind halts.
        MMF_SYS_HALT("0");
    }
}

// The reference stream takes the segment's stored ends, converted back to its track scale. Only a
// before-packet split gives it a decode end. For any other split, or any other stream,
// CompletePendingDuration falls back to the track's last DTS, and a non-reference stream ends its
// presentation at its own last PTS.
void CBaseMediaFragmentWriter::GetStreamSplit(uint32_t stream, const SSegmentSplitParameters& split,
                                              uint64_t& presentationEnd, bool& hasDecodeEnd, uint64_t& decodeEnd)
{
    if (stream == m_referenceStream)
    {
        presentationEnd = m_params.PacketTimeStampToTrackTimeStamp(stream, m_times.presentationEnd);
        hasDecodeEnd = split.kind == SEGMENT_SPLIT_BEFORE_PACKET;
        decodeEnd = hasDecodeEnd ? m_params.PacketTimeStampToTrackTimeStamp(stream, m_times.decodeEnd) : 0;
        return;
    }
    presentationEnd = m_params.GetLastPts(stream, nullptr);
    hasDecodeEnd = false;
    decodeEnd = 0;
}

// Called after each fragment with that fragment's byte size. A fragment's reference is normally
// deferred: hasPrevious is set, and the next call writes it ending at the next fragment's start
// time. A non-null split ends the segment, so both the deferred reference and this fragment's
// reference are written. m_runningOffset is this fragment's offset among the segment's fragments.
bool CBaseMediaFragmentWriter::AddFragmentReferences(uint64_t fragmentSize, const SSegmentSplitParameters* split)
{
    const bool explicitTimes = split != nullptr && split->kind == SEGMENT_SPLIT_EXPLICIT_TIMES;
    const SStreamRecord& reference = m_records[m_referenceStream];
    if (explicitTimes)
    {
        // Explicit times are given in packet time and serve as both the decode and the
        // presentation times of the segment.
        m_times.startDts = m_times.startPts = split->u.explicitTimes.start;
        m_times.presentationEnd = m_times.decodeEnd = split->u.explicitTimes.end;
        m_segmentStartSet = true;
    }
    else
    {
        // The segment start is taken once, from the first fragment in which the reference stream
        // has packets.
        if (!m_segmentStartSet && !reference.firstPacketPending)
        {
            m_times.startDts = m_params.TrackTimeStampToPacketTimeStamp(m_referenceStream, reference.firstDts);
            m_times.startPts = m_params.TrackTimeStampToPacketTimeStamp(m_referenceStream, reference.startTime);
            m_segmentStartSet = true;
        }
        if (split != nullptr)
        {
            ComputeSplitTimes(*split);
        }
    }
    bool ok = true;
    for (uint32_t s = 0; ok && s < m_recordCount; ++s)
    {
        SStreamRecord& r = m_records[s];
        CBaseMediaFragmentWriterTrack& track = *m_tracks[s];
        const bool packets = !r.firstPacketPending;
        if (explicitTimes)
        {
            const uint64_t start = m_params.PacketTimeStampToTrackTimeStamp(s, split->u.explicitTimes.start);
            const uint64_t end = m_params.PacketTimeStampToTrackTimeStamp(s, split->u.explicitTimes.end);
            ok = AddSidxReference(s, m_runningOffset, fragmentSize, start, end, r.sap) &&
                 track.CompletePendingDuration(&end);
            r.hasPrevious = false;
            continue;
        }
        // The stream had a deferred reference but no packets in this fragment. The deferred
        // reference closes at the stream's last PTS, and referencesInBox is reset, so the stream's
        // next reference opens a new 'sidx' box.
        if (r.hasPrevious && !packets)
        {
            ok = AddSidxReference(s, m_lastFragmentOffset, m_lastFragmentSize, r.previousStartTime,
                                  m_params.GetLastPts(s, nullptr), r.previousSap) &&
                 track.CompletePendingDuration(nullptr);
            r.hasPrevious = false;
            r.referencesInBox = 0;
            continue;
        }
        // No packets and nothing deferred: this fragment adds no reference for the stream.
        if (!packets)
        {
            continue;
        }
        // The deferred reference spans from the previous fragment's start time to this fragment's
        // start time.
        if (r.hasPrevious)
        {
            ok = AddSidxReference(s, m_lastFragmentOffset, m_lastFragmentSize, r.previousStartTime, r.startTime,
                                  r.previousSap);
        }
        if (ok && split != nullptr)
        {
            uint64_t presentationEnd = 0, decodeEnd = 0;
            bool hasDecodeEnd = false;
            GetStreamSplit(s, *split, presentationEnd, hasDecodeEnd, decodeEnd);
            ok = AddSidxReference(s, m_runningOffset, fragmentSize, r.startTime, presentationEnd, r.sap) &&
                 track.CompletePendingDuration(hasDecodeEnd ? &decodeEnd : nullptr);
        }
        // Nothing stays deferred after a split, since hasPrevious is only kept when split is null.
        r.previousSap = r.sap;
        r.previousStartTime = r.startTime;
        r.hasPrevious = split == nullptr;
    }
    // For example, fragments of 1000 and 1200 bytes give the second fragment offset 1000, with the
    // running offset then at 2200.
    m_lastFragmentSize = fragmentSize;
    m_lastFragmentOffset = m_runningOffset;
    m_runningOffset += fragmentSize;
    return ok;
}

bool CBaseMediaFragmentWriter::HasSidxReferences() const
{
    for (uint32_t s = 0; s < m_recordCount; ++s)
    {
        if (m_records[s].referencesInSegment != 0)
        {
            return true;
        }
    }
    return false;
}

// For each stream with references in the segment, patches every box's size and reference count
// inside that stream's writer. It records the stream's byte range within the 'sidx' component and
// hands the writer to the composer through AddTableToSidx.
bool CBaseMediaFragmentWriter::WriteSidxBoxes()
{
    IO::CFileIO* segment = m_composer->GetComponentWriter(Component(FRAGMENT_COMPONENT_SIDX));
    uint64_t offset = 0;
    if (segment == nullptr)
    {
        return false;
    }
    for (uint32_t n = 0; n < m_recordCount; ++n)
    {
        // The reference stream first, then the others in stream order.
        const uint32_t s = n == 0 ? m_referenceStream : (n <= m_referenceStream ? n - 1 : n);
        // For example, with reference stream 2 of four, the order is 2, 0, 1, 3.
        SStreamRecord& r = m_records[s];
        if (r.referencesInSegment == 0)
        {
            continue;
        }
        IO::CFileIO& io = *r.sidxWriter;
        uint64_t end = 0;
        if (!io.GetPosition(end))
        {
            return false;
        }
        r.sidxStart = offset;
        // The stream writer's content begins after kMMFBlockReserve bytes, so the stream's 'sidx'
        // bytes are the end position minus that reserve.
        r.sidxEnd = offset + (end - kMMFBlockReserve);
        offset = r.sidxEnd;
        for (uint32_t b = 0; b < r.boxes->GetCount(); ++b)
        {
            const SSidxBoxRecord& box = *static_cast<SSidxBoxRecord*>(r.boxes->At(b));
            // The box size is at the box start, and the reference count is 38 bytes in: 12 for the
            // header with version and flags, 4 for the reference id, 4 for the time scale, 8 for
            // the earliest time, 8 for the first offset, and 2 reserved.
            if (!io.SetPosition(box.start) || !io.WriteUInt32BE(static_cast<uint32_t>(box.end - box.start)) ||
                !io.SetPosition(box.start + 38) || !io.WriteUInt16BE(static_cast<uint16_t>(box.referenceCount)))
            {
                return false;
            }
        }
        if (!io.SetPosition(end) ||
            !m_composer->AddTableToSidx(Component(FRAGMENT_COMPONENT_SIDX, m_tracks[s]->GetTrackId())))
        {
            return false;
        }
    }
    return true;
}

// Each box's first offset counts from the byte after that box to the first byte of its first
// referenced fragment. Those bytes are the rest of the 'sidx' component (total - boxEnd), plus
// sizeAfterSidx, plus the fragment's offset among the fragments. For example, total 200, a box
// ending at 100, sizeAfterSidx 0 and media offset 0 give 100.
bool CBaseMediaFragmentWriter::PatchSidxFirstOffsets(uint64_t sizeAfterSidx)
{
    IO::CFileIO* segment = m_composer->GetComponentWriter(Component(FRAGMENT_COMPONENT_SIDX));
    uint64_t size = 0;
    if (segment == nullptr || !segment->GetSize(size))
    {
        return false;
    }
    const uint64_t total = size - kMMFBlockReserve;
    for (uint32_t s = 0; s < m_recordCount; ++s)
    {
        const SStreamRecord& r = m_records[s];
        if (r.referencesInSegment == 0)
        {
            continue;
        }
        for (uint32_t b = 0; b < r.boxes->GetCount(); ++b)
        {
            const SSidxBoxRecord& box = *static_cast<SSidxBoxRecord*>(r.boxes->At(b));
            const uint64_t boxEnd = r.sidxStart + (box.end - kMMFBlockReserve);
            const uint64_t firstOffset = total + sizeAfterSidx + box.firstMediaOffset - boxEnd;
            // The first-offset field is 28 bytes into the box, and the box sits in the component
            // at the stream's sidxStart plus its place inside the stream's writer.
            const uint64_t at = kMMFBlockReserve + r.sidxStart + (box.start - kMMFBlockReserve) + 28;
            if (!segment->SetPosition(at) || !segment->WriteUInt64BE(firstOffset))
            {
                return false;
            }
        }
    }
    // Returns to the component's end after patching.
    return segment->SetPosition(size);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

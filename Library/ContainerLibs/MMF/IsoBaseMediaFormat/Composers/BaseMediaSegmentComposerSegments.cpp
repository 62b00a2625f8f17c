// The segment composer's fragments and segments: placing the tracks' media
// data, assembling each fragment's chain and each segment's chain with its
// description.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// ------------------------------------------------------------------ fragments and segments

bool CBaseMediaSegmentComposer::FlushTrackData()
{
    // Each track's open data block is closed. A block that received payload is appended to the
    // fragment chain, and its size is added to m_mdatPayloadSize. For example, with tracks holding
    // 1000 and 500 bytes, the first gets offsetInMdat 0, the second 1000, and the payload size
    // becomes 1500.
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        STrackRecord& t = m_tracks[i];
        bool committed = false;
        uint64_t payload = 0;
        // The id is taken before CloseBlock, because CloseBlock forgets the record.
        const uint32_t id = t.data.id;
        if (!CloseBlock(t.dataThread, t.data, false, committed, &payload))
        {
            return false;
        }
        if (!committed)
        {
            // Samples without bytes point where their bytes would be, never
            // into a past fragment.
            t.offsetInMdat = m_mdatPayloadSize;
            continue;
        }
        t.data.id = 0;
        t.offsetInMdat = m_mdatPayloadSize;
        m_mdatPayloadSize += payload;
        // The payload follows the 'mdat' header; the chain is joined when
        // the fragment ends.
        if (!AppendToFragment(id))
        {
            return false;
        }
    }
    // Runs end with their data blocks.
    return m_fragmentWriter.FlushRuns();
}

// The order matters. The payload is flushed first so its size is known when 'mdat' is finalised.
// 'moof' is written next, so its size, plus the 'mdat' header, gives the distance from the start
// of 'moof' to the first payload byte.
bool CBaseMediaSegmentComposer::EndFragment(const SSegmentSplitParameters* split)
{
    // The payload chain so far; 'moof' and the 'mdat' header go in front.
    if (!FlushTrackData())
    {
        return false;
    }
    // The payload chain is set aside and the fragment chain emptied, so that 'moof' and the 'mdat'
    // header can be appended in front of it.
    const uint32_t payloadFirst = m_fragmentFirst;
    const uint32_t payloadLast = m_fragmentLast;
    m_fragmentFirst = m_fragmentLast = 0;
    if (!m_fragmentWriter.FinalizeMdat(m_mdatPayloadSize))
    {
        // Nothing else refers to the set-aside payload chain any more, so it is released here.
        ReleaseChain(payloadFirst);
        return false;
    }
    bool ok = m_fragmentWriter.WriteMoof();
    SBlockRecord& moof = m_components[FRAGMENT_COMPONENT_MOOF];
    uint64_t moofSize = 0;
    if (ok && moof.block != nullptr)
    {
        uint64_t size = 0;
        ok = Report(moof.block->GetSize(&size));
        // Block sizes include the kMMFBlockReserve reserved bytes, which are not part of the box.
        // A block of reserve + 1200 bytes gives a 'moof' of 1200.
        moofSize = size - kMMFBlockReserve;
    }
    ok = ok && m_fragmentWriter.AddDataOffsetBase(moofSize + m_mdatHeaderSize);
    // Detaches the patch writer, so it no longer refers to the 'moof' block that is about to be
    // closed.
    m_patchWriter.Attach(nullptr);
    bool moofKept = false, headerKept = false, endKept = false;
    uint64_t endSize = 0;
    SBlockRecord& header = m_components[FRAGMENT_COMPONENT_MDAT_HEADER];
    SBlockRecord& end = m_components[FRAGMENT_COMPONENT_MDAT_END];
    const uint32_t moofId = moof.id, headerId = header.id, endId = end.id;
    // The "&& ok" comes after the call, so all three blocks are closed even after an earlier
    // failure.
    ok = CloseBlock(m_mainThread, moof, false, moofKept) && ok;
    ok = CloseBlock(m_mainThread, header, false, headerKept) && ok;
    ok = CloseBlock(m_mainThread, end, false, endKept, &endSize) && ok;
    moof.id = header.id = end.id = 0;
    // 'moof', 'mdat' header, the tracks' payload, what follows 'mdat'.
    if (moofKept) ok = AppendToFragment(moofId) && ok;
    if (headerKept) ok = AppendToFragment(headerId) && ok;
    // The set-aside payload chain is spliced in after whatever was appended so far, or becomes the
    // chain if nothing was.
    if (payloadFirst != 0)
    {
        if (m_fragmentFirst == 0)
        {
            m_fragmentFirst = payloadFirst;
        }
        else
        {
            ok = Link(m_fragmentLast, payloadFirst) && ok;
        }
        m_fragmentLast = payloadLast;
    }
    if (endKept) ok = AppendToFragment(endId) && ok;
    // The fragment joins the segment.
    if (m_fragmentFirst != 0)
    {
        if (m_fragmentsFirst == 0)
        {
            m_fragmentsFirst = m_fragmentFirst;
        }
        else
        {
            ok = Link(m_fragmentsLast, m_fragmentFirst) && ok;
        }
        m_fragmentsLast = m_fragmentLast;
    }
    m_fragmentFirst = m_fragmentLast = 0;
    if (!ok)
    {
        return false;
    }
    // Example: 'moof' 1200, 'mdat' header 8, payload 1500 and nothing after 'mdat' give 2708 bytes
    // for the fragment's reference.
    const uint64_t fragmentSize = moofSize + m_mdatHeaderSize + m_mdatPayloadSize + endSize;
    m_mdatPayloadSize = 0;
    return m_fragmentWriter.AddFragmentReferences(fragmentSize, split);
}

// Begins 'moof', then the writers over it, then the 'mdat' header, whose size goes to
// m_mdatHeaderSize for the next EndFragment.
bool CBaseMediaSegmentComposer::BeginNextFragment()
{
    return m_fragmentWriter.BeginFragment(*this) && m_fragmentWriter.PrepareWriters(*this) &&
           m_fragmentWriter.BeginMdat(m_mdatHeaderSize);
}

bool CBaseMediaSegmentComposer::NewFragment()
{
    return EndFragment(nullptr) && BeginNextFragment();
}

// The segment's head block must exist; it is created elsewhere. Without it the call fails with
// MMF_ERROR_NOT_AVAILABLE before any fragment is touched.
bool CBaseMediaSegmentComposer::NewSegment(const SSegmentSplitParameters& split, uint32_t* firstBlock)
{
    if (firstBlock != nullptr)
    {
        *firstBlock = 0;
    }
    if (m_segmentFirstBlock == 0)
    {
        return Report(MMF_ERROR_NOT_AVAILABLE);
    }
    if (!EndFragment(&split))
    {
        return false;
    }
    // 'sidx' boxes are written only when there are references, and their first offsets are patched
    // with 0.
    const bool references = m_fragmentWriter.HasSidxReferences();
    if (references && (!m_fragmentWriter.WriteSidxBoxes() || !m_fragmentWriter.PatchSidxFirstOffsets(0)))
    {
        return false;
    }
    bool sidxKept = false;
    uint64_t sidxSize = 0;
    SBlockRecord& sidx = m_components[FRAGMENT_COMPONENT_SIDX];
    const uint32_t sidxId = sidx.id;
    if (!CloseBlock(m_mainThread, sidx, false, sidxKept, &sidxSize))
    {
        return false;
    }
    sidx.id = 0;
    // A segment without a single reference carries no media: only its type
    // box goes out.
    if (!references)
    {
        ReleaseChain(m_fragmentsFirst);
        m_fragmentsFirst = m_fragmentsLast = 0;
    }
    const SFragmentSegmentTimes& times = m_fragmentWriter.GetSegmentTimes();
    SMMFSegmentDescription description{};
    // Marked without media when no media data was begun, or when the segment had no references.
    description.noMedia = (!m_mediaBegun || !references) ? 1 : 0;
    description.stypSize = static_cast<uint32_t>(m_stypSize);
    description.stypAndSidxSize = static_cast<uint32_t>(m_stypSize + sidxSize);
    description.startDts = times.startDts;
    description.startPts = times.startPts;
    description.presentationEnd = times.presentationEnd;
    description.decodeEnd = times.decodeEnd;
    // The description goes into the head block's data, in front of the chain that is linked below.
    void* headData = m_threads.GetBlockData(m_segmentFirstBlock);
    if (headData == nullptr)
    {
        return Report(MMF_ERROR_SYNC);
    }
    MMFSetSegmentDescription(headData, description);
    // head, segment type box, 'sidx', fragments.
    uint32_t last = m_segmentFirstBlock;
    bool ok = true;
    for (uint32_t id : {m_stypBlock, sidxKept ? sidxId : 0u, m_fragmentsFirst})
    {
        if (id != 0)
        {
            ok = Link(last, id) && ok;
            last = id == m_fragmentsFirst ? m_fragmentsLast : id;
        }
    }
    ok = Link(last, 0) && ok;
    const uint32_t first = m_segmentFirstBlock;
    m_segmentFirstBlock = m_stypBlock = 0;
    m_fragmentsFirst = m_fragmentsLast = 0;
    // The tracks' 'sidx' data belonged to this segment only.
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        DropBlock(m_tracks[i].sidxThread, m_tracks[i].sidx);
    }
    m_segmentOpen = false;
    if (!ok)
    {
        ReleaseChain(first);
        return false;
    }
    // With an out pointer, the caller takes over the chain's reference. Without one, the finished
    // segment is released.
    if (firstBlock != nullptr)
    {
        *firstBlock = first;
    }
    else
    {
        ReleaseChain(first);
    }
    return true;
}

bool CBaseMediaSegmentComposer::NewSegmentBeforePacket(bool exact, uint64_t pts, uint64_t dts, uint32_t* firstBlock)
{
    SSegmentSplitParameters split{};
    split.kind = SEGMENT_SPLIT_BEFORE_PACKET;
    split.u.beforePacket.exact = exact;
    split.u.beforePacket.pts = pts;
    split.u.beforePacket.dts = dts;
    return NewSegment(split, firstBlock) && StartSegment();
}

bool CBaseMediaSegmentComposer::NewSegmentAfterLastPacket(const uint64_t* endLimit, const uint32_t* durationLimit,
                                                          uint32_t* firstBlock)
{
    SSegmentSplitParameters split{};
    split.kind = SEGMENT_SPLIT_AFTER_LAST_PACKET;
    split.u.afterLastPacket.endLimit = endLimit;
    split.u.afterLastPacket.durationLimit = durationLimit;
    return NewSegment(split, firstBlock) && StartSegment();
}

bool CBaseMediaSegmentComposer::NewSegmentWithTimes(uint64_t start, uint64_t end, uint32_t* firstBlock)
{
    SSegmentSplitParameters split{};
    split.kind = SEGMENT_SPLIT_EXPLICIT_TIMES;
    split.u.explicitTimes.start = start;
    split.u.explicitTimes.end = end;
    // The base decode time is handed to the fragment writer before the segment is ended and the
    // next one started.
    m_fragmentWriter.SetBaseDecodeTime(start);
    return NewSegment(split, firstBlock) && StartSegment();
}

// firstBlock is written before anything else, so it must not be null. Everything is released
// whether or not a last segment was produced.
bool CBaseMediaSegmentComposer::Finish(uint32_t* firstBlock)
{
    *firstBlock = 0;
    bool ok = true;
    if (m_segmentOpen)
    {
        SSegmentSplitParameters split{};
        split.kind = SEGMENT_SPLIT_FINAL;
        ok = NewSegment(split, firstBlock);
    }
    ReleaseAll();
    return ok;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

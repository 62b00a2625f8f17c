/*
 * Builds, from an MP4 reader's packet information, the DASH VOD tables: the segments of each
 * chosen stream, their marks, and the packages that group the segments of streams sharing one
 * timing. GenerateDASHVodList chooses the streams and the rules, makes one segments-info per
 * stream (plus a cutter and a mark clock for each stream with its own timing), and feeds every
 * packet through CDashVodPacketOrder. The order's placement calls Place. In segmented mode a
 * cutter decides where packages and segments end. In simple mode a fixed grid of segmentLength
 * slots, starting at the first DTS, gives every stream one segment per slot. SplitSegment records
 * each closed segment, Finish closes the rest and lists the packages, and Clear then drops the
 * per-stream working state while keeping the tables.
 */
#include "Library/MPEGDASH/CDASHVodList.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentsInfo.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Reader/CBaseMediaReader.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/MPEGDASH/DashVodPacketOrder.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace
{
// The track parameter the segments information takes as its default
// sample duration.
const uint32_t kTrackDurationParameter = 20;
const uint32_t kMs = 1000;
} // namespace

// Working state of one stream that is used only while the list is built. Clear frees what it owns
// and resets it.
struct CDASHVodList::SStreamState
{
    MMF::CBaseMediaSegmentsInfo* info = nullptr;
    CDashVodSegmentCutter* cutter = nullptr;  // own timing only
    CDashVodMarkClock* clock = nullptr;       // own timing only
    bool open = false;          // a segment holds packets
    bool marked = false;        // the open segment is to be closed
    // A mark decided by another stream in the same package or slot, written at this stream's next
    // packet.
    uint32_t pendingMark = DASH_VOD_MARK_NONE;
    // DTS of the last added packet. Together with maxFrameDuration, it tells whether a later
    // packet still belongs to this segment.
    uint64_t lastDts = 0;
    // End time of the last closed segment. An empty segment starts no earlier than this.
    uint64_t lastCut = 0;
    uint64_t firstPacket = 0;
    uint64_t lastPacket = 0;
    // Index in m_marks of the open segment's first mark. SplitSegment counts the segment's marks
    // from it.
    uint32_t firstMark = 0;
    // Package of the open segment. It stays null for a stream with its own timing.
    SDashVodPackage* package = nullptr;
    // Simple mux: the slot of the open or last segment.
    bool hasSlot = false;
    uint64_t slot = 0;
};

// Forwards each packet released by CDashVodPacketOrder to the list's Place.
class CDASHVodList::CPlacement : public IDashVodPacketPlacement
{
public:
    explicit CPlacement(CDASHVodList& list) : m_list(list) {}
    bool Place(const SDashVodListPacket& packet) override { return m_list.Place(packet); }

private:
    CDASHVodList& m_list;
};

CDASHVodList::CDASHVodList()
    : m_streams(), m_rules(), m_subset(false), m_minLength(0), m_currentPackage(nullptr), m_packageCutter(nullptr),
      m_packageClock(nullptr), m_started(false), m_gridOrigin(0), m_slot(0)
{
}

CDASHVodList::~CDASHVodList()
{
    Clear();
}

// Frees every segments-info, cutter and clock and resets each stream's state. The segments, marks
// and packages stay. A second call finds nothing to free.
void CDASHVodList::Clear()
{
    for (SStreamState& st : m_state)
    {
        if (st.info != nullptr) st.info->Release();
        delete st.cutter;
        delete st.clock;
        st = SStreamState();
    }
    delete m_packageCutter;
    delete m_packageClock;
    m_packageCutter = nullptr;
    m_packageClock = nullptr;
}

// -1 for a stream outside the chosen set.
int32_t CDASHVodList::GetSourceIndexOfStream(uint32_t stream) const
{
    return stream < m_streams.Count() ? static_cast<int32_t>(m_streams.Stream(stream).sourceTrack) : -1;
}

int32_t CDASHVodList::GetTrackOfStream(uint32_t stream) const
{
    return stream < m_streams.Count() ? static_cast<int32_t>(m_streams.Stream(stream).contentStream) : -1;
}

bool CDASHVodList::HasOwnTiming(uint32_t stream) const
{
    return stream < m_streams.Count() && m_streams.Stream(stream).ownTiming;
}

// 0 for a stream the list does not know.
uint32_t CDASHVodList::GetSegmentsNumber(uint32_t stream) const
{
    return stream < m_segments.size() ? static_cast<uint32_t>(m_segments[stream].size()) : 0;
}

const SDashVodSegment* CDASHVodList::GetSegment(uint32_t stream, uint32_t index) const
{
    if (stream >= m_segments.size() || index >= m_segments[stream].size()) return nullptr;
    return m_segments[stream][index];
}

const SDashVodPackage* CDASHVodList::GetPackage(uint32_t index) const
{
    return index < m_packageArray.size() ? m_packageArray[index] : nullptr;
}

// Returns the mark at cursor and advances the cursor. At the end it returns null and leaves the
// cursor as it was.
const SDashVodMark* CDASHVodList::GetNextMark(uint32_t stream, uint32_t& cursor) const
{
    if (stream >= m_marks.size() || cursor >= m_marks[stream].size()) return nullptr;
    return &m_marks[stream][cursor++];
}

// ---------------------------------------------------------------- generation

bool CDASHVodList::GenerateDASHVodList(MMF::CStreamsInfo&, IMediaContentInfo& content, uint32_t* selection,
                                       MMF::CBaseMediaReaderInterfaceObject& reader,
                                       SMediaContainerSettings& settings)
{
    // Without a file context the track count is 0.
    const uint32_t tracks = reader.GetFileContext() != nullptr ? reader.GetFileContext()->m_reader.GetTrackCount() : 0;
    if (!m_streams.Choose(content, selection, tracks, settings)) return false;
    if (!MakeDashVodListRules(settings, m_streams.HasMainStream(), m_rules)) return false;
    m_subset = m_streams.ApplyRules(m_rules);
    const int32_t minLength = static_cast<int32_t>(settings.dashVodSegmentMinLengthMs);
    // The setting is read as signed, and any value that is not positive means no minimum length.
    m_minLength = minLength > 0 ? static_cast<uint32_t>(minLength) : 0;

    const uint32_t count = m_streams.Count();
    m_state.resize(count);
    m_segments.resize(count);
    m_marks.resize(count);
    for (uint32_t s = 0; s < count; ++s)
    {
        const SDashVodListStream& stream = m_streams.Stream(s);
        // Each stream's default sample duration comes from its source track.
        const uint32_t duration = reader.GetValue32(kTrackDurationParameter, stream.sourceTrack);
        // A failure here frees whatever was made so far and fails the list.
        if (MMF::CBaseMediaSegmentsInfo::Create(duration, stream.maxFrameDuration, kMs, kMs, &m_state[s].info) != 0)
        {
            Clear();
            return false;
        }
        if (stream.ownTiming)
        {
            m_state[s].cutter = new (std::nothrow) CDashVodSegmentCutter(m_rules);
            m_state[s].clock = new (std::nothrow) CDashVodMarkClock(m_rules, m_rules.gopSegments);
            if (m_state[s].cutter == nullptr || m_state[s].clock == nullptr)
            {
                Clear();
                return false;
            }
        }
    }
    // Segmented mode needs a package cutter and a clock that counts in GOP segments. Simple mode
    // cuts on the grid and needs only a clock that counts in GOP marks.
    if (!m_rules.simpleMux)
    {
        m_packageCutter = new (std::nothrow) CDashVodSegmentCutter(m_rules);
        m_packageClock = new (std::nothrow) CDashVodMarkClock(m_rules, m_rules.gopSegments);
    }
    else
    {
        m_packageClock = new (std::nothrow) CDashVodMarkClock(m_rules, m_rules.gopMarks);
    }
    if (m_packageClock == nullptr || (!m_rules.simpleMux && m_packageCutter == nullptr))
    {
        Clear();
        return false;
    }

    // One pass over the packet information in packet order; a packet that
    // cannot be selected or described ends the pass as the end of the file.
    CPlacement placement(*this);
    CDashVodPacketOrder order(count, m_streams.MainStream(), placement);
    const uint64_t packets = reader.GetPacketCount64();
    bool ok = true;
    for (uint64_t i = 0; i < packets && ok; ++i)
    {
        MMF::IsoBaseMediaObjects::SMediaPacketInfo info{};
        if (reader.SetPosition(i) != 0 || reader.GetPacketInfo(&info) != 0) break;
        const int32_t stream = m_streams.ListIndexOfTrack(info.track);
        // Packets of tracks that were not chosen are skipped.
        if (stream < 0) continue;
        // Bit 0 of the packet flags marks a sync sample.
        const SDashVodListPacket packet{static_cast<uint32_t>(stream), i, info.unit.decodingTime,
                                        info.unit.presentationTime, (info.unit.flags & 1) != 0};
        ok = order.Add(packet);
    }
    // Flush and Finish run only after every Add succeeded. Clear runs in every case, leaving only
    // the built tables.
    ok = ok && order.Flush() && Finish();
    Clear();
    return ok;
}

bool CDASHVodList::Place(const SDashVodListPacket& packet)
{
    return m_rules.simpleMux ? AddPacketSimple(packet) : AddPacketSegmented(packet);
}

// A package starts as the span of its first packet, with zero duration and an index equal to its
// place in the pool. It becomes the current package.
SDashVodPackage* CDASHVodList::NewPackage(const SDashVodListPacket& packet, uint64_t start)
{
    m_packagePool.push_back(SDashVodPackage{packet.index, packet.index, start, 0,
                                            static_cast<uint32_t>(m_packagePool.size())});
    m_currentPackage = &m_packagePool.back();
    return m_currentPackage;
}

// Only ever lengthens the package. For example, a package starting at 4000 with duration 1500
// becomes 2000 long at a cut at 6000, while a cut at 5000 leaves it unchanged.
void CDASHVodList::NotePackageCut(uint64_t cut)
{
    SDashVodPackage* package = m_currentPackage;
    if (package != nullptr && cut > package->start && cut - package->start > package->duration)
        package->duration = static_cast<uint32_t>(cut - package->start);
}

void CDASHVodList::AddMark(uint32_t stream, uint32_t kind, uint64_t time)
{
    m_marks[stream].push_back(SDashVodMark{kind, time});
}

bool CDASHVodList::AddToInfo(uint32_t stream, const SDashVodListPacket& packet)
{
    SStreamState& st = m_state[stream];
    st.lastDts = packet.dts;
    st.lastPacket = packet.index;
    // Streams with their own timing do not extend the shared package.
    if (m_currentPackage != nullptr && !m_streams.Stream(stream).ownTiming)
        m_currentPackage->lastPacket = packet.index;
    return st.info->AddPacket(MMF::SMMFSegmentPacket{packet.dts, packet.pts}) == 0;
}

// Opens a segment at this packet. Its marks start at the stream's current mark count, and it takes
// the current slot, which only simple mode reads.
void CDASHVodList::BeginSegment(uint32_t stream, const SDashVodListPacket& packet)
{
    SStreamState& st = m_state[stream];
    st.open = true;
    st.marked = false;
    st.pendingMark = DASH_VOD_MARK_NONE;
    st.firstPacket = packet.index;
    st.firstMark = static_cast<uint32_t>(m_marks[stream].size());
    st.package = m_streams.Stream(stream).ownTiming ? nullptr : m_currentPackage;
    st.slot = m_slot;
    st.hasSlot = true;
}

// A marked segment closes either at its own stream's next packet or once another stream's DTS
// passes its last DTS by more than its frame duration. For example, with lastDts 10000 and frame
// 40, another stream's packet at 10041 closes it, while one at 10040 does not.
bool CDASHVodList::CloseMarked(const SDashVodListPacket& packet)
{
    for (uint32_t t = 0; t < m_state.size(); ++t)
    {
        SStreamState& st = m_state[t];
        if (!st.open || !st.marked) continue;
        if (t == packet.stream || packet.dts > st.lastDts + m_streams.Stream(t).maxFrameDuration)
        {
            if (!SplitSegment(t, &packet)) return false;
        }
    }
    return true;
}

bool CDASHVodList::SplitSegment(uint32_t stream, const SDashVodListPacket* trigger)
{
    SStreamState& st = m_state[stream];
    if (!st.open) return true;
    const SDashVodListStream& desc = m_streams.Stream(stream);
    SDashVodSegment entry{};
    uint32_t code = 0;
    // A packet of the same stream that arrives within one frame duration ends the segment exactly
    // at that packet's DTS and PTS.
    if (trigger != nullptr && trigger->stream == stream && trigger->dts <= st.lastDts + desc.maxFrameDuration)
    {
        entry.closeKind = DASH_VOD_CLOSE_AT_PACKET;
        entry.closeFlags[0] = (trigger->sync || desc.allSamplesSync) ? 1 : 0;
        entry.closeFlags[1] = 1;
        entry.closeValues[0] = trigger->dts;
        entry.closeValues[1] = trigger->pts;
        code = st.info->DescribeSegmentWithEnd(true, trigger->dts, trigger->pts, entry.info);
        st.lastCut = trigger->dts;
    }
    else
    {
        // After the last sample, at most the frame duration and never past
        // the packet that closes it (or the slot end in simple mux).
        uint64_t limit = 0;
        const uint64_t* endLimit = nullptr;
        if (trigger != nullptr)
        {
            limit = trigger->dts;
            endLimit = &limit;
        }
        else if (m_rules.simpleMux)
        {
            limit = m_gridOrigin + (st.slot + 1) * m_rules.segmentLength;
            endLimit = &limit;
        }
        const uint32_t frame = desc.maxFrameDuration;
        entry.closeKind = DASH_VOD_CLOSE_AFTER_LAST;
        entry.closeFlags[0] = 1;
        entry.closeFlags[1] = 1;
        entry.closeValues[0] = limit;
        entry.closeValues[1] = frame;
        code = st.info->DescribeSegmentWithLimits(endLimit, &frame, entry.info);
        st.lastCut = entry.info.decodeEnd;
    }
    if (code != 0) return false;
    // In simple mode the timeline follows the grid, not the media times. For example, with origin
    // 500, slot 3 and length 2000, the segment starts at 6500 and lasts 2000.
    if (m_rules.simpleMux)
    {
        entry.timelineStart = m_gridOrigin + st.slot * m_rules.segmentLength;
        entry.timelineDuration = m_rules.segmentLength;
    }
    else
    {
        // In segmented mode the timeline is the segment's presentation span, which is 0 when the
        // end does not pass the earliest PTS.
        entry.timelineStart = entry.info.earliestPts;
        entry.timelineDuration =
            entry.info.presentationEnd > entry.info.earliestPts ? entry.info.presentationEnd - entry.info.earliestPts : 0;
    }
    // A segment of a stream that shares timing must belong to a package, so a missing one fails
    // the list.
    if (!desc.ownTiming && st.package == nullptr) return false;
    entry.package = st.package;
    entry.stream = stream;
    entry.firstMark = st.firstMark;
    entry.markCount = static_cast<uint32_t>(m_marks[stream].size()) - st.firstMark;
    entry.firstPacket = st.firstPacket;
    entry.lastPacket = st.lastPacket;
    m_segmentPool.push_back(entry);
    m_segments[stream].push_back(&m_segmentPool.back());
    // The package is stretched to cover this segment's end.
    if (st.package != nullptr && st.lastCut > st.package->start &&
        st.lastCut - st.package->start > st.package->duration)
        st.package->duration = static_cast<uint32_t>(st.lastCut - st.package->start);
    st.open = false;
    st.marked = false;
    st.pendingMark = DASH_VOD_MARK_NONE;
    return true;
}

// Simple mode only. This keeps one segment per slot for a stream that had no packets in the slot.
// The segment covers the slot, starting no earlier than the stream's last cut, and carries no
// packets and no marks.
bool CDASHVodList::AddEmptySegment(uint32_t stream, uint64_t slotStart)
{
    SStreamState& st = m_state[stream];
    const uint64_t slotEnd = slotStart + m_rules.segmentLength;
    SDashVodSegment entry{};
    const uint64_t start = st.lastCut > slotStart ? st.lastCut : slotStart;
    if (st.info->SetExplicitSegment(start, slotEnd, entry.info) != 0) return false;
    if (m_currentPackage == nullptr) return false;
    entry.package = m_currentPackage;
    entry.empty = true;
    entry.closeKind = DASH_VOD_CLOSE_EMPTY;
    entry.timelineStart = slotStart;
    entry.timelineDuration = m_rules.segmentLength;
    entry.stream = stream;
    entry.firstMark = static_cast<uint32_t>(m_marks[stream].size());
    m_segmentPool.push_back(entry);
    m_segments[stream].push_back(&m_segmentPool.back());
    st.hasSlot = true;
    st.slot = m_slot;
    return true;
}

bool CDASHVodList::AddPacketSegmented(const SDashVodListPacket& packet)
{
    const uint32_t s = packet.stream;
    SStreamState& st = m_state[s];
    const SDashVodListStream& desc = m_streams.Stream(s);
    if (desc.ownTiming)
    {
        // A stream with its own timing first closes the marked segments, then lets its own cutter
        // decide, and always counts as the main stream.
        if (!CloseMarked(packet)) return false;
        uint64_t cut = 0;
        const bool cutHere = st.cutter->Place(packet.dts, packet.sync, true, cut);
        if (cutHere && !SplitSegment(s, &packet)) return false;
        if (!st.open)
        {
            BeginSegment(s, packet);
            st.clock->BeginSegment(packet.dts, packet.sync, true);
        }
        else
        {
            const uint32_t kind = st.clock->Decide(packet.dts, packet.sync, true);
            if (kind != DASH_VOD_MARK_NONE) AddMark(s, kind, packet.dts);
        }
        return AddToInfo(s, packet);
    }

    const bool main = static_cast<int32_t>(s) == m_streams.MainStream();
    uint64_t cut = 0;
    const bool cutHere = m_packageCutter->Place(packet.dts, packet.sync, main, cut);
    // The first shared-timing packet starts the first package.
    if (m_currentPackage == nullptr)
    {
        NewPackage(packet, m_packageCutter->SegmentStart());
        m_packageClock->BeginSegment(m_packageCutter->SegmentStart(), packet.sync, main);
    }
    else if (cutHere)
    {
        // A cut ends the current package. Every open shared-timing segment is marked to close, and
        // a new package starts where the cutter places the segment.
        NotePackageCut(cut);
        for (uint32_t t = 0; t < m_state.size(); ++t)
        {
            if (!m_streams.Stream(t).ownTiming && m_state[t].open) m_state[t].marked = true;
        }
        NewPackage(packet, m_packageCutter->SegmentStart());
        m_packageClock->BeginSegment(m_packageCutter->SegmentStart(), packet.sync, main);
    }
    if (!CloseMarked(packet)) return false;
    // A packet that opens a segment, or that falls on a cut, decides no mark.
    if (!st.open)
    {
        BeginSegment(s, packet);
    }
    else if (!cutHere)
    {
        if (st.pendingMark != DASH_VOD_MARK_NONE)
        {
            AddMark(s, st.pendingMark, packet.dts);
            st.pendingMark = DASH_VOD_MARK_NONE;
        }
        const uint32_t kind = m_packageClock->Decide(packet.dts, packet.sync, main);
        if (kind != DASH_VOD_MARK_NONE)
        {
            AddMark(s, kind, packet.dts);
            // The same mark is queued for the other open segments of this package and written at
            // each of their next packets.
            for (uint32_t t = 0; t < m_state.size(); ++t)
            {
                if (t != s && !m_streams.Stream(t).ownTiming && m_state[t].open &&
                    m_state[t].package == m_currentPackage)
                    m_state[t].pendingMark = kind;
            }
        }
    }
    return AddToInfo(s, packet);
}

bool CDASHVodList::AddPacketSimple(const SDashVodListPacket& packet)
{
    const uint32_t s = packet.stream;
    const uint64_t length = m_rules.segmentLength;
    const bool main = static_cast<int32_t>(s) == m_streams.MainStream();
    if (!m_started)
    {
        m_started = true;
        // The grid starts at the first packet's DTS, and slot 0 gets the first package.
        m_gridOrigin = packet.dts;
        m_slot = 0;
        NewPackage(packet, m_gridOrigin);
        m_packageClock->BeginSegment(m_gridOrigin, packet.sync, main);
    }
    // Every slot the packet has passed ends: its segments are marked (or
    // made empty), so that every stream has one segment per slot.
    while (packet.dts >= m_gridOrigin + (m_slot + 1) * length)
    {
        const uint64_t slotStart = m_gridOrigin + m_slot * length;
        for (uint32_t t = 0; t < m_state.size(); ++t)
        {
            SStreamState& st = m_state[t];
            // A segment opened in the ending slot is only marked, so it closes at its own next
            // packet or once it is passed. An open segment from an older slot is split at once.
            if (st.open && st.slot == m_slot)
            {
                st.marked = true;
                continue;
            }
            if (st.open && !SplitSegment(t, &packet)) return false;
            // Example: with length 2000 and origin 0, a first packet at DTS 4100 ends slots 0 and
            // 1, giving each other stream an empty segment in each and leaving m_slot at 2.
            if (!st.hasSlot || st.slot != m_slot)
            {
                if (!AddEmptySegment(t, slotStart)) return false;
            }
        }
        // The ending slot's package is stretched to the slot's end before the next slot's package
        // begins.
        NotePackageCut(slotStart + length);
        ++m_slot;
        NewPackage(packet, m_gridOrigin + m_slot * length);
        m_packageClock->BeginSegment(m_gridOrigin + m_slot * length, false, false);
    }
    if (!CloseMarked(packet)) return false;
    SStreamState& st = m_state[s];
    if (!st.open)
    {
        BeginSegment(s, packet);
    }
    else
    {
        if (st.pendingMark != DASH_VOD_MARK_NONE)
        {
            AddMark(s, st.pendingMark, packet.dts);
            st.pendingMark = DASH_VOD_MARK_NONE;
        }
        const uint32_t kind = m_packageClock->Decide(packet.dts, packet.sync, main);
        if (kind != DASH_VOD_MARK_NONE)
        {
            AddMark(s, kind, packet.dts);
            for (uint32_t t = 0; t < m_state.size(); ++t)
            {
                // The mark is queued for the other streams whose open segment lies in the current
                // slot.
                if (t != s && m_state[t].open && m_state[t].slot == m_slot) m_state[t].pendingMark = kind;
            }
        }
    }
    return AddToInfo(s, packet);
}

// An open segment closes with no trigger, so simple mode caps it at its slot's end. In simple mode
// a stream that has nothing in the last slot gets an empty segment there.
bool CDASHVodList::CloseAtEnd(uint32_t stream)
{
    SStreamState& st = m_state[stream];
    if (st.open) return SplitSegment(stream, nullptr);
    if (m_rules.simpleMux && m_started && (!st.hasSlot || st.slot != m_slot))
        return AddEmptySegment(stream, m_gridOrigin + m_slot * m_rules.segmentLength);
    return true;
}

bool CDASHVodList::Finish()
{
    for (uint32_t s = 0; s < m_state.size(); ++s)
    {
        if (!CloseAtEnd(s)) return false;
    }
    // The last package is stretched to the end of the last slot.
    if (m_rules.simpleMux && m_started) NotePackageCut(m_gridOrigin + (m_slot + 1) * m_rules.segmentLength);
    m_packageArray.clear();
    // The array points into the pool, in the order the packages were created.
    for (SDashVodPackage& package : m_packagePool) m_packageArray.push_back(&package);
    return true;
}

// Returns null when allocation or generation fails. A failed list is destroyed here.
CDASHVodList* CreateDASHVodList(MMF::CStreamsInfo& streams, IMediaContentInfo& content, uint32_t* selection,
                                MMF::CBaseMediaReaderInterfaceObject& reader, SMediaContainerSettings& settings)
{
    CDASHVodList* list = TrackedConstruct<CDASHVodList>(TAVO_HERE);
    if (list == nullptr) return nullptr;
    if (!list->GenerateDASHVodList(streams, content, selection, reader, settings))
    {
        TrackedDestroy(list, TAVO_HERE);
        return nullptr;
    }
    return list;
}

void FreeDASHVodList(CDASHVodList* list)
{
    // A null list is ignored.
    if (list != nullptr) TrackedDestroy(list, TAVO_HERE);
}

// CMP4Source for HTTP VOD clients: the segment lists made when a client is
// prepared, and segment mode, which reads one requested DASH segment at a
// time through a small ring of cached sample groups.
#include <cstring>

#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Used when the DASH list reports a segment minimum length of 0.
const uint32_t kDefaultSegmentMinLengthMs = 5000;
// A request for stream -1 arrives here as this value once cast to uint32_t, and PrepareDash also
// uses it to mark a file track the client does not take.
const uint32_t kNoStream = 0xFFFFFFFFu;
} // namespace

// The track comes from ChooseTrack(true). The stream table takes over the list together with
// FreeHlsVodList to release it, so a failure here leaves nothing attached.
bool CMP4Source::PrepareHls(CMediaContentInfoSource& target)
{
    const int32_t track = ChooseTrack(true);
    if (track < 0)
        return false;
    SHlsVodList* list = GenerateHlsVodList(*m_reader, static_cast<uint32_t>(track), m_settings);
    if (list == nullptr)
        return false;
    target.SetHlsVodList(list, FreeHlsVodList);
    return true;
}

// The selection passes each file track through two maps. Example: track 2 sits at table index 1
// and streamIndexes[1] is 0, so selection[2] is 0. Tracks at or past m_trackCount get kNoStream.
bool CMP4Source::PrepareDash(CMediaContentInfoSource& target, const int32_t* streamIndexes)
{
    // Per file track the stream of the client's table, -1 for none.
    uint32_t selection[kMaxTracks];
    for (uint32_t track = 0; track < kMaxTracks; ++track)
    {
        int32_t index = track < m_trackCount ? m_trackMap[track] : -1;
        if (index >= 0 && streamIndexes != nullptr)
            index = streamIndexes[index];
        selection[track] = index >= 0 ? static_cast<uint32_t>(index) : kNoStream;
    }
    CDASHVodList* list = CreateDASHVodList(*m_streams, target, selection, *m_reader, m_settings);
    if (list == nullptr)
        return false;
    target.SetDashVodList(list, FreeDASHVodList);
    m_dashList = list;
    m_packagesNumber = list->GetPackagesNumber();
    // The minimum length falls back to 5000 ms when the list reports 0.
    m_segmentMinLength = list->GetSegmentMinLengthMs() != 0 ? list->GetSegmentMinLengthMs() : kDefaultSegmentMinLengthMs;
    return true;
}

// ---------------------------------------------------------------- requests

CResult CMP4Source::RequestSegment(const SContainerEvent& event)
{
    const SSegmentRequest request = SegmentRequestOf(event);
    const uint32_t stream = static_cast<uint32_t>(request.stream);
    // Only without a DASH list does stream -1 mean an HLS range. With a list, the check below
    // refuses it.
    if (stream == kNoStream && m_dashList == nullptr)
    {
        // A range over all streams (HLS VOD): read on from its start, in
        // decoding order; the playback stops at the range's end.
        EndSegmentMode();
        return SeekTo(static_cast<int32_t>(request.windowStart));
    }
    CResult result;
    // Every early return from here answers code 1.
    result.InitCode(kReadError);
    if (m_reader == nullptr || m_dashList == nullptr)
        return result;
    const uint32_t number = request.segment;
    if (stream == kNoStream || stream >= m_dashList->GetStreamsNumber())
        return result;
    const int32_t track = m_dashList->GetSourceIndexOfStream(stream);
    const uint32_t count = m_dashList->GetSegmentsNumber(stream);
    // Clears the previous group pointer and cursor before the new segment picks its own.
    EndSegmentMode();
    // The segment just past the last one has no group, so reads hand out only the end marker at
    // windowEnd.
    if (number == count)
    {
        // The closing segment: no samples, it ends where the request ends.
        m_segmentEnd = request.windowEnd;
    }
    else if (number < count)
    {
        const SDashVodSegment* entry = m_dashList->GetSegment(stream, number);
        m_segmentEnd = entry->info.decodeEnd;
        // An empty segment also leaves m_segmentGroup null, so only the marker follows.
        if (!entry->empty)
        {
            int64_t key;
            // Own-timing keys are negative, so they never meet a package index. Example: stream 1,
            // segment 3 gives (1<<32|3) = 4294967299, and the key is -4294967300.
            if (m_dashList->HasOwnTiming(stream) || entry->package == nullptr)
                key = -static_cast<int64_t>((static_cast<uint64_t>(stream) << 32) | number) - 1;
            else
                key = entry->package->index;
            // A package group found in the ring is reused by the package's other streams, so its
            // packets are read from the file once.
            SSegmentGroup* group = FindGroup(key);
            if (group == nullptr)
            {
                group = &NewGroup(key);
                // A package group reads the package's whole packet range and keeps samples for
                // every stream without own timing.
                if (key >= 0)
                {
                    group->nextPacket = entry->package->firstPacket;
                    group->lastPacket = entry->package->lastPacket;
                }
                else
                {
                    group->nextPacket = entry->firstPacket;
                    group->lastPacket = entry->lastPacket;
                    // An own-timing group keeps only this stream's track.
                    group->onlyTrack = track;
                }
            }
            m_segmentGroup = group;
        }
    }
    else
    {
        return result;
    }
    m_segmentTrack = static_cast<uint32_t>(track);
    m_segmentCursor = 0;
    m_segmentActive = true;
    result.InitCode(EResult::kOk);
    return result;
}

void CMP4Source::EndSegmentMode()
{
    m_segmentActive = false;
    m_segmentGroup = nullptr;
    m_segmentCursor = 0;
}

// ---------------------------------------------------------------- groups

CMP4Source::SSegmentGroup* CMP4Source::FindGroup(int64_t key)
{
    for (uint32_t i = 0; i < m_groupCount; ++i)
    {
        SSegmentGroup& group = m_groups[(m_groupHead + i) % kGroupRing];
        if (group.key == key)
            return &group;
    }
    return nullptr;
}

CMP4Source::SSegmentGroup& CMP4Source::NewGroup(int64_t key)
{
    // When the ring is full, the group at the head is evicted. Example: head 0, count 5 frees slot
    // 0, head becomes 1, and the new group takes slot (1+4)%5 = 0.
    if (m_groupCount == kGroupRing)
    {
        // The oldest goes first.
        FreeGroup(m_groups[m_groupHead]);
        m_groupHead = (m_groupHead + 1) % kGroupRing;
        --m_groupCount;
    }
    SSegmentGroup& group = m_groups[(m_groupHead + m_groupCount) % kGroupRing];
    ++m_groupCount;
    group.key = key;
    group.nextPacket = 0;
    group.lastPacket = 0;
    group.onlyTrack = -1;
    group.complete = false;
    group.frames.clear();
    return group;
}

void CMP4Source::FreeGroup(SSegmentGroup& group)
{
    // Drops the group's reference on each buffer. A chunk that called AddRef on a buffer keeps it
    // alive.
    for (SSegmentFrame& frame : group.frames)
        frame.data.Release();
    group.frames.clear();
    // Returns the vector's memory as well as emptying it.
    group.frames.shrink_to_fit();
    group.key = 0;
    group.complete = false;
}

bool CMP4Source::FillGroup(SSegmentGroup& group)
{
    uint32_t samples = 0;
    uint64_t bytes = 0;
    // Limits are checked before each read, so a step can pass 1,000,000 bytes by its last sample.
    // Example: 900,000 + 200,000 gives 1,100,000, and then the step stops.
    while (!group.complete && samples < kSamplesPerStep && bytes < kBytesPerStep)
    {
        // lastPacket is inclusive. The position is set before every packet, and a failed
        // SetPosition ends the group as complete.
        if (group.nextPacket > group.lastPacket || m_reader->SetPosition(group.nextPacket) != 0)
        {
            group.complete = true;
            break;
        }
        SMediaPacketInfo packet{};
        if (m_reader->ReadPacket(&packet) != 0)
        {
            // The group stays incomplete, and the caller answers code 1.
            m_packet.Release();
            return false;
        }
        ++group.nextPacket;
        const int32_t stream = m_dashList->GetListIndexOfTrack(packet.track);
        const bool wanted = group.onlyTrack >= 0 ? static_cast<int32_t>(packet.track) == group.onlyTrack
                                                 : stream >= 0 && !m_dashList->HasOwnTiming(static_cast<uint32_t>(stream));
        if (wanted)
        {
            SSegmentFrame frame{packet.track, packet.unit.decodingTime, packet.unit.presentationTime,
                                (packet.unit.flags & 1u) != 0, CBuffer()};
            // Only a packet read into m_packet's buffer is kept. Otherwise the frame holds an
            // empty buffer and its chunk carries no data.
            if (packet.unit.data != nullptr && packet.unit.data == m_packet.m_cursor)
            {
                // The group keeps the packet's buffer; chunks share it.
                frame.data = m_packet;
                frame.data.m_size = packet.unit.size;
                // Resetting m_packet gives the next packet a fresh buffer and keeps the group's
                // buffer from being released with it.
                m_packet = CBuffer();
            }
            group.frames.push_back(frame);
            ++samples;
            bytes += packet.unit.size;
        }
        // Every packet is released, including those of streams the group does not keep.
        m_reader->ReleasePacket(&packet);
    }
    return true;
}

CResult CMP4Source::ReadSegmentChunk()
{
    CResult result;
    result.InitCode(kReadError);
    SSegmentGroup* group = m_segmentGroup;
    // More is read only after the cursor has passed every cached frame of a group that is still
    // incomplete.
    if (group != nullptr && m_segmentCursor >= group->frames.size() && !group->complete)
    {
        if (!FillGroup(*group))
            return result;
        // Code 7 answers whenever the step left the group incomplete or added no frames. The next
        // read hands out the new frames without filling first.
        if (!group->complete || m_segmentCursor >= group->frames.size())
        {
            // Bounded steps: the caller reads again for the rest.
            result.InitCode(kReadPreparing);
            return result;
        }
    }
    while (group != nullptr && m_segmentCursor < group->frames.size())
    {
        SSegmentFrame& frame = group->frames[m_segmentCursor++];
        // Package groups hold other streams' samples, so this stream skips them.
        if (frame.track != m_segmentTrack)
            continue;
        SMediaChunk* chunk = AllocMediaChunkRecord();
        if (chunk == nullptr)
        {
            // Stepping the cursor back makes the next read retry the same frame.
            --m_segmentCursor;
            return result;
        }
        FillChunk(*chunk, frame.track, frame.dts, frame.pts, frame.key);
        // A buffer with a chunk is shared by reference, and the group keeps its own reference.
        if (frame.data.m_chunk != nullptr)
        {
            chunk->m_buffer = frame.data;
            chunk->m_buffer.AddRef();
        }
        else if (frame.data.m_size != 0)
        {
            // Plain packet arrays cannot be shared: the chunk gets a copy.
            void* copy = TrackedNewArrayNothrow(frame.data.m_size, TAVO_HERE);
            if (copy == nullptr)
            {
                ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
                --m_segmentCursor;
                return result;
            }
            memcpy(copy, frame.data.m_cursor, frame.data.m_size);
            chunk->m_buffer.InitArray(copy, frame.data.m_size);
        }
        MediaChunkResultInit(result, kReadChunk, chunk);
        return result;
    }
    // Every cached frame belonged to other tracks. The recursion fills again, and each call either
    // hands out a frame, ends with code 7 or 1, or reaches the marker.
    if (group != nullptr && !group->complete)
        return ReadSegmentChunk();
    // The segment is done: one marker at its end.
    SMediaChunk* marker = AllocMediaChunkRecord();
    if (marker == nullptr)
        return result;
    // The marker carries no track and takes both times from the segment end.
    marker->m_trackIndex = 0xFFFFFFFFu;
    marker->m_kind = MEDIA_CHUNK_END_OF_RANGE;
    marker->m_timestampMs = static_cast<int64_t>(m_segmentEnd);
    marker->m_decodeTimeMs = static_cast<int64_t>(m_segmentEnd);
    // Leaving segment mode here means the next read follows the normal path until a new request
    // arrives.
    EndSegmentMode();
    MediaChunkResultInit(result, kReadChunk, marker);
    return result;
}

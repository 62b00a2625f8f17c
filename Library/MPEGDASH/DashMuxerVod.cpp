/*
 * Builds DASH VOD answers one request at a time. A request (list stream, segment) is queued under
 * the mutex, taken by Mux when no request is active, and set up by SetDashSegment from the
 * attached VOD list. Sample chunks then go through WriteSample into that stream's writer, where
 * the list's marks cut fragments or flush runs. An end-of-range chunk makes EndRequest close the
 * segment (or hand out the stored header) and Output wrap the package into one result chunk; a
 * failed range makes FailRequest send an empty failed chunk instead. Per-stream last-DTS and
 * written flags decide when a writer must be reopened, and m_failed, once set, is never cleared.
 */
#include "Library/MPEGDASH/DashMuxerVod.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/DashWriterSetup.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

// Pointers start null and counts at zero so the destructor has nothing to free when Initialize
// never ran.
CDashMuxerVod::CDashMuxerVod()
    : m_mutexReady(false), m_queued(false), m_queuedStream(0), m_queuedSegment(0), m_list(nullptr),
      m_streamCount(0), m_writers(nullptr), m_lastDts(nullptr), m_written(nullptr), m_failed(false), m_active(false), m_stream(0), m_entry(nullptr),
      m_header(nullptr), m_markCursor(0), m_marksTaken(0), m_mark(nullptr), m_writtenSinceMark(false)
{
    // The mutex is usable only when creation returned non-null; every locked path checks
    // m_mutexReady first.
    m_mutexReady = PalMutexCreate(&m_mutex, "CDashMuxerVod::m_mutex") != nullptr;
}

CDashMuxerVod::~CDashMuxerVod()
{
    // Each non-null writer is deleted before the array that holds it.
    if (m_writers != nullptr) {
        for (uint32_t i = 0; i < m_streamCount; ++i)
            if (m_writers[i] != nullptr)
                MMF_DELETE(m_writers[i]);
        TrackedDeleteArray(m_writers, TAVO_HERE);
    }
    if (m_lastDts != nullptr)
        TrackedDeleteArray(m_lastDts, TAVO_HERE);
    if (m_written != nullptr)
        TrackedDeleteArray(m_written, TAVO_HERE);
    if (m_mutexReady)
        PalMutexDelete(&m_mutex);
}

// ------------------------------------------------------------------ initialisation

bool CDashMuxerVod::Initialize(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    HoldInputs(info, allocator, params);
    if (!m_mutexReady)
        return false;
    // The returned table is kept for AttachHeaders at the end; success here is judged by
    // m_content, which the hold sets.
    IMediaContentInfo* table = HoldContent(info);
    if (m_content == nullptr)
        return false;
    m_list = m_content->GetDashVodList();
    if (m_list == nullptr || m_list->GetStreamsNumber() == 0)
        return false;
    m_streamCount = m_list->GetStreamsNumber();
    // The writer set and the three per-stream arrays are all checked together, so any one failing
    // allocation returns false.
    const bool created = CreateWriterSet(m_streamCount);
    m_writers = static_cast<Writer**>(TrackedNewArrayNothrow(m_streamCount * sizeof(Writer*), TAVO_HERE));
    m_lastDts = static_cast<uint64_t*>(TrackedNewArrayNothrow(m_streamCount * sizeof(uint64_t), TAVO_HERE));
    m_written = static_cast<bool*>(TrackedNewArrayNothrow(m_streamCount * sizeof(bool), TAVO_HERE));
    if (!created || m_writers == nullptr || m_lastDts == nullptr || m_written == nullptr)
        return false;
    // Every slot is cleared before any writer opens, so an open that fails part way leaves later
    // slots null and their written flags false.
    for (uint32_t i = 0; i < m_streamCount; ++i) {
        m_writers[i] = nullptr;
        m_lastDts[i] = 0;
        m_written[i] = false;
    }
    // Writers open in list-stream order and the first failure ends Initialize.
    for (uint32_t i = 0; i < m_streamCount; ++i)
        if (!OpenWriter(i))
            return false;
    // The stream table takes a reference of its own; the muxer keeps its
    // one while it may still hand a header out.
    return AttachHeaders(table);
}

bool CDashMuxerVod::OpenWriter(uint32_t listStream)
{
    // The list stream maps to a content track; a negative track means the stream cannot get a
    // writer.
    const int32_t index = m_list->GetTrackOfStream(listStream);
    if (index < 0)
        return false;
    SegmentPackage* header = nullptr;
    const bool ok = OpenDashStreamWriter(*m_content, static_cast<uint32_t>(index), *m_threads, m_writers[listStream],
                                         header);
    if (!ok)
        return false;
    // The header is tagged with its list stream and unlinked, as a package handed out on its own.
    header->streamIndex = static_cast<int32_t>(listStream);
    header->next = nullptr;
    if (m_headers->Get(listStream) != nullptr) {
        // A reopened writer: the stream keeps the header it had.
        SegmentPackageRelease(header);
        return true;
    }
    // If storing the header fails it is released and the open counts as failed, although the
    // writer already exists.
    if (m_headers->Set(listStream, header))
        return true;
    SegmentPackageRelease(header);
    return false;
}

bool CDashMuxerVod::ReopenWriter(uint32_t listStream)
{
    // The written flag is cleared with the old writer, so the seek-back check in SetDashSegment
    // does not fire again until the new writer has taken a sample.
    MMF_DELETE(m_writers[listStream]);
    m_writers[listStream] = nullptr;
    m_written[listStream] = false;
    return OpenWriter(listStream);
}

// ------------------------------------------------------------------ requests

void CDashMuxerVod::QueueDashSegment(uint32_t stream, uint32_t segment)
{
    if (!m_mutexReady)
        return;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    m_queuedStream = stream;
    m_queuedSegment = segment;
    m_queued = true;
    PalMutexUnlock(&m_mutex);
}

void CDashMuxerVod::OnSegmentRequest(const SSegmentRequest& request)
{
    // Requests with a negative stream number are ignored.
    if (request.stream >= 0)
        QueueDashSegment(static_cast<uint32_t>(request.stream), request.segment);
}

bool CDashMuxerVod::TakeQueued(uint32_t& stream, uint32_t& segment)
{
    if (!m_mutexReady)
        return false;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    // The flag is read and cleared in one locked step, so a request queued after this survives for
    // the next take; the numbers are filled even when nothing was queued, so callers must check
    // the return.
    const bool queued = m_queued;
    stream = m_queuedStream;
    segment = m_queuedSegment;
    m_queued = false;
    PalMutexUnlock(&m_mutex);
    return queued;
}

bool CDashMuxerVod::SetDashSegment(uint32_t stream, uint32_t segment)
{
    if (m_failed)
        return false;
    // A second request while one is active, or an unknown stream, is a final failure rather than a
    // refusal.
    if (m_active || stream >= m_streamCount) {
        m_failed = true;
        return false;
    }
    // The index picks the request kind against the stream's segment count: with 5 segments, 0 to 4
    // are media segments, 5 is the header and 6 fails.
    const uint32_t count = m_list->GetSegmentsNumber(stream);
    // Per-request state is reset before the branches so a header request starts with no entry,
    // mark or pending write.
    m_stream = stream;
    m_entry = nullptr;
    m_header = nullptr;
    m_mark = nullptr;
    m_marksTaken = 0;
    m_writtenSinceMark = false;
    if (segment < count) {
        m_entry = m_list->GetSegment(stream, segment);
        if (m_entry == nullptr) {
            m_failed = true;
            return false;
        }
        // The writer begins the segment at its first sample; the entry's
        // close values end it. It takes times that only go forward: a
        // segment before the last one written (a player seeking back) gets
        // a new writer.
        if (m_written[stream] && m_entry->info.firstDts < m_lastDts[stream] && !ReopenWriter(stream)) {
            m_failed = true;
            return false;
        }
        // Marks are read by cursor from the entry's first mark; m_marksTaken counts how many of
        // markCount were consumed, so with markCount 2 the first is taken here (count 1), NextMark
        // yields the second (count 2) and the next call gives null.
        m_markCursor = m_entry->firstMark;
        if (m_entry->markCount != 0) {
            m_mark = m_list->GetNextMark(stream, m_markCursor);
            m_marksTaken = m_mark != nullptr ? 1 : 0;
        }
    } else if (segment == count) {
        m_header = m_headers->Get(stream);
        if (m_header == nullptr) {
            m_failed = true;
            return false;
        }
    } else {
        m_failed = true;
        return false;
    }
    m_active = true;
    return true;
}

void CDashMuxerVod::WriteSample(SMediaChunk& chunk)
{
    if (m_entry == nullptr)
        return;  // a header request takes no samples
    Writer* writer = m_writers[m_stream];
    const int64_t dts = chunk.m_decodeTimeMs;
    // Marks before the sample pass; one at its time ends a fragment or a
    // samples run when something was written since the last one (a failing
    // end still lets the sample be written).
    while (m_mark != nullptr && static_cast<int64_t>(m_mark->time) < dts)
        NextMark();
    // For marks at 0 and 40 and a first sample at 40, the mark at 0 is skipped, the one at 40
    // matches but nothing was written yet, so no cut happens and the mark is passed.
    if (m_mark != nullptr && static_cast<int64_t>(m_mark->time) == dts) {
        if (m_writtenSinceMark) {
            if (m_mark->kind == DASH_VOD_MARK_FRAGMENT)
                writer->NewFragment();
            else
                writer->FlushTrackData();
            m_writtenSinceMark = false;
        }
        NextMark();
    }
    MMF::SMediaPacketInfo packet{};
    packet.streamIndex = 0;
    // Negative chunk times are clamped to 0 because packet times are unsigned.
    packet.dts = static_cast<uint64_t>(dts < 0 ? 0 : dts);
    packet.pts = static_cast<uint64_t>(chunk.m_timestampMs < 0 ? 0 : chunk.m_timestampMs);
    // Every audio frame is a sync sample; the fan-out keeps key flags on
    // video chunks only.
    const int32_t track = m_list->GetTrackOfStream(m_stream);
    // Audio is recognised from the content type of the stream's mapped track, not from the chunk
    // kind.
    const bool audio = track >= 0 && m_content->GetStreamType(static_cast<uint32_t>(track)) == MEDIA_TYPE_AUDIO;
    packet.dataWords[MMF::PACKET_WORD_FLAGS] =
        audio || (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0 ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0;
    packet.dataWords[MMF::PACKET_WORD_SIZE] = chunk.m_buffer.m_size;
    // The buffer's cursor is preferred over its data start when it is set.
    packet.data = chunk.m_buffer.m_cursor != nullptr ? chunk.m_buffer.m_cursor : chunk.m_buffer.m_data;
    // The stream counts as written and its last DTS moves before WritePacket, so a failing packet
    // still triggers a reopen on a later seek back.
    m_written[m_stream] = true;
    m_lastDts[m_stream] = packet.dts;
    // A nonzero return is a final failure; m_writtenSinceMark stays as it was.
    if (writer->WritePacket(&packet) != 0) {
        m_failed = true;
    }
    else
        m_writtenSinceMark = true;
}

void CDashMuxerVod::NextMark()
{
    // Stops after the entry's markCount marks even if the list holds more for the stream.
    m_mark = m_marksTaken < m_entry->markCount ? m_list->GetNextMark(m_stream, m_markCursor) : nullptr;
    if (m_mark != nullptr)
        ++m_marksTaken;
}

SegmentPackage* CDashMuxerVod::CloseSegment()
{
    Writer* writer = m_writers[m_stream];
    const SDashVodSegment& e = *m_entry;
    uint32_t head = 0;
    // The code starts nonzero so an unknown close kind is a failure.
    uint32_t code = 1;
    switch (e.closeKind) {
    case DASH_VOD_CLOSE_AT_PACKET:
        code = writer->SplitSegmentBeforePacket(e.closeFlags[0] != 0, e.closeValues[1], e.closeValues[0], &head);
        break;
    case DASH_VOD_CLOSE_AFTER_LAST: {
        // The list records a close at the end of the file with no end
        // limit as 0: no packet of a segment lies at or before time 0.
        const uint64_t limit = e.closeValues[0];
        const uint32_t frame = static_cast<uint32_t>(e.closeValues[1]);
        code = writer->EndSegmentAfterLastPacket(e.closeFlags[0] != 0 && limit != 0 ? &limit : nullptr,
                                                 e.closeFlags[1] != 0 ? &frame : nullptr, &head);
        break;
    }
    case DASH_VOD_CLOSE_EMPTY:
        code = writer->NewSegmentWithTimes(e.info.firstDts, e.info.decodeEnd, &head);
        break;
    default:
        break;
    }
    // On failure any head the writer returned is released and no package is made.
    if (code != 0 || head == 0) {
        if (head != 0)
            m_threads->Release(head);
        return nullptr;
    }
    // The package is taken from the data threads by head, then stamped with the stream and the
    // entry's timeline start and duration.
    SegmentPackage* package = m_threads->TakePackage(head);
    if (package == nullptr) {
        m_threads->Release(head);
        return nullptr;
    }
    package->streamIndex = static_cast<int32_t>(m_stream);
    package->next = nullptr;
    package->start = static_cast<int64_t>(e.timelineStart);
    package->duration = static_cast<int64_t>(e.timelineDuration);
    return package;
}

void CDashMuxerVod::Output(SegmentPackage* package, uint32_t kind, int64_t time, int64_t duration,
                           int64_t presentation, uint32_t size, CResult& result)
{
    // The package passed in is released on every failure here, so callers hand its ownership over
    // either way.
    SMediaChunk* chunk = AllocMediaChunkRecord();
    if (chunk == nullptr) {
        SegmentPackageRelease(package);
        m_failed = true;
        return;
    }
    chunk->m_kind = kind;
    chunk->m_word = 0;
    // All-ones track index: the chunk belongs to no single track.
    chunk->m_trackIndex = 0xFFFFFFFFu;
    chunk->m_decodeTimeMs = time;
    chunk->m_timestampMs = presentation;
    chunk->m_durationMs = duration;
    chunk->m_flags = 1;
    // The chunk's buffer takes over the package list; if that fails the chunk goes back to the
    // allocator.
    if (!SegmentPackageListToBuffer(package, size, chunk->m_buffer)) {
        SegmentPackageRelease(package);
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        m_failed = true;
        return;
    }
    // Code 0 with the chunk is the request's answer.
    MediaChunkResultInit(result, 0, chunk);
}

void CDashMuxerVod::EndRequest(CResult& result)
{
    m_active = false;
    // No entry means a header request.
    if (m_entry == nullptr) {
        // The headers object keeps its reference; the chunk takes one more.
        const uint64_t size = SegmentPackageGetSize(m_header, true);
        // Output takes a 32-bit size, so larger packages fail.
        if (size > 0xFFFFFFFFu) {
            m_failed = true;
            return;
        }
        SegmentPackageAddRef(m_header);
        Output(m_header, kDashHeaderChunkKind, 0, 0, 0, static_cast<uint32_t>(size), result);
        m_header = nullptr;
        return;
    }
    // The segment is closed while m_entry still points at the entry, since CloseSegment reads it.
    SegmentPackage* package = CloseSegment();
    const SDashVodSegment& e = *m_entry;
    m_entry = nullptr;
    // Segments are sized without their head, headers with it.
    const uint64_t size = package != nullptr ? SegmentPackageGetSize(package, false) : 0;
    if (package == nullptr || size > 0xFFFFFFFFu) {
        SegmentPackageRelease(package);
        m_failed = true;
        return;
    }
    const int64_t start = static_cast<int64_t>(e.info.firstDts);
    const int64_t end = static_cast<int64_t>(e.info.decodeEnd);
    // With firstDts 1000 and decodeEnd 3000 the chunk gets time 1000 and duration 2000; an end at
    // or before the start gives 0.
    Output(package, kDashSegmentChunkKind, start, end > start ? end - start : 0,
           static_cast<int64_t>(e.info.earliestPts), static_cast<uint32_t>(size), result);
}

void CDashMuxerVod::FailRequest(CResult& result)
{
    m_active = false;
    const SDashVodSegment* entry = m_entry;
    // The failed chunk's kind follows the request: segment when an entry was set, header
    // otherwise.
    const uint32_t kind = entry != nullptr ? static_cast<uint32_t>(kDashSegmentChunkKind)
                                           : static_cast<uint32_t>(kDashHeaderChunkKind);
    // Samples of the segment may be in the writer already: the next request
    // of this stream starts from a fresh one.
    if (entry != nullptr && m_written[m_stream] && !ReopenWriter(m_stream)) {
        m_failed = true;
        return;
    }
    m_entry = nullptr;
    m_header = nullptr;
    m_mark = nullptr;
    SMediaChunk* chunk = AllocMediaChunkRecord();
    if (chunk == nullptr) {
        m_failed = true;
        return;
    }
    // Times as the segment's answer would have had them: a segment chunk
    // without a duration does not pass the sink's queue.
    const int64_t start = entry != nullptr ? static_cast<int64_t>(entry->info.firstDts) : 0;
    const int64_t end = entry != nullptr ? static_cast<int64_t>(entry->info.decodeEnd) : 0;
    chunk->m_kind = kind;
    chunk->m_word = SMediaChunk::kWordRangeFailed;
    chunk->m_trackIndex = 0xFFFFFFFFu;
    chunk->m_decodeTimeMs = start;
    chunk->m_timestampMs = entry != nullptr ? static_cast<int64_t>(entry->info.earliestPts) : 0;
    // A segment with firstDts and decodeEnd both 500 gets duration 1; a header gets 0.
    chunk->m_durationMs = entry != nullptr ? (end > start ? end - start : 1) : 0;
    chunk->m_flags = 1;
    MediaChunkResultInit(result, 0, chunk);
}

bool CDashMuxerVod::Mux(SMediaChunk& chunk, CResult& result)
{
    // Code 2 by default, 1 once failed, until EndRequest or FailRequest replace it with an output.
    result.InitCode(m_failed ? 1 : 2);
    if (!m_failed && !m_active) {
        uint32_t stream = 0;
        uint32_t segment = 0;
        // A chunk arriving with no queued request, or one SetDashSegment refuses, starts nothing.
        if (!TakeQueued(stream, segment) || !SetDashSegment(stream, segment)) {
            // Nothing asked for this chunk: dropped.
            chunk.m_buffer.Release();
            result.InitCode(m_failed ? 1 : 2);
            return !m_failed;
        }
    }
    if (!m_failed) {
        // A failed range is tested before a plain end of range; chunks of other kinds are ignored.
        if (chunk.m_kind == MEDIA_CHUNK_END_OF_RANGE && chunk.m_word == SMediaChunk::kWordRangeFailed)
            FailRequest(result);
        else if (chunk.m_kind == MEDIA_CHUNK_END_OF_RANGE)
            EndRequest(result);
        else if (chunk.m_kind == MEDIA_CHUNK_VIDEO || chunk.m_kind == MEDIA_CHUNK_AUDIO)
            WriteSample(chunk);
    }
    // The input buffer is released on every path; the output chunk holds its own package
    // reference.
    chunk.m_buffer.Release();
    if (m_failed) {
        result.InitCode(EResult::kFailed);
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ creation

IMuxer* CreateDashMuxerVod(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    // Null when creation or Initialize fails.
    return CreateInitializedDashMuxer<CDashMuxerVod>(info, allocator, params);
}

void DashMuxerVodLibraryInit()
{
    // Registers the creator under the DASH VOD sink container id.
    SetMuxerCreator(CONTAINER_DASH_SINK_VOD, CreateDashMuxerForContainer<CDashMuxerVod>);
}

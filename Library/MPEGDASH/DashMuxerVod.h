#pragma once

// CDashMuxerVod: the muxer of a DASH VOD sink. It cuts nothing itself: the
// file's DASH VOD list (attached to the stream table) fixed every segment,
// its fragment and samples-run marks and how it closes. For each request it
// writes exactly one result with the fragmented-MP4 writer of the requested
// stream: the stream's initialization segment or one media segment, handed
// out as one output chunk whose buffer data is the package (SegmentPackage,
// `next` null) and whose release releases the package.
//
// A request is queued (QueueDashSegment, from the thread that handles the
// source's control event) and taken by Mux (the muxer stage's worker); the
// queued numbers are the only state both touch, under the muxer's mutex.
// The source then hands the requested stream's samples, ended by one chunk
// of kind MEDIA_CHUNK_END_OF_RANGE. Any failure is final: later chunks are
// only released.
//
// Ownership: the muxer holds one reference on the stream info, on its
// content view, on the allocator and on the headers object (also attached
// to the stream table for the sink's use); an output chunk holds one
// reference on its package.

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MPEGDASH/DashWriterSetup.h"

struct SMediaChunk;
struct SDashVodSegment;
struct SDashVodMark;
class CDASHVodList;

class CDashMuxerVod : public CDashWriterSet
{
public:
    CDashMuxerVod();
    ~CDashMuxerVod() override;

    // False (the caller releases the muxer) without a DASH VOD list on the
    // stream table, or on a writer or memory failure.
    bool Initialize(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params);
    // Stores a request (list stream, segment index; the index equal to the
    // stream's segment count asks for its header). A later call overwrites
    // one not taken yet.
    void QueueDashSegment(uint32_t stream, uint32_t segment);
    // Starts a request; false (and final failure for a second request
    // while one is active, or an index past the header) when refused.
    bool SetDashSegment(uint32_t stream, uint32_t segment);
    // Consumes one chunk (its buffer is released). The result carries code
    // 0 with the output chunk when a request ends, else code 2 (1 once
    // failed).
    bool Mux(SMediaChunk& chunk, CResult& result) override;
    // Queues the request (QueueDashSegment) for the list stream it names.
    void OnSegmentRequest(const SSegmentRequest& request) override;

    bool IsFailed() const { return m_failed; }
    bool IsRequestActive() const { return m_active; }

private:
    typedef MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject Writer;

    bool TakeQueued(uint32_t& stream, uint32_t& segment);
    bool OpenWriter(uint32_t listStream);
    bool ReopenWriter(uint32_t listStream);
    void WriteSample(SMediaChunk& chunk);
    void NextMark();
    void EndRequest(CResult& result);
    // The request's range could not be read: its partial segment is dropped
    // and an empty chunk of the request's kind, its word kWordRangeFailed,
    // tells the sink to answer with an error.
    void FailRequest(CResult& result);
    SegmentPackage* CloseSegment();
    void Output(SegmentPackage* package, uint32_t kind, int64_t time, int64_t duration, int64_t presentation,
                uint32_t size, CResult& result);

    SPalMutex m_mutex;
    bool m_mutexReady;
    bool m_queued;
    uint32_t m_queuedStream;
    uint32_t m_queuedSegment;

    CDASHVodList* m_list;
    uint32_t m_streamCount;
    Writer** m_writers;
    uint64_t* m_lastDts;  // per stream: the last sample written, when m_written
    bool* m_written;

    bool m_failed;
    bool m_active;
    uint32_t m_stream;
    const SDashVodSegment* m_entry;   // null for a header request
    SegmentPackage* m_header;         // header request: the headers object holds it
    uint32_t m_markCursor;
    uint32_t m_marksTaken;
    const SDashVodMark* m_mark;       // the current mark, null when none
    bool m_writtenSinceMark;
};

// The muxer factory's creator for container id 10: null on failure.
IMuxer* CreateDashMuxerVod(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params);
// Installs the creator with the container factory (start-up).
void DashMuxerVodLibraryInit();

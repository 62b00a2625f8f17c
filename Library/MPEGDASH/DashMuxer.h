#pragma once

// CDashMuxer: the muxer of a live DASH sink. Every served stream (H.264,
// H.265 or AAC with its codec configuration) gets a fragmented-MP4 writer
// of its own over one set of data threads; the muxer decides where
// segments, fragments and sample runs end and hands out each finished
// segment as one output chunk (kind kDashSegmentChunkKind, stream index -1,
// both times the segment's start) whose buffer data is the list of the
// segment's packages, one per stream, linked through `next`
// (SegmentPackage.h); the buffer counts its references and the last
// release releases the list. Its size is the served bytes of the list. The initialization segments
// hang on the stream table as a CMpegDashStreamsHeaders.
//
// The first key frame of a new video configuration (kFlagNewConfig, with
// the stream's new description handed just before it) begins a new period:
// every stream's segment ends there, the video's writer is opened anew on
// the new description and the period's initialization segments and table go
// on a headers object of its own that its media segments carry
// (SegmentPackage::period); the other streams keep their writers and
// initialization segments.
//
// Times are milliseconds rebased to the first accepted chunk; the cut rules
// read decoding times (presentation times go back at every B-frame).
// Mux is called by one worker at a time; the muxer has no lock. Any failure
// during Mux is final: later chunks are only released.

#include <cstdint>

#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MPEGDASH/DashWriterSetup.h"

struct SMediaChunk;

class CDashMuxer : public CDashWriterSet
{
public:
    CDashMuxer();
    ~CDashMuxer() override;

    // False (the caller releases the muxer) for bad parameters, no served
    // stream, or a writer or memory failure.
    bool Initialize(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params);
    // Consumes one chunk (its buffer is released); the result carries code
    // 0 with one output chunk when segments finished, else code 2 (code 1
    // once failed).
    bool Mux(SMediaChunk& chunk, CResult& result) override;
    // Kept (one reference) for the chunk that follows: it begins a new
    // Period.
    void OnStreamDescription(CStreamInfo& info) override;

    bool IsFailed() const { return m_failed; }
    int32_t GetReferenceSlot() const { return m_reference; }
    uint32_t GetServedCount() const { return m_servedCount; }
    CMMFDataThreadsObjectImlp* GetDataThreads() const { return m_threads; }
    // Segment records not handed out yet, and records made so far.
    uint32_t GetOpenSegmentCount() const { return m_segmentCount; }
    // Slot of a stream index, -1 when not served.
    int32_t GetSlot(uint32_t streamIndex) const;

private:
    struct SSegment;
    struct SStream;

    bool ValidateParameters();
    bool OpenWriters(IMediaContentInfo& content);
    bool OpenWriter(SStream& stream, IMediaContentInfo& content);
    void ChooseReference(IMediaContentInfo& content);

    void Accept(SMediaChunk& chunk, SStream& stream);
    void WriteHeld(int32_t exceptSlot);
    void Hold(SStream& stream, SMediaChunk& chunk);
    bool WriteChunk(SStream& stream, SMediaChunk& chunk);
    void CountGop(SSegment* segment);
    void ApplySegmentRule(SStream& stream, const SMediaChunk& chunk, int64_t time);
    void ApplySimpleGrid(int64_t time);
    void JoinCurrentAll();
    void Cut(SSegment* segment, int64_t splitTime, bool forced);
    bool JoinSegment(SStream& stream, int64_t time, bool key);
    bool CutFragments(SStream& stream, int64_t time, bool gopFragment, bool gopRun);
    bool SplitSegment(SStream& stream, const SMediaChunk* next, int64_t nextDts, int64_t nextPts);
    bool AddPackage(SStream& stream, SSegment& segment, uint32_t head);
    bool FillGridSlot(int64_t start, int64_t end);
    void SplitLagging(int64_t time);
    void EndOfStream();
    bool IsNewPeriod(const SMediaChunk& chunk, const SStream& stream) const;
    void BeginPeriod(SStream& stream, SMediaChunk& chunk);
    void CutForPeriod(int64_t time);
    void Output(CResult& result);

    SSegment* NewSegment(int64_t start);
    void FreeSegment(SSegment* segment);
    void Fail() { m_failed = true; }

    int32_t m_map[MEDIA_CONTENT_INFO_MAX_STREAMS];
    SStream* m_streams;
    uint32_t m_servedCount;
    int32_t m_reference;
    bool m_gopSegments;
    bool m_simple;
    bool m_simpleGopFragments;
    SSegment* m_current;

    bool m_started;
    int64_t m_firstTime;
    int64_t m_lastTime;
    bool m_lastForced;
    int64_t m_lastSplit;
    bool m_gridStarted;
    int64_t m_gridEnd;  // simple mode: where the next record's grid starts

    SSegment* m_first;  // oldest first
    SSegment* m_last;
    SSegment* m_free;
    uint32_t m_segmentCount;
    bool m_failed;

    CStreamInfo* m_nextInfo;  // a new description not taken yet (one reference)
    uint32_t m_period;        // number of the current period, 1 the first
};

// The muxer factory's creator for container id 9: null on failure.
IMuxer* CreateDashMuxer(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params);
// Installs the creator with the container factory (start-up).
void DashMuxerLibraryInit();

#pragma once

// Places the output of the fragmented writers into blocks of data threads
// (supplied by the streaming output) instead of a file, and cuts it into
// segments. The initialisation data ('ftyp' + 'moov' of the file-level
// writer) is one chain of blocks; every segment is a chain that starts with
// a head block carrying the segment description, then the segment type box,
// the 'sidx' boxes and the fragments ('moof', 'mdat' header, the tracks'
// payload blocks). Chains are linked through each block's next-block word.
//
// Every block starts with kMMFBlockReserve reserved bytes (none for the
// 'trun' tables, which are copied into 'moof'); a block that received no
// payload is discarded instead of committed.
//
// Bool results mean success; failures are reported through CErrorReporting.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BlockObjectByFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentSplitParameters.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaFragmentWriter;

// The container parameter that gives the segment header source.
constexpr uint32_t PARAM_SEGMENT_HEADER_SOURCE = 18;

class CBaseMediaSegmentComposer : public CBaseMediaFileComposer
{
public:
    CBaseMediaSegmentComposer(CStreamsInfo& streams, CBaseMediaTrackIdMapping& mapping, CBaseMediaParams& params,
                              CBaseMediaWriter& writer, CBaseMediaFragmentWriter& fragmentWriter,
                              CMMFDataThreadsObject& threads, CErrorReporting& errors);
    ~CBaseMediaSegmentComposer() override;

    // Takes container parameter 18 (and marks it used) when present.
    void TakeSegmentHeaderSource(CParamsContainer* params);
    uint32_t GetSegmentHeaderSource() const { return m_segmentHeaderSource; }

    // CBaseMediaFileComposer
    // Creates the threads and starts the first segment and fragment; 0 or
    // the reported code.
    uint32_t Open() override;
    // Releases every block, record and thread.
    bool Close(uint32_t flags) override;
    // The initialisation data, once: file start and movie box; then the
    // first segment's type box.
    bool WriteFileHeader() override;
    IO::CFileIO* GetComponentWriter(const SBaseMediaFileComponentRef& ref) override;
    bool SetComponentAccessType(const SBaseMediaFileComponentRef& ref, uint32_t accessType) override;
    // Appends a track's 'trun' table to 'moof'; position gets all ones.
    bool AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position) override;
    IO::CFileIO* GetTrailerWriter() override;
    void ReleaseTrailerWriter(IO::CFileIO* writer) override;
    // Appends a track's 'sidx' data to the segment's 'sidx' block.
    bool AddTableToSidx(const SBaseMediaFileComponentRef& ref) override;
    bool SetTableFlags(const SBaseMediaFileComponentRef&, uint32_t, uint32_t) override { return true; }
    bool SetContentLocationForComponent(const SBaseMediaFileComponentRef&,
                                        const SBaseMediaFileContentLocation&) override
    {
        return true;
    }
    bool BeginMediaData() override;
    bool GetSizes(uint64_t* pendingBytes, uint64_t* fileSize) override;
    bool ReleaseComponentWriter(const SBaseMediaFileComponentRef&) override { return true; }

    // The waiting 'trun' duration of a track: where it lies in its table,
    // then its bytes once known (written into the 'moof' that got the table).
    bool SetTableContentPosition(const SBaseMediaFileComponentRef& ref, uint64_t position);
    bool UpdateTableContent(const SBaseMediaFileComponentRef& ref, const void* data, uint32_t size);
    // The track's offset in the fragment's 'mdat' payload.
    bool GetComponentOffsetInMdat(const SBaseMediaFileComponentRef& ref, uint64_t& offset);
    // A writer over the current 'moof' positioned at the track's 'trun'.
    IO::CFileIO* GetTablePatchWriter(const SBaseMediaFileComponentRef& ref);

    // Operations of the streaming output (through the writer interface
    // object). firstBlock receives the id of a finished segment's head block
    // (0 for none); the caller owns one reference to that chain.
    bool FlushTrackData();
    bool NewFragment();
    bool NewSegmentBeforePacket(bool exact, uint64_t pts, uint64_t dts, uint32_t* firstBlock);
    bool NewSegmentAfterLastPacket(const uint64_t* endLimit, const uint32_t* durationLimit, uint32_t* firstBlock);
    bool NewSegmentWithTimes(uint64_t start, uint64_t end, uint32_t* firstBlock);
    // Ends an open segment as the last one; without one releases everything
    // and hands out no block.
    bool Finish(uint32_t* firstBlock);
    // Retains the initialisation chain and hands out its first block (0
    // while there is none).
    bool GetInitializationData(uint32_t* firstBlock);

    CBaseMediaSegmentComposer(const CBaseMediaSegmentComposer&) = delete;
    CBaseMediaSegmentComposer& operator=(const CBaseMediaSegmentComposer&) = delete;

private:
    struct SBlockRecord
    {
        CMMFBlockObject* block;
        CBlockObjectByFileIO* writer;
        uint32_t id;
    };
    struct STrackRecord
    {
        uint32_t trackId;
        CMMFDataThreadObject* dataThread;
        SBlockRecord data;
        CMMFDataThreadObject* sidxThread;
        SBlockRecord sidx;
        uint64_t offsetInMdat;
        CMMFDataThreadObject* tableThread;
        SBlockRecord table;
        uint64_t tablePositionInMoof;
        bool pendingSet;
        uint64_t pendingPosition;
        uint32_t pendingBlock;
    };

    STrackRecord* TrackRecord(uint32_t trackId);
    bool Report(uint32_t code);
    bool NewBlock(CMMFDataThreadObject* thread, SBlockRecord& record);
    // Commits a block with payload (or discards an empty one unless kept)
    // and forgets the record; committed reports whether it was kept.
    bool CloseBlock(CMMFDataThreadObject* thread, SBlockRecord& record, bool keepEmpty, bool& committed,
                    uint64_t* payload = nullptr);
    void DropBlock(CMMFDataThreadObject* thread, SBlockRecord& record);
    bool Link(uint32_t from, uint32_t to);
    // Appends a committed block to the current fragment's chain.
    bool AppendToFragment(uint32_t id);
    bool EndFragment(const SSegmentSplitParameters* split);
    bool BeginNextFragment();
    bool NewSegment(const SSegmentSplitParameters& split, uint32_t* firstBlock);
    bool StartSegment();
    void ReleaseAll();
    void ReleaseChain(uint32_t first);

    CStreamsInfo& m_streams;
    CBaseMediaTrackIdMapping& m_mapping;
    CBaseMediaWriter& m_writer;
    CBaseMediaFragmentWriter& m_fragmentWriter;
    CMMFDataThreadsObject& m_threads;
    CErrorReporting& m_errors;
    CMMFDataThreadObject* m_mainThread;
    CMMFDataThreadObject* m_secondThread;
    // Segment being built: head block, segment type box, 'sidx' block, the
    // chain of its fragments.
    uint32_t m_segmentFirstBlock;
    uint32_t m_stypBlock;
    uint64_t m_stypSize;
    uint32_t m_fragmentsFirst;
    uint32_t m_fragmentsLast;
    // The fragment being built.
    uint32_t m_fragmentFirst;
    uint32_t m_fragmentLast;
    uint32_t m_initializationFirst;
    SBlockRecord m_components[8];
    STrackRecord* m_tracks;
    uint32_t m_trackCount;
    bool m_segmentOpen;
    bool m_mediaBegun;
    uint64_t m_mdatPayloadSize;
    uint64_t m_mdatHeaderSize;
    CBlockObjectByFileIO m_patchWriter;
    uint32_t m_segmentHeaderSource;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

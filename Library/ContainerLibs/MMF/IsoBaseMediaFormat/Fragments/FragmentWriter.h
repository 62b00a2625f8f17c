#pragma once

// The fragmented counterpart of the file writer: per segment a segment type
// box, one 'sidx' per stream (the reference stream's first) and fragments of
// 'moof' + 'mdat'. It places no bytes itself: every box goes to a component
// of the segment composer. A fragment's reference is added to 'sidx' one
// fragment late, when its duration is known (or at the segment end).
//
// Bool results mean success; failures are reported through CErrorReporting.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriterTrack.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentSplitParameters.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaSegmentComposer;

// Components of the fragment writer.
enum : uint32_t
{
    FRAGMENT_COMPONENT_SEGMENT_TYPE = 1,
    FRAGMENT_COMPONENT_SIDX = 2,
    FRAGMENT_COMPONENT_MDAT_HEADER = 4,
    FRAGMENT_COMPONENT_MDAT_END = 5,
    FRAGMENT_COMPONENT_MOOF = 7,
};

// Random-access information of a fragment.
struct SFragmentSapInfo
{
    bool present;
    bool startsWithSap;
    uint64_t time;
};

// The four times of the current segment, packet time scale.
struct SFragmentSegmentTimes
{
    uint64_t startDts;
    uint64_t startPts;
    uint64_t presentationEnd;
    uint64_t decodeEnd;
};

// The segment record of the writer object's SetSegmentInfo.
struct SFragmentSegmentInfo
{
    uint64_t maximumDts;  // track time scale of the output's one stream
};

// Whether custom content may be placed at a box position of a fragmented
// output (file level: segment start, 'moof' and its 'mfhd', around 'mdat';
// track level, track ids 1 to streamCount: 'traf' and its boxes).
bool IsFragmentBoxPosition(const SBoxPositionSpec& spec, uint32_t streamCount);

class CBaseMediaFragmentWriter : public CBaseMediaBoxBasicWriter, public CBaseMediaBoxPositionHandlers
{
public:
    CBaseMediaFragmentWriter(uint32_t referenceStream, CStreamsInfo& streams, CAllocator& allocator,
                             void* customBoxContext, CBaseMediaParams& params, CErrorReporting& errors);
    ~CBaseMediaFragmentWriter() override;

    // Per-stream records; the mapping gives the track ids.
    bool Initialize(CBaseMediaTrackIdMapping* mapping);
    // Creates the tracks (a codec fragments cannot carry is refused: 21
    // video, 22 audio, 23 other) and registers the custom boxes of the
    // library and of parameters 1 and 2; one that a fragmented output cannot
    // place is refused with 201.
    bool Open(CParamsContainer* params);

    // Per fragment, by the composer.
    bool BeginFragment(CBaseMediaSegmentComposer& composer);
    bool PrepareWriters(CBaseMediaSegmentComposer& composer);
    bool BeginMdat(uint64_t& headerSize);
    // Payload bytes of the fragment's 'mdat'; 60 when it does not fit the
    // 32-bit size with its header.
    bool FinalizeMdat(uint64_t mdatSize);
    bool WriteMoof();
    bool AddDataOffsetBase(uint64_t base);
    // Closes every track's open run (their data blocks were placed).
    bool FlushRuns();
    bool AddFragmentReferences(uint64_t fragmentSize, const SSegmentSplitParameters* split);

    // Per segment.
    bool BeginSegment();
    bool WriteSegmentTypeBox();
    bool WriteSidxBoxes();
    bool PatchSidxFirstOffsets(uint64_t sizeAfterSidx);
    bool HasSidxReferences() const;
    // Packet time scale; every track's next 'tfdt'.
    void SetBaseDecodeTime(uint64_t time);
    const SFragmentSegmentTimes& GetSegmentTimes() const { return m_times; }

    // Packets (times in the track time scale).
    bool AddPacket(const SBaseMediaFragmentPacket& packet);
    // 9 for a stream outside the list.
    bool GetSampleCount(uint32_t stream, uint64_t& count);
    // Stream 0's latest presentation time (track time scale), which ends the
    // segment after the last packet. Only with exactly one stream, else 64.
    bool SetMaximumDts(uint64_t dts);

    uint32_t GetStreamCount() const { return m_streams.GetCount(); }
    uint32_t GetReferenceStream() const { return m_referenceStream; }
    CBaseMediaFragmentWriterTrack* GetTrack(uint32_t stream) const;
    CBaseMediaFragmentWriterTrack* GetTrackByTrackId(uint32_t trackId) const;

    // CBaseMediaBoxPositionHandlers
    bool HandleBoxPosition(SBoxPosition& position) override;
    bool BoxPositionBelongsToTrailer(const SBoxPosition& position) override;
    bool AcceptCustomBoxPosition(const SBoxPositionSpec& spec) override;
    bool AddCustomBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& handlerData,
                              uintptr_t value) override;

    CBaseMediaFragmentWriter(const CBaseMediaFragmentWriter&) = delete;
    CBaseMediaFragmentWriter& operator=(const CBaseMediaFragmentWriter&) = delete;

private:
    struct SSidxBoxRecord
    {
        uint64_t start;
        uint64_t end;
        uint64_t firstMediaOffset;
        uint32_t referenceCount;
    };
    struct SStreamRecord
    {
        uint32_t referencesInBox;
        uint32_t referencesInSegment;
        IO::CFileIO* sidxWriter;
        uint64_t sidxStart;
        uint64_t sidxEnd;
        bool firstPacketPending;
        bool hasPrevious;
        CMMFVector* boxes;
        uint64_t firstDts;
        uint64_t startTime;
        SFragmentSapInfo sap;
        SFragmentSapInfo previousSap;
        uint64_t previousStartTime;
    };

    SStreamRecord& Record(uint32_t stream) const { return m_records[stream]; }
    uint32_t TrackScale(uint32_t stream) { return m_params.GetTrackTimeScale(stream); }
    uint64_t ToReferenceScale(uint32_t stream, uint64_t t);
    bool AddSidxReference(uint32_t stream, uint64_t mediaOffset, uint64_t size, uint64_t start, uint64_t end,
                          const SFragmentSapInfo& sap);
    // The segment's ends from the split (reference stream), stored in packet
    // time; the decode end in the reference track scale when the split gives one.
    void ComputeSplitTimes(const SSegmentSplitParameters& split);
    // Where stream s's references end at a split and how its last duration ends.
    void GetStreamSplit(uint32_t stream, const SSegmentSplitParameters& split, uint64_t& presentationEnd,
                        bool& hasDecodeEnd, uint64_t& decodeEnd);
    bool RegisterParameterCustomBoxes(CParamsContainer* params);
    void ReleaseRecords();
    void DestroyTracks();
    bool Fail(uint32_t code, uint32_t detail);

    CStreamsInfo& m_streams;
    void* m_customBoxContext;
    CBaseMediaParams& m_params;
    CErrorReporting& m_errors;
    CBaseMediaTrackIdMapping* m_mapping;
    CBaseMediaFragmentWriterTrack** m_tracks;
    uint32_t m_trackCount;
    CBaseMediaSegmentComposer* m_composer;
    IO::CFileIO* m_stypWriter;
    IO::CFileIO* m_mdatHeaderWriter;
    IO::CFileIO* m_moofWriter;
    uint64_t m_mdatStart;
    uint32_t m_segmentCounter;
    uint32_t m_sequenceNumber;
    uint32_t m_referenceStream;
    uint32_t m_fragmentIndex;
    SStreamRecord* m_records;
    uint32_t m_recordCount;
    uint64_t m_lastFragmentSize;
    uint64_t m_runningOffset;
    uint64_t m_lastFragmentOffset;
    SFragmentSegmentTimes m_times;
    bool m_segmentStartSet;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

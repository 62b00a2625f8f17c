#pragma once
// CDASHVodList: the plan by which one MP4 file is served as MPEG-DASH on
// demand. One pass over the packet information of the file (no sample data)
// decides, per served stream, where its segments begin and end, where
// fragments and samples runs begin inside them, and which packets make up
// each package (the run of packets the source reads together). All times
// are milliseconds.
//
// The list owns its segments, packages and marks and frees them with itself.
#include <cstdint>
#include <deque>
#include <vector>

#include "Library/ContainerLibs/MMF/MMFSegmentsInfo.h"
#include "Library/MPEGDASH/DashVodListRules.h"
#include "Library/MPEGDASH/DashVodPacketOrder.h"
#include "Library/MPEGDASH/DashVodListStreams.h"

class IMediaContentInfo;
struct SMediaContainerSettings;
namespace MMF
{
class CStreamsInfo;
class CBaseMediaReaderInterfaceObject;
class CBaseMediaSegmentsInfo;
} // namespace MMF

struct SDashVodPackage
{
    uint64_t firstPacket;
    uint64_t lastPacket;
    uint64_t start;
    uint32_t duration;  // the latest cut among the segments closed in it, minus the start
    uint32_t index;
};

enum : uint32_t
{
    DASH_VOD_CLOSE_AT_PACKET = 0,  // closed at the stream's own next packet
    DASH_VOD_CLOSE_AFTER_LAST = 1, // closed after its last sample (at most its frame duration)
    DASH_VOD_CLOSE_EMPTY = 2,      // a grid slot without samples
};

struct SDashVodSegment
{
    SDashVodPackage* package;  // null for a stream with its own timing
    MMF::SMMFSegmentInfo info;
    bool empty;
    uint32_t closeKind;
    uint8_t closeFlags[2];
    uint64_t closeValues[2];
    uint64_t timelineStart;
    uint64_t timelineDuration;
    uint32_t stream;
    uint32_t firstMark;
    uint32_t markCount;
    // Packets of the file inside the segment, for reading it.
    uint64_t firstPacket;
    uint64_t lastPacket;
};

struct SDashVodMark
{
    uint32_t kind;  // DASH_VOD_MARK_FRAGMENT or DASH_VOD_MARK_SAMPLES_RUN
    uint64_t time;
};

class CDASHVodList
{
public:
    CDASHVodList();
    ~CDASHVodList();
    CDASHVodList(const CDASHVodList&) = delete;
    CDASHVodList& operator=(const CDASHVodList&) = delete;

    // The selection gives per file track the content-info stream index, or
    // -1 for a track not to serve; the reader must give milliseconds.
    // false on a bad setting combination, no selected stream, or a failing
    // reader or segments-information call.
    bool GenerateDASHVodList(MMF::CStreamsInfo& streams, IMediaContentInfo& content, uint32_t* selection,
                             MMF::CBaseMediaReaderInterfaceObject& reader, SMediaContainerSettings& settings);

    uint32_t GetStreamsNumber() const { return m_streams.Count(); }
    // -1 for an index out of range.
    int32_t GetSourceIndexOfStream(uint32_t stream) const;
    int32_t GetTrackOfStream(uint32_t stream) const;
    int32_t GetListIndexOfTrack(uint32_t track) const { return m_streams.ListIndexOfTrack(track); }
    bool HasOwnTiming(uint32_t stream) const;
    int32_t GetMainStream() const { return m_streams.MainStream(); }
    uint32_t GetSegmentsNumber(uint32_t stream) const;
    // Null when out of range.
    const SDashVodSegment* GetSegment(uint32_t stream, uint32_t index) const;
    uint32_t GetPackagesNumber() const { return static_cast<uint32_t>(m_packageArray.size()); }
    const SDashVodPackage* GetPackage(uint32_t index) const;
    bool IsTrackSubset() const { return m_subset; }
    uint32_t GetSegmentMinLengthMs() const { return m_minLength; }
    // The mark at the cursor, advancing it; null at the end or for a stream
    // out of range.
    const SDashVodMark* GetNextMark(uint32_t stream, uint32_t& cursor) const;

private:
    struct SStreamState;
    bool Place(const SDashVodListPacket& packet);
    bool AddPacketSegmented(const SDashVodListPacket& packet);
    bool AddPacketSimple(const SDashVodListPacket& packet);
    // Closes the marked streams that this packet closes.
    bool CloseMarked(const SDashVodListPacket& packet);
    bool SplitSegment(uint32_t stream, const SDashVodListPacket* trigger);
    bool AddEmptySegment(uint32_t stream, uint64_t slotStart);
    bool CloseAtEnd(uint32_t stream);
    void BeginSegment(uint32_t stream, const SDashVodListPacket& packet);
    void AddMark(uint32_t stream, uint32_t kind, uint64_t time);
    bool AddToInfo(uint32_t stream, const SDashVodListPacket& packet);
    SDashVodPackage* NewPackage(const SDashVodListPacket& packet, uint64_t start);
    void NotePackageCut(uint64_t cut);
    bool Finish();
    void Clear();

    class CPlacement;
    CDashVodListStreams m_streams;
    SDashVodListRules m_rules;
    bool m_subset;
    uint32_t m_minLength;
    std::vector<SStreamState> m_state;
    std::deque<SDashVodSegment> m_segmentPool;
    std::deque<SDashVodPackage> m_packagePool;
    std::vector<std::vector<SDashVodSegment*>> m_segments;
    std::vector<std::vector<SDashVodMark>> m_marks;
    std::vector<SDashVodPackage*> m_packageArray;
    SDashVodPackage* m_currentPackage;
    // Segmented mode: the cuts of the packages (main stream and audio).
    CDashVodSegmentCutter* m_packageCutter;
    CDashVodMarkClock* m_packageClock;
    // Simple mux: the grid.
    bool m_started;
    uint64_t m_gridOrigin;
    uint64_t m_slot;
};

// The list of the file, or null when generation fails.
CDASHVodList* CreateDASHVodList(MMF::CStreamsInfo& streams, IMediaContentInfo& content, uint32_t* selection,
                                MMF::CBaseMediaReaderInterfaceObject& reader, SMediaContainerSettings& settings);
void FreeDASHVodList(CDASHVodList* list);

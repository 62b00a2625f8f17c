#pragma once
// CMP4Source: the container of an MP4/MOV file played as a source. It opens
// the file with the ISO media reader (local paths, "http://" and "https://"
// names), describes the usable tracks in its stream table and hands out the
// packets of the read tracks in decoding order as media chunks.
//
// Results of ReadNextChunk: 0 a chunk, 1 a read error (the source stays
// open), 6 end of file, 7 a segment is being prepared (read again). The last
// packet comes with 0, the next read gives 6.
//
// Segment mode (DASH VOD clients): a request (control tag 6) names a list
// stream and a segment of the file's CDASHVodList; reads then hand out that
// segment's samples and end with one chunk of kind 7 at the segment end.
// Samples are read a package at a time into a group (at most 30 samples or
// 1,000,000 bytes per read); the last 5 groups stay cached, so the streams of
// one package are read from the file once. Cached samples are handed out by
// reference, never copied.
//
// Without a DASH list, a request for stream -1 (an HLS VOD segment: a time
// range over all streams) positions the reader at the range's start as a
// seek does; reads then go on in decoding order and the playback ends the
// range.
//
// References: the source holds one reference on each allocator it is given
// and one on its stream table; CreateStreamInfo answers the table with a
// reference for the caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Library/MediaContainer/CMediaContainer.h"

class CAllocator;
class CDASHVodList;
class CMediaContentInfoSource;
namespace MMF
{
class CBaseMediaReaderInterfaceObject;
class CBasicStreamsInfo;
} // namespace MMF

class CMP4Source : public CMediaContainer
{
public:
    enum : uint32_t
    {
        kCapabilities = 0x10000,
        kMaxTracks = 64,
    };
    enum : int32_t
    {
        kReadChunk = 0,
        kReadError = 1,
        kReadEnd = 6,
        kReadPreparing = 7,
    };
    // Segment mode bounds.
    enum : uint32_t
    {
        kGroupRing = 5,
        kSamplesPerStep = 30,
        kBytesPerStep = 1000000,
    };

    CMP4Source();
    ~CMP4Source() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return CONTAINER_MP4_SOURCE; }
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    void GetMuxerParams(SMuxerParams& out) override;
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    void GetStreamNames(SStreamNames&) override {}
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    CResult open(CBuffer&) override { return NotSupported(); }
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    // Code 0 when the file is open and described; any failure closes the
    // source and answers 1. A file it cannot play is refused with a line in
    // the error log (see GetRefusal).
    CResult OpenFile(const char* path) override;
    CResult SetContentInfo(CStreamInfo*) override { return NotSupported(); }
    // Prepares reading for a client of container type targetId: chooses the
    // main track and goes back to the first packet. The selection and the
    // map come together or not at all. An HLS VOD client (8) gets the HLS
    // list of the track the TS output takes, a DASH VOD client (10) the DASH
    // list, attached to the selection (else to the source's table); code 1
    // when the list cannot be built.
    CResult PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId) override;
    // The selected video and audio track of the file (below 1: every track
    // of that kind); used by the next open. Code 0.
    CResult SetPlayParameters(uint32_t video, uint32_t audio) override;
    uint32_t GetReadSize() override { return kCapabilities; }
    // Both allocators must be given; otherwise the earlier ones stay.
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override;
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk&) override { return NotSupported(); }
    CResult HandleContainerEvent(SContainerEvent& event) override;
    // Closes the file (the code tells whether it ended in error).
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override { return CResult(); }

    // The current stream table (no reference added), null before an open.
    CMediaContentInfoSource* GetContentInfo() const { return m_info; }
    // Index in the stream table of a file track, -1 when it is not read.
    int32_t GetStreamIndexOfTrack(uint32_t track) const;
    uint32_t GetTrackCount() const { return m_trackCount; }
    int32_t GetMainTrack() const { return m_mainTrack; }
    uint64_t GetFileSize() const { return m_fileSize; }
    bool IsOpen() const { return m_reader != nullptr; }
    CDASHVodList* GetDashVodList() const { return m_dashList; }
    // Why the last open refused its file ("" when it did not): a track whose
    // sample entry no reader takes, when it is a video track and no other
    // video track is read, or when no track is read at all. Such a file
    // would play as nothing, or as sound without its pictures.
    const std::string& GetRefusal() const { return m_refusal; }

private:
    struct SSegmentFrame
    {
        uint32_t track;
        uint64_t dts;
        uint64_t pts;
        bool key;
        CBuffer data;
    };
    // The samples of one package (or of one segment of a stream with its
    // own timing), read from firstPacket to lastPacket.
    struct SSegmentGroup
    {
        int64_t key;  // package index, or -(stream * 2^32 + segment) - 1
        uint64_t nextPacket;
        uint64_t lastPacket;
        int32_t onlyTrack;  // -1: every track of the list's packages
        bool complete;
        std::vector<SSegmentFrame> frames;
    };

    CResult RequestSegment(const SContainerEvent& event);
    // Positions the reader at the time (ms) by the main track; code 0, or 1
    // for a negative time or a failed seek.
    CResult SeekTo(int32_t timeMs);
    CResult ReadSegmentChunk();
    // Fills the group a step; false on a reader failure.
    bool FillGroup(SSegmentGroup& group);
    SSegmentGroup* FindGroup(int64_t key);
    SSegmentGroup& NewGroup(int64_t key);
    void FreeGroup(SSegmentGroup& group);
    void EndSegmentMode();
    bool PrepareHls(CMediaContentInfoSource& target);
    bool PrepareDash(CMediaContentInfoSource& target, const int32_t* streamIndexes);
    int32_t ChooseTrack(bool tsOnly) const;
    void FillChunk(SMediaChunk& chunk, uint32_t track, uint64_t dts, uint64_t pts, bool key);

    void Close();
    bool DescribeTracks();
    bool DescribeTrack(uint32_t track, uint32_t* tableIndex);
    void ChooseMainTrack();
    // False, with the refusal logged, when the file is one the source
    // cannot play (see GetRefusal).
    bool CheckPlayable(const char* path);
    // Packet buffers of the reader: one packet is read at a time.
    static int AllocatePacket(void* user, uint32_t size, void** data);
    static int ReleasePacket(void* user, const char* data);

    MMF::CBaseMediaReaderInterfaceObject* m_reader;
    MMF::CBasicStreamsInfo* m_streams;
    CMediaContentInfoSource* m_info;
    int32_t m_trackMap[kMaxTracks];
    uint32_t m_trackCount;
    CBasicAllocator* m_writeAllocator;
    CBasicAllocator* m_chunkAllocator;
    bool m_useWriteAllocator;
    SMediaContainerSettings m_settings;
    int32_t m_selectedVideo;
    int32_t m_selectedAudio;
    int32_t m_mainTrack;
    bool m_endOfFile;
    uint64_t m_fileSize;
    // The buffer of the packet being read, until a chunk takes it over.
    CBuffer m_packet;
    // Segment mode.
    CDASHVodList* m_dashList;  // attached to a stream table that owns it
    uint32_t m_packagesNumber;
    uint32_t m_segmentMinLength;
    SSegmentGroup m_groups[kGroupRing];
    uint32_t m_groupHead;
    uint32_t m_groupCount;
    bool m_segmentActive;
    SSegmentGroup* m_segmentGroup;  // null for a segment without samples
    size_t m_segmentCursor;
    uint32_t m_segmentTrack;
    uint64_t m_segmentEnd;
    std::string m_refusal;
};

// Installs the creator of container id 1.
void Mp4SourceLibraryInit();

#pragma once
// CMP4Source: the container of an MP4/MOV file played as a source. It opens
// the file with the ISO media reader (local paths, "http://" and "https://"
// names), describes the usable tracks in its stream table and hands out the
// packets of the read tracks in decoding order as media chunks.
//
// Results of ReadNextChunk: 0 a chunk, 1 a read error (the source stays
// open), 6 end of file. The last packet comes with 0, the next read gives 6.
//
// References: the source holds one reference on each allocator it is given
// and one on its stream table; CreateStreamInfo answers the table with a
// reference for the caller.
#include <cstdint>

#include "Library/MediaContainer/CMediaContainer.h"

class CAllocator;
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
    };
    // Tags of the control events it answers.
    enum : uint32_t
    {
        kControlSeek = 1,
        kControlPause = 2,
        kControlResume = 3,
        kControlSegment = 6,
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
    // source and answers 1.
    CResult OpenFile(const char* path) override;
    CResult SetContentInfo(CStreamInfo*) override { return NotSupported(); }
    // Prepares reading for a client of container type targetId: chooses the
    // main track and goes back to the first packet. The selection and the
    // map come together or not at all. HTTP VOD clients (8, 10) need the
    // segment lists, which this source does not build: code 1.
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

private:
    void Close();
    bool DescribeTracks();
    bool DescribeTrack(uint32_t track, uint32_t* tableIndex);
    void ChooseMainTrack();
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
};

// Installs the creator of container id 1.
void Mp4SourceLibraryInit();

#pragma once
// CMP4Sink: the container that records the media chunks of one live source
// into MP4 files through the ISO media writer. One object serves every file
// of a recording: each file is one OpenFile, a run of write calls and one
// Notify (the close). The tracks, their codecs and the file type box are
// built from the stream table at the first open and kept for later files,
// until the recorder hands over a new table (a source whose configuration
// changed): the next file is built from that one.
//
// Packet times are milliseconds; every file starts at 0 at its first
// packet. The movie box is written only at close (into the reserve at the
// front when one is set, else after the media data).
//
// Results: OpenFile 0 opened, 1 failed (nothing is left open); write 0
// written or not recorded, 1 refused; Notify (close) 0, or 1 when the file
// could not be finished. A refused sample never deletes the file nor stops
// its finalisation: what was written stays playable.
//
// References: the sink holds one reference on its stream table.
#include <cstdint>

#include "Library/MediaContainer/CMediaContainer.h"

class IMediaContentInfo;
struct SContentVideoStream;
namespace MMF
{
class CStreamsInfo;
class CMMFFileAccessObject;
} // namespace MMF

class CMP4Sink : public CMediaContainer
{
public:
    enum : uint32_t
    {
        kCapabilities = 0x10000,
        kMaxStreams = 10,
        kMaxFtypSize = 32,
    };

    CMP4Sink();
    ~CMP4Sink() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return CONTAINER_MP4_SINK; }
    // Takes the moov reserve size (the settings' file option word): 0 or
    // less sets none; 1 to 128 makes the next open fail.
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    void GetStreamNames(SStreamNames&) override {}
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    CResult open(CBuffer&) override { return NotSupported(); }
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    // Creates the file at path (a full path) and writes its header.
    CResult OpenFile(const char* path) override;
    // The source's stream table, once: code 1 when one is set already or
    // the table has no content interface.
    CResult SetContentInfo(CStreamInfo* info) override;
    // A new stream table for the files opened from now on, between two
    // files: the tracks, brands and sample descriptions are built again
    // from it at the next open. Code 1 while a file is open or when the
    // table has no content interface (the table in use is kept then).
    CResult ReplaceContentInfo(CStreamInfo* info);
    // Whether the files are built from this stream table.
    bool UsesContentInfo(CStreamInfo* info) const;
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return NotSupported(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return kCapabilities; }
    void SetAllocators(CBasicAllocator*, CBasicAllocator*) override {}
    CResult ReadNextChunk() override { return NotSupported(); }
    CResult readDemux(CBuffer) override { return NotSupported(); }
    // Writes one packet; the chunk's data is released in every case.
    CResult write(SMediaChunk& chunk) override;
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    // Closes the open file (code: the caller's error indication).
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override { return CResult(); }

    bool IsFileOpen() const { return m_writer != nullptr; }
    // The file type box of the recording (valid after the first open).
    const uint8_t* GetFtyp(uint32_t* size) const
    {
        *size = m_ftypSize;
        return m_ftyp;
    }
    // Whether a video stream of this description is recorded: H.264 and
    // H.265 with their configuration record, JPEG.
    static bool CarriesVideo(const SContentVideoStream& stream);
    // The writer track of a stream of the table, -1 when it is not recorded.
    int32_t GetTrackOfStream(uint32_t stream) const
    {
        return stream < m_trackCount ? m_trackMap[stream] : -1;
    }
    int32_t GetMoovReserve() const { return m_moovReserve; }

private:
    bool BuildStreams();
    bool AddVideoStream(uint32_t index);
    bool AddAudioStream(uint32_t index);
    bool AddOtherStream(uint32_t index);
    void BuildFtyp();
    // Finalises and destroys the writer; false when finalising failed.
    bool CloseWriter();

    MMF::CMMFFileAccessObject* m_writer;
    MMF::CStreamsInfo* m_streams;
    int32_t m_trackMap[kMaxStreams];
    uint32_t m_trackCount;
    // Per writer track: {track, time scale} and {1000, track}, kept for the
    // writer's parameters.
    uint32_t m_trackScales[kMaxStreams][2];
    uint32_t m_packetScales[kMaxStreams][2];
    bool m_video;
    bool m_aac;
    uint8_t m_ftyp[kMaxFtypSize];
    uint32_t m_ftypSize;
    bool m_error;
    bool m_firstPacket;
    uint64_t m_baseTime;
    bool m_outOfOrderLogged;
    IMediaContentInfo* m_info;
    int32_t m_moovReserve;
};

// Installs the creator of container id 2.
void Mp4SinkLibraryInit();

#pragma once
// CRTP: the RTP sink container (id 11). Turns the chunks of one stream, as
// the stream's RTP muxer delivers them, into RTP packets and RTCP sender
// reports for one viewer. Every write or Notify result holds at most one
// complete packet (header room included) and carries its channel in
// m_extra: 0 video RTP, 1 audio RTP, 2 video RTCP, 3 audio RTCP.
//
// Driven by one stream object at a time; takes no lock.

#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/RTP/RtpPayloadWriters.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;

enum : uint32_t
{
    RTP_CHANNEL_VIDEO = 0,
    RTP_CHANNEL_AUDIO = 1,
    RTP_CHANNEL_VIDEO_RTCP = 2,
    RTP_CHANNEL_AUDIO_RTCP = 3,
};

// Notify codes that give the closing (BYE) packets.
enum : int32_t
{
    RTP_NOTIFY_VIDEO_BYE = 5,
    RTP_NOTIFY_AUDIO_BYE = 6,
};

class CRTP : public CMediaContainer
{
public:
    // headerRoom: bytes kept free in front of every packet (0 for UDP, 4 for
    // interleaved RTSP).
    explicit CRTP(uint32_t headerRoom);
    ~CRTP() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return CONTAINER_RTP_SINK; }
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    void GetStreamNames(SStreamNames&) override {}
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    CResult open(CBuffer&) override { return NotSupported(); }
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    CResult OpenFile(const char*) override { return NotSupported(); }
    // Makes the payload writers for the stream's codecs.
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return CResult(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 1000024; }
    // Packets come from writeAllocator.
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override { return NotSupported(); }
    CResult readDemux(CBuffer) override;
    // Code 3: a video packet or a sender report, more may follow (call again
    // with a chunk without data); 0: an audio packet; 2: the last fragment or
    // nothing left; 1: no memory.
    CResult write(SMediaChunk& chunk) override;
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    // RTP_NOTIFY_VIDEO_BYE / RTP_NOTIFY_AUDIO_BYE give the closing packets
    // (code 3); any other code an empty success.
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override { return CResult(); }

    // The container's own names of the two operations above.
    CResult SetupTracks(IMediaContentInfo* info);
    CResult ReportError(int32_t code) { return Notify(code); }

    // The RTP muxer for container ids 11 to 13, or null (video codec without
    // a muxer, failed initialisation).
    static IMuxer* CreateMuxer(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params);

    uint32_t GetVideoSsrc() const { return m_videoSsrc; }
    uint32_t GetAudioSsrc() const { return m_audioSsrc; }
    uint32_t GetVideoTimeStampBase() const { return m_videoTimeStampBase; }
    uint32_t GetAudioTimeStampBase() const { return m_audioTimeStampBase; }
    uint16_t GetVideoSequence() const { return m_videoSequence; }
    uint16_t GetAudioSequence() const { return m_audioSequence; }
    CRTPh264* GetVideoWriter() const { return m_videoWriter; }
    CRTPPCM* GetAudioWriter() const { return m_audioWriter; }

private:
    CResult SenderReport(bool audio, bool bye);
    // Counts a packet of the track, or refuses one whose size the interleaved
    // length cannot carry.
    void Account(CResult& result, bool audio);

    IMediaContentInfo* m_info;
    CBasicAllocator* m_allocator2;
    CBasicAllocator* m_allocator1;
    uint32_t m_headerRoom;
    CRTPh264* m_videoWriter;
    CRTPPCM* m_audioWriter;
    uint32_t m_audioClockRate;
    uint32_t m_videoSsrc;
    uint32_t m_videoTimeStampBase;
    uint16_t m_videoSequence;
    uint32_t m_audioSsrc;
    uint32_t m_audioTimeStampBase;
    uint16_t m_audioSequence;
    uint32_t m_videoPackets;
    uint32_t m_videoOctets;
    uint32_t m_audioPackets;
    uint32_t m_audioOctets;
    bool m_hasAudio;
    uint32_t m_sdesLength;
    int64_t m_mediaTime;
    int64_t m_wallClockOrigin;
    int64_t m_baseTime;
    SMediaContainerSettings m_settings;
    bool m_settingsGiven;
};

// Installs the RTP sink container (11) and the RTP muxers (11 to 13) in the
// container factory. Called once at start-up, before any connection.
void RtpLibraryInit();

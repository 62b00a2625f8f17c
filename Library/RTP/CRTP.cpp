/*
 * Turns media chunks into RTP packets through one video writer and one audio writer chosen from
 * the stream description, and builds the RTCP sender reports and BYE packets itself.
 * SetContentInfo leads to SetupTracks, which rebuilds the writers and hands them any settings and
 * allocators already given. write shifts timestamps so the first data chunk starts at zero, routes
 * each chunk to a writer and counts its packets and octets. SenderReport draws on those counters,
 * the last media time and a wall clock origin, and needs m_allocator1 set. RtpLibraryInit
 * registers the container and muxer creators.
 */
#include "Library/RTP/CRTP.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpMuxers.h"
#include "Library/RTP/RtpRandom.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cstring>

namespace {

// The CNAME of the sender reports: none is set.
const char kCname[] = "";

// Seconds from 1900 (NTP) to 1970.
const uint64_t kNtpUnixOffset = 2208988800ULL;

// A chunk whose buffer holds no chunk pointer carries no media; write treats such chunks as
// continuations of a split audio chunk.
bool CarriesData(const SMediaChunk& chunk)
{
    return chunk.m_buffer.m_chunk != nullptr;
}

// Only the RTP sink id yields a container, built with no header room; every other id gives null.
CMediaContainer* CreateRtpContainer(uint32_t id)
{
    if (id != CONTAINER_RTP_SINK)
        return nullptr;
    return TrackedConstruct<CRTP>(TAVO_HERE, 0u);
}

// The id is ignored, so every kind registered with this creator gets the same muxer choice.
IMuxer* CreateRtpMuxer(uint32_t, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params)
{
    return CRTP::CreateMuxer(dynamic_cast<IMediaContentInfo*>(&info), &allocator, params);
}

}

// Each track's SSRC, timestamp base and sequence number start random; -1 marks media time, wall
// clock origin and base time as not yet known, and the audio clock rate stays 1 until an audio
// writer reports its own.
CRTP::CRTP(uint32_t headerRoom)
    : m_info(nullptr),
      m_allocator2(nullptr),
      m_allocator1(nullptr),
      m_headerRoom(headerRoom),
      m_videoWriter(nullptr),
      m_audioWriter(nullptr),
      m_audioClockRate(1),
      m_videoSsrc(RtpRandom()),
      m_videoTimeStampBase(RtpRandom()),
      m_videoSequence(static_cast<uint16_t>(RtpRandom())),
      m_audioSsrc(RtpRandom()),
      m_audioTimeStampBase(RtpRandom()),
      m_audioSequence(static_cast<uint16_t>(RtpRandom())),
      m_videoPackets(0),
      m_videoOctets(0),
      m_audioPackets(0),
      m_audioOctets(0),
      m_hasAudio(false),
      m_sdesLength(0),
      m_mediaTime(-1),
      m_wallClockOrigin(-1),
      m_baseTime(-1),
      m_settings(),
      m_settingsGiven(false)
{
    // 32-bit words of the SDES part minus one.
    const uint32_t bytes = static_cast<uint32_t>(strlen(kCname)) + 11;
    // This is ceil(bytes / 4) - 1, the RTCP length field; a 5-byte CNAME gives 16 bytes and 3, a
    // 6-byte one 17 bytes and 4.
    m_sdesLength = bytes / 4 - (bytes % 4 == 0 ? 1 : 0);
}

// Drops the stream description reference, destroys both writers and releases both held allocators.
CRTP::~CRTP()
{
    if (m_info != nullptr)
        m_info->Release();
    TrackedDestroy(m_videoWriter, TAVO_HERE);
    TrackedDestroy(m_audioWriter, TAVO_HERE);
    if (m_allocator1 != nullptr)
        m_allocator1->Release();
    if (m_allocator2 != nullptr)
        m_allocator2->Release();
}

// The caller gets its own reference, or null before any description was kept.
CStreamInfo* CRTP::CreateStreamInfo()
{
    if (m_info != nullptr)
        m_info->AddRef();
    return m_info;
}

// Nonzero transport entries replace the seeds: entry 0 the audio sequence, entry 1 the video
// sequence, entry 2 both timestamp bases, entry 3 the video SSRC, with entry 3 plus one as the
// audio SSRC.
CResult CRTP::SetSettings(const SMediaContainerSettings& settings)
{
    if (settings.rtspTransport[0] != 0)
    {
        m_audioSequence = static_cast<uint16_t>(settings.rtspTransport[0]);
        m_audioSsrc = settings.rtspTransport[3] + 1;
        m_audioTimeStampBase = settings.rtspTransport[2];
    }
    if (settings.rtspTransport[1] != 0)
    {
        m_videoSequence = static_cast<uint16_t>(settings.rtspTransport[1]);
        m_videoTimeStampBase = settings.rtspTransport[2];
        m_videoSsrc = settings.rtspTransport[3];
    }
    // SetupTracks passes m_settings itself back in, so the copy is skipped then.
    if (&settings != &m_settings)
        m_settings = settings;
    if (m_videoWriter != nullptr)
        m_videoWriter->ApplySettings(m_settings);
    if (m_audioWriter != nullptr)
        m_audioWriter->ApplySettings(m_settings);
    // Marks the settings for SetupTracks to hand to writers built later.
    m_settingsGiven = true;
    return CResult();
}

CResult CRTP::SetContentInfo(CStreamInfo* info)
{
    return SetupTracks(dynamic_cast<IMediaContentInfo*>(info));
}

CResult CRTP::SetupTracks(IMediaContentInfo* info)
{
    // Old writers go first, so a second description replaces both tracks.
    TrackedDestroy(m_videoWriter, TAVO_HERE);
    TrackedDestroy(m_audioWriter, TAVO_HERE);
    m_videoWriter = nullptr;
    m_audioWriter = nullptr;

    const uint32_t video = FindFirstVideoStream(info);
    // A video writer is built for any codec, H.264 being the fallback even without a video stream.
    if (video == VIDEO_CODEC_H265)
        m_videoWriter = TrackedConstruct<CRTPh265>(TAVO_HERE, m_videoSsrc, m_videoTimeStampBase, m_videoSequence, m_headerRoom);
    else if (video == VIDEO_CODEC_JPEG)
        m_videoWriter = TrackedConstruct<CRTPJpeg>(TAVO_HERE, m_videoSsrc, m_videoTimeStampBase, m_videoSequence, m_headerRoom);
    else
        m_videoWriter = TrackedConstruct<CRTPh264>(TAVO_HERE, m_videoSsrc, m_videoTimeStampBase, m_videoSequence, m_headerRoom);
    if (m_videoWriter != nullptr)
        m_videoWriter->AttachContentInfo(info);

    // An audio writer exists only for an audio stream: AAC gets its own, any other codec PCM.
    const uint32_t audio = FindFirstAudioStream(info);
    if (audio == AUDIO_CODEC_AAC)
        m_audioWriter = TrackedConstruct<CRTPAAC>(TAVO_HERE, m_audioSsrc, m_audioTimeStampBase, m_audioSequence, m_headerRoom);
    else if (audio != 0)
        m_audioWriter = TrackedConstruct<CRTPPCM>(TAVO_HERE, m_audioSsrc, m_audioTimeStampBase, m_audioSequence, m_headerRoom);
    if (m_audioWriter != nullptr)
    {
        m_audioWriter->AttachContentInfo(info);
        // SenderReport scales media milliseconds by this rate for the audio RTP time.
        m_audioClockRate = m_audioWriter->GetClockRate();
        m_hasAudio = true;
    }

    // New writers get the stored settings and allocators they would otherwise lack.
    if (m_settingsGiven)
        SetSettings(m_settings);
    if (m_allocator1 != nullptr || m_allocator2 != nullptr)
    {
        if (m_videoWriter != nullptr)
            m_videoWriter->SetAllocators(m_allocator1, m_allocator2);
        if (m_audioWriter != nullptr)
            m_audioWriter->SetAllocators(m_allocator1, m_allocator2);
    }
    // Only the first description is kept; later ones set up writers but do not replace m_info.
    if (m_info == nullptr && info != nullptr)
    {
        info->AddRef();
        m_info = info;
    }
    return CResult();
}

void CRTP::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    // Both writers then receive the allocators now held.
    RtpHoldAllocators(m_allocator1, m_allocator2, writeAllocator, chunkAllocator);
    if (m_videoWriter != nullptr)
        m_videoWriter->SetAllocators(m_allocator1, m_allocator2);
    if (m_audioWriter != nullptr)
        m_audioWriter->SetAllocators(m_allocator1, m_allocator2);
}

// The sink only writes, so reading always reports nothing.
CResult CRTP::readDemux(CBuffer)
{
    CResult result;
    result.InitCode(EResult::kNothing);
    return result;
}

// Packet sizes include m_headerRoom bytes reserved in front; only the bytes behind them, less the
// RTP header, count as payload octets.
void CRTP::Account(CResult& result, bool audio)
{
    CBuffer& packet = result.m_buffer;
    if (packet.m_data == nullptr)
        return;
    const uint32_t behindRoom = packet.m_size - m_headerRoom;
    // The interleaved limit applies only with header room; a larger packet is released and not
    // counted.
    if (m_headerRoom != 0 && behindRoom > RTP_INTERLEAVED_MAX_PACKET)
    {
        RTP_LOG_ERROR("RTP packet of %u bytes does not fit the interleaved length: dropped", behindRoom);
        packet.Release();
        return;
    }
    const uint32_t payload = behindRoom - RTP_HEADER_SIZE;
    if (audio)
    {
        ++m_audioPackets;
        m_audioOctets += payload;
    }
    else
    {
        ++m_videoPackets;
        m_videoOctets += payload;
    }
}

// The first data chunk's decode time becomes the base: with a base of 5000 ms, a chunk at 5040
// goes on at 40.
CResult CRTP::write(SMediaChunk& chunk)
{
    CResult result;
    const bool data = CarriesData(chunk);
    if (m_baseTime == -1 && data)
        m_baseTime = chunk.m_decodeTimeMs;
    if (m_baseTime != -1)
    {
        chunk.m_timestampMs -= m_baseTime;
        chunk.m_decodeTimeMs -= m_baseTime;
    }
    // m_mediaTime keeps the last data chunk's presentation time, which SenderReport turns into NTP
    // and RTP times.
    if (data)
        m_mediaTime = chunk.m_timestampMs;

    // A report request carries no media; its buffer is freed and a report built for its track.
    if (chunk.m_kind == MEDIA_CHUNK_SENDER_REPORT)
    {
        chunk.m_buffer.Release();
        if (chunk.m_mediaType == MEDIA_TYPE_AUDIO || chunk.m_mediaType == MEDIA_TYPE_VIDEO)
            result = SenderReport(chunk.m_mediaType == MEDIA_TYPE_AUDIO, false);
        // A report that could not be made is skipped: the stream goes on.
        result.m_code = 3;
        return result;
    }
    // A split audio chunk goes on with chunks without data.
    const bool audioGoesOn = !data && m_audioWriter != nullptr && m_audioWriter->HasPending();
    // Audio data, or a data-less chunk while the audio writer holds a split chunk, goes to audio;
    // all else to video.
    if (m_audioWriter != nullptr && ((chunk.m_kind == MEDIA_CHUNK_AUDIO && data) || audioGoesOn))
    {
        result = m_audioWriter->MakePacket(chunk);
        result.m_extra = RTP_CHANNEL_AUDIO;
        Account(result, true);
        return result;
    }
    // Without a video writer the chunk is freed and an empty result returned.
    if (m_videoWriter == nullptr)
    {
        chunk.m_buffer.Release();
        return result;
    }
    result = m_videoWriter->NextPacket(chunk);
    result.m_extra = RTP_CHANNEL_VIDEO;
    Account(result, false);
    return result;
}

CResult CRTP::SenderReport(bool audio, bool bye)
{
    CResult result;
    CBuffer packet;
    // A sender report of 28 bytes is followed by either an 8-byte BYE or the SDES part of
    // m_sdesLength plus one words.
    const uint32_t size = bye ? 36u : 4 * m_sdesLength + 32;
    if (m_allocator1 == nullptr || m_allocator1->AllocBuffer(m_headerRoom + size, packet) == 0 ||
        packet.m_data == nullptr)
    {
        result.InitCode(EResult::kFailed);
        return result;
    }
    // The wall clock origin is fixed at the first report; later reports add the media time to it.
    if (m_wallClockOrigin == -1)
        m_wallClockOrigin = static_cast<int64_t>(GetTimeMs());
    uint8_t* out = packet.m_cursor;
    memset(out, 0, m_headerRoom + size);
    out += m_headerRoom;

    const uint32_t ssrc = audio ? m_audioSsrc : m_videoSsrc;
    const int64_t wallClock = m_wallClockOrigin + m_mediaTime;
    // Example: a millisecond remainder of 250 gives 250001 microseconds, an NTP fraction of about
    // a quarter of 2^32.
    const uint64_t micros = static_cast<uint64_t>(wallClock % 1000) * 1000 + 1;
    uint32_t rtpTime;
    // Audio at a 48000 rate and 1000 ms media time gives the base plus 48000; video uses the 90
    // kHz clock, 90 per millisecond.
    if (audio)
        rtpTime = m_audioTimeStampBase + static_cast<uint32_t>(m_mediaTime * static_cast<int64_t>(m_audioClockRate) / 1000);
    else
        rtpTime = m_videoTimeStampBase + static_cast<uint32_t>(m_mediaTime * 90);

    // RTCP version 2, packet type 200 (sender report), length 6 meaning seven 32-bit words.
    out[0] = 0x80;
    out[1] = 200;
    RtpPut16(out + 2, 6);
    RtpPut32(out + 4, ssrc);
    RtpPut32(out + 8, static_cast<uint32_t>(wallClock / 1000 + kNtpUnixOffset));
    RtpPut32(out + 12, static_cast<uint32_t>((micros << 32) / 1000000));
    RtpPut32(out + 16, rtpTime);
    RtpPut32(out + 20, audio ? m_audioPackets : m_videoPackets);
    RtpPut32(out + 24, audio ? m_audioOctets : m_videoOctets);
    if (bye)
    {
        out[28] = 0x80;
        out[29] = 203;
        RtpPut16(out + 30, 1);
        RtpPut32(out + 32, ssrc);
    }
    else
    {
        // SDES packet type 202 with one chunk; item type 1 is the CNAME, whose length byte
        // precedes its text.
        out[28] = 0x81;
        out[29] = 202;
        RtpPut16(out + 30, m_sdesLength);
        RtpPut32(out + 32, ssrc);
        out[36] = 1;
        const uint32_t length = static_cast<uint32_t>(strlen(kCname));
        out[37] = static_cast<uint8_t>(length);
        memcpy(out + 38, kCname, length);
    }
    // The channel sends the packet on the RTCP channel of its track.
    result.InitBuffer(3, packet);
    result.m_extra = audio ? RTP_CHANNEL_AUDIO_RTCP : RTP_CHANNEL_VIDEO_RTCP;
    return result;
}

// Only the two BYE codes make a packet, a sender report with BYE; any other code gives an empty
// result.
CResult CRTP::Notify(int32_t code)
{
    if (code == RTP_NOTIFY_VIDEO_BYE)
        return SenderReport(false, true);
    if (code == RTP_NOTIFY_AUDIO_BYE)
        return SenderReport(true, true);
    return CResult();
}

IMuxer* CRTP::CreateMuxer(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params)
{
    const uint32_t video = FindFirstVideoStream(info);
    const bool hasAudio = FindFirstAudioStream(info) != 0;
    CRTPh264Muxer* muxer = nullptr;
    // Only H.264, H.265 and JPEG video get a muxer, JPEG without the audio flag; anything else
    // gives null.
    if (video == VIDEO_CODEC_H264)
        muxer = TrackedConstruct<CRTPh264Muxer>(TAVO_HERE, hasAudio);
    else if (video == VIDEO_CODEC_H265)
        muxer = TrackedConstruct<CRTPh265Muxer>(TAVO_HERE, hasAudio);
    else if (video == VIDEO_CODEC_JPEG)
        muxer = TrackedConstruct<CRTPJpegMuxer>(TAVO_HERE);
    if (muxer == nullptr)
        return nullptr;
    // A muxer that fails to initialize is released, and the caller gets null.
    if (!muxer->Initialize(info, allocator, params))
    {
        muxer->Release();
        return nullptr;
    }
    return muxer;
}

namespace {

using S = EStreamObject;

// The RTP-over-UDP sink of an RTSP session: the server sends to the
// client's ports.
// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKind =
    {CONTAINER_RTP_SINK,       "RTP sink",       S::kUdpSink,     false, false, false,  true,  true,     true,       false};
// clang-format on

}  // namespace

// The container creator serves only the RTP sink, while the muxer creator is shared by the sink
// and both RTSP roles.
void RtpLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_RTP_SINK, CreateRtpContainer);
    SetMuxerCreator(CONTAINER_RTP_SINK, CreateRtpMuxer);
    SetMuxerCreator(CONTAINER_RTSP_SERVER, CreateRtpMuxer);
    SetMuxerCreator(CONTAINER_RTSP_CLIENT, CreateRtpMuxer);
    RegisterContainerKind(kKind);
}

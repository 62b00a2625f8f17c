/*
 * Provides the RTSP container used for server and client connections. A CRTSPSession holds each
 * connection's negotiation state: the URL, SDP text, digest nonce, transport target and random RTP
 * identifiers. CRTSP picks the role from the first bytes or from SetUrl. Playing and client
 * connections get a CRTP sender, whose packets write frames as interleaved '$' frames. A publisher
 * switches to a CRTPSource receiver once negotiation is done, and its later bytes are RTP.
 * Settings, allocators, timeouts and content info may arrive before the session or its sender and
 * receiver exist, so they are stored and passed on when those are created.
 */
#include "Library/RTSP/CRTSP.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include "Engine/API/CUrlApi.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTP/CRTP.h"
#include "Library/RTP/CRTPSource.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpRandom.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cstring>

namespace {

// Largest packet of an interleaved sender: the frame length is 16 bits.
const uint32_t kInterleavedPacketSize = 65000;

CMediaContainer* CreateRtspContainer(uint32_t id)
{
    // Any other container id yields no container.
    if (id != CONTAINER_RTSP_SERVER && id != CONTAINER_RTSP_CLIENT)
        return nullptr;
    return TrackedConstruct<CRTSP>(TAVO_HERE, id);
}

void PutBe16(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

}

// ---------------------------------------------------------------------------
// Session record

CRTSPSession::CRTSPSession(int32_t kind)
    : m_input(),
      m_kind(kind),
      m_state(RTSP_STATE_NEGOTIATING),
      m_sdpText(),
      m_cseq(-1),
      m_sessionId(-1),
      m_url(nullptr),
      m_contentInfo(nullptr),
      m_settings(),
      m_sdpReader(TrackedConstruct<SSdpReaderState>(TAVO_HERE)),
      m_nonce(nullptr),
      m_authorized(true),
      m_challengeFirst(true),
      m_notPlaying(true),
      m_describePending(false),
      m_destination(),
      m_localAddress(),
      m_clientRtpPort(0),
      m_audioClientPort(0),
      m_udpTransport(false),
      m_filePlayback(false),
      m_audioRandom(0),
      m_videoRandom(0),
      m_rtpTimeRandom(0),
      m_dateHeader(nullptr),
      m_timeoutSec(0)
{
    if (m_sdpReader != nullptr)
        SdpReaderStateInit(*m_sdpReader);
    // Without digest authentication the session starts authorized; with it, a fresh nonce is made
    // and requests need credentials.
    if (DigestAuthIsEnabled())
    {
        m_nonce = TrackedConstruct<SDigestNonce>(TAVO_HERE);
        if (m_nonce != nullptr)
            DigestAuthCreateNonce(m_nonce);
        m_authorized = false;
    }
}

CRTSPSession::~CRTSPSession()
{
    if (m_contentInfo != nullptr)
        m_contentInfo->Release();
    TrackedDeleteArray(m_url, TAVO_HERE);
    m_input.Release();
    TrackedDestroy(m_sdpReader, TAVO_HERE);
    TrackedDestroy(m_nonce, TAVO_HERE);
    TrackedDeleteArray(m_dateHeader, TAVO_HERE);
    m_sdpText.Release();
}

// Only the first URL is kept. text need not be null-terminated, because exactly length bytes are
// copied and a terminator is added.
void CRTSPSession::SetUrl(const char* text, uint32_t length)
{
    if (m_url != nullptr || text == nullptr)
        return;
    char* url = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
    if (url == nullptr)
        return;
    memcpy(url, text, length);
    url[length] = '\0';
    m_url = url;
}

// The caller gets a reference of its own, and the session keeps its own too.
IMediaContentInfo* CRTSPSession::TakeContentInfo()
{
    if (m_contentInfo != nullptr)
        m_contentInfo->AddRef();
    return m_contentInfo;
}

void CRTSPSession::AttachContentInfo(IMediaContentInfo* info)
{
    if (m_contentInfo != nullptr || info == nullptr)
        return;
    info->AddRef();
    m_contentInfo = info;
    // The session id is drawn only once, so the SDP and the RTP SSRCs derived from it stay
    // consistent.
    if (m_sessionId < 0)
        m_sessionId = static_cast<int32_t>(RtpRandom());
    m_sdpText.Release();
    // Pushes and publishers announce interleaved transport.
    if (!SdpWrite(m_sdpText, info, m_settings.hostName, m_sessionId, m_kind != RTSP_KIND_PLAYING,
                  m_url != nullptr ? m_url : ""))
        RTP_LOG_ERROR("no session description for %s", m_url != nullptr ? m_url : "the connection");
}

bool CRTSPSession::GetUdpTarget(char destination[17], int32_t* videoPort, int32_t* audioPort) const
{
    // Client and announcing sessions never report a UDP target and leave the outputs untouched.
    if (m_kind == RTSP_KIND_CLIENT || m_kind == RTSP_KIND_ANNOUNCING)
        return false;
    // The outputs are filled even when the transport is interleaved; the return value tells
    // whether UDP is used.
    memcpy(destination, m_destination, sizeof(m_destination));
    *videoPort = m_clientRtpPort;
    *audioPort = AudioClientPort();
    return m_udpTransport;
}

// ---------------------------------------------------------------------------
// Container

CRTSP::CRTSP(uint32_t containerId)
    : m_kind(RTSP_KIND_NONE),
      m_contentInfo(nullptr),
      m_allocator2(nullptr),
      m_allocator1(nullptr),
      m_sender(nullptr),
      m_receiver(nullptr),
      m_session(nullptr),
      m_settingsWord(1),
      m_settings(),
      m_senderSettings(),
      m_settingsSet(false),
      m_containerId(containerId),
      m_sessionTimeoutSec(0)
{
}

CRTSP::~CRTSP()
{
    if (m_contentInfo != nullptr)
        m_contentInfo->Release();
    TrackedDestroy(m_sender, TAVO_HERE);
    TrackedDestroy(m_receiver, TAVO_HERE);
    TrackedDestroy(m_session, TAVO_HERE);
    if (m_allocator1 != nullptr)
        m_allocator1->Release();
    if (m_allocator2 != nullptr)
        m_allocator2->Release();
}

// The info is returned with an extra reference that the caller must release.
CStreamInfo* CRTSP::CreateStreamInfo()
{
    // A publisher's stream is described as its receiver last described it
    // (a new configuration gets a description of its own).
    IMediaContentInfo* info = m_receiver != nullptr ? m_receiver->GetDescription() : m_contentInfo;
    if (info != nullptr)
        info->AddRef();
    return info;
}

void CRTSP::WriteRtpStart()
{
    char destination[17];
    int32_t videoPort = 0;
    int32_t audioPort = 0;
    // Without a UDP target, packets travel inside the RTSP connection, so the sender's packet size
    // is raised to the interleaved limit.
    if (!m_session->GetUdpTarget(destination, &videoPort, &audioPort))
        m_senderSettings.udpMaxPacketSize = kInterleavedPacketSize;
    // These words feed the writers' ApplySettings: word 0 starts the audio sequence, word 1 the
    // video sequence, word 2 is the time stamp base and word 3 the SSRC source.
    m_senderSettings.rtspTransport[0] = m_session->m_audioRandom;
    m_senderSettings.rtspTransport[1] = m_session->m_videoRandom;
    m_senderSettings.rtspTransport[2] = m_session->m_rtpTimeRandom;
    m_senderSettings.rtspTransport[3] = static_cast<uint32_t>(m_session->m_sessionId);
}

CResult CRTSP::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    // The sender gets its own copy so that WriteRtpStart can change its transport fields without
    // touching the settings reported by GetMuxerParams.
    m_senderSettings = settings;
    m_settingsSet = true;
    if (m_session != nullptr)
    {
        m_session->SetSettings(settings);
        if (m_sender != nullptr)
            WriteRtpStart();
    }
    if (m_sender != nullptr)
        m_sender->SetSettings(m_senderSettings);
    return CResult();
}

int32_t RtspSessionTimeoutSec(int32_t limitMs)
{
    if (limitMs < 1)
        return 0;
    // The margin is a tenth of the limit but at least 2 seconds. Examples: 30000 ms gives 27 s,
    // 5000 ms gives 3 s, and 1500 ms gives 0, which is raised to 1 s.
    const int32_t margin = limitMs / 10 > 2000 ? limitMs / 10 : 2000;
    const int32_t seconds = (limitMs - margin) / 1000;
    return seconds < 1 ? 1 : seconds;
}

void CRTSP::SetInactivityLimit(int32_t limitMs)
{
    m_sessionTimeoutSec = RtspSessionTimeoutSec(limitMs);
    // The value is stored as well, so sessions created later get it too.
    if (m_session != nullptr)
        m_session->m_timeoutSec = m_sessionTimeoutSec;
}

void CRTSP::GetMuxerParams(SMuxerParams& out)
{
    out.sourceKind = m_settingsWord;
    out.settings = m_settings;
}

CResult CRTSP::GetUrl(char* dst, uint32_t dstSize)
{
    const char* url = m_session != nullptr ? m_session->GetUrl() : nullptr;
    // The URL must fit with its terminator: a 10-character URL needs dstSize of at least 11.
    if (url == nullptr || dst == nullptr || strlen(url) >= dstSize)
        return NotSupported();
    memcpy(dst, url, strlen(url) + 1);
    return CResult();
}

CResult CRTSP::SetUrl(const char* url, uint32_t length)
{
    // SetUrl on a container that has no role yet makes it a client, and the settings, timeout and
    // content info given earlier are replayed into the new session.
    if (m_kind == RTSP_KIND_NONE && m_session == nullptr)
    {
        m_session = TrackedConstruct<CRTSPSession>(TAVO_HERE, static_cast<int32_t>(RTSP_KIND_CLIENT));
        if (m_session == nullptr)
            return NotSupported();
        m_kind = RTSP_KIND_CLIENT;
        m_session->m_timeoutSec = m_sessionTimeoutSec;
        if (m_settingsSet)
            m_session->SetSettings(m_settings);
        if (m_contentInfo != nullptr)
            m_session->AttachContentInfo(m_contentInfo);
    }
    if (m_session != nullptr)
        m_session->SetUrl(url, length);
    return CResult();
}

void CRTSP::GetStreamNames(SStreamNames& out)
{
    out.direction = STREAM_DIRECTION_NONE;
    out.appName[0] = '\0';
    out.streamName[0] = '\0';
    const char* url = m_session != nullptr ? m_session->GetUrl() : nullptr;
    if (url == nullptr)
        return;
    CUrlApi parsed(url);
    // A name that does not fit is left empty rather than cut short.
    if (parsed.AppStr != nullptr && strlen(parsed.AppStr) < sizeof(out.appName))
        strcpy(out.appName, parsed.AppStr);
    if (parsed.InstanceStr != nullptr && strlen(parsed.InstanceStr) < sizeof(out.streamName))
        strcpy(out.streamName, parsed.InstanceStr);
    // Client connections keep direction NONE.
    if (m_kind == RTSP_KIND_ANNOUNCING)
        out.direction = STREAM_DIRECTION_PUBLISH;
    else if (m_kind == RTSP_KIND_PLAYING)
        out.direction = STREAM_DIRECTION_PLAY;
}

uint32_t CRTSP::ReceiverOpenCode(int32_t code) const
{
    // Code 1 is passed through unchanged. Code 0 is given only once the receiver has a decoder
    // configuration and both content info and settings are present.
    if (code == 1)
        return 1;
    if (m_receiver->HasDecoderConfig() && m_contentInfo != nullptr && m_settingsSet)
        return 0;
    // The receiver handles one packet per call: while it holds more, the
    // caller calls again, or the stream would fall behind before it opens.
    return code == 3 ? 3 : 2;
}

CResult CRTSP::open(CBuffer& bytes)
{
    // Everything given is taken: pending text stays in the session, RTP in
    // the receiver.
    const CBuffer input = bytes;
    // The caller's buffer is consumed in full; the copy in input still refers to the same bytes.
    bytes.Consume(bytes.m_size);
    if (m_receiver != nullptr)
    {
        CResult result = m_receiver->Input(input);
        result.m_code = static_cast<int32_t>(ReceiverOpenCode(result.m_code));
        return result;
    }
    if (m_session == nullptr)
    {
        // At least 9 bytes are needed, the method name plus one more. Anything else, including a
        // short first read, makes a playing session, and the role is never changed afterwards.
        const bool announce = input.m_cursor != nullptr && input.m_size >= 9 &&
                              memcmp(input.m_cursor, "ANNOUNCE", 8) == 0;
        m_session = TrackedConstruct<CRTSPSession>(
            TAVO_HERE, static_cast<int32_t>(announce ? RTSP_KIND_ANNOUNCING : RTSP_KIND_PLAYING));
        if (m_session == nullptr)
            return NotSupported();
        m_session->m_timeoutSec = m_sessionTimeoutSec;
    }
    m_kind = m_session->m_kind;

    CResult result = SplitMessages(*m_session, input);
    // A publisher's description arrives inside ANNOUNCE, so the container takes the session's
    // content info once SplitMessages has parsed it.
    if (m_kind == RTSP_KIND_ANNOUNCING && m_contentInfo == nullptr)
        m_contentInfo = m_session->TakeContentInfo();
    if (result.Code() != EResult::kOk)
        return result;

    if (m_kind == RTSP_KIND_CLIENT || m_kind == RTSP_KIND_PLAYING)
    {
        // The sender is created once, after the first successful exchange, with the tracks,
        // settings and allocators already known.
        if (m_sender == nullptr)
        {
            m_sender = TrackedConstruct<CRTP>(TAVO_HERE, 4u);
            if (m_sender == nullptr)
            {
                result.m_buffer.Release();
                return NotSupported();
            }
            if (m_contentInfo != nullptr)
                m_sender->SetupTracks(m_contentInfo);
            if (m_settingsSet)
            {
                WriteRtpStart();
                m_sender->SetSettings(m_senderSettings);
            }
            m_sender->SetAllocators(m_allocator1, m_allocator2);
        }
        return result;
    }

    // A publisher answered the reverse PLAY: from now on its bytes are RTP.
    m_receiver = TrackedConstruct<CRTPSource>(TAVO_HERE, m_contentInfo, FindFirstVideoStream(m_contentInfo),
                                              FindFirstAudioStream(m_contentInfo), FindFirstAudioRate(m_contentInfo),
                                              HasVideoDecoderConfig(m_contentInfo));
    if (m_receiver == nullptr)
    {
        result.m_buffer.Release();
        return NotSupported();
    }
    // The receiver gets only the second allocator.
    m_receiver->SetAllocator(m_allocator2);
    if (result.m_buffer.m_data == nullptr)
    {
        result.InitCode(EResult::kNothing);
        return result;
    }
    // Bytes that followed the last RTSP message in the same read are already RTP and go straight
    // to the receiver.
    CBuffer rest = result.m_buffer;
    CResult received = m_receiver->Input(rest);
    rest.Release();
    received.m_code = static_cast<int32_t>(ReceiverOpenCode(received.m_code));
    return received;
}

bool CRTSP::HasPartialRequestHead() const
{
    if (m_session == nullptr || m_receiver != nullptr)
        return false;
    const CBuffer& pending = m_session->m_input;
    // An empty buffer, or one that starts an interleaved '$' frame, is not a partial request head.
    if (pending.m_cursor == nullptr || pending.m_size == 0 || pending.m_cursor[0] == '$')
        return false;
    // True while no blank line has ended the request headers.
    return memmem(pending.m_cursor, pending.m_size, "\r\n\r\n", 4) == nullptr;
}

CResult CRTSP::StartPush(const SStreamNames&)
{
    // A push needs both a session (from SetUrl) and the stream's description for ANNOUNCE.
    if (m_session == nullptr || m_contentInfo == nullptr)
        return NotSupported();
    return SendAnnounce(*m_session);
}

CResult CRTSP::SetContentInfo(CStreamInfo* info)
{
    IMediaContentInfo* contentInfo = dynamic_cast<IMediaContentInfo*>(info);
    if (m_contentInfo == nullptr && contentInfo != nullptr)
    {
        contentInfo->AddRef();
        m_contentInfo = contentInfo;
    }
    // This runs on every call; the session ignores it once it already has content info.
    if (m_session != nullptr && m_contentInfo != nullptr)
        m_session->AttachContentInfo(m_contentInfo);
    return CResult();
}

void CRTSP::SetAllocators(CBasicAllocator* allocator1, CBasicAllocator* allocator2)
{
    // References are taken before the old ones are released, as in RtpHoldAllocators.
    if (allocator1 != nullptr)
        allocator1->AddRef();
    if (allocator2 != nullptr)
        allocator2->AddRef();
    if (m_allocator1 != nullptr)
        m_allocator1->Release();
    if (m_allocator2 != nullptr)
        m_allocator2->Release();
    m_allocator1 = allocator1;
    m_allocator2 = allocator2;
    if (m_sender != nullptr)
        m_sender->SetAllocators(allocator1, allocator2);
    if (m_receiver != nullptr)
        m_receiver->SetAllocator(allocator2);
}

CResult CRTSP::readDemux(CBuffer input)
{
    // While sending, incoming bytes are still parsed as session messages; a publisher's bytes are
    // RTP for the receiver.
    if (m_sender != nullptr)
        return SplitMessages(*m_session, input);
    if (m_receiver != nullptr)
        return m_receiver->Input(input);
    return NotSupported();
}

void CRTSP::Interleave(CResult& packet)
{
    CBuffer& bytes = packet.m_buffer;
    // The first 4 bytes are the header room that the writers zeroed; buffers shorter than that are
    // left as they are.
    if (bytes.m_cursor != nullptr && bytes.m_size >= 4)
    {
        // Track index m_extra 0 to 3 maps to channels 0, 2, 1 and 3, so index 1 goes on channel 2;
        // any larger index uses channel 4.
        static const uint8_t kChannels[4] = {0, 2, 1, 3};
        bytes.m_cursor[0] = '$';
        bytes.m_cursor[1] = packet.m_extra < 4 ? kChannels[packet.m_extra] : 4;
        // The frame length excludes the 4-byte prefix: a 1400-byte buffer gets length 1396.
        PutBe16(bytes.m_cursor + 2, bytes.m_size - 4);
    }
}

CResult CRTSP::write(SMediaChunk& chunk)
{
    if (m_sender == nullptr)
    {
        chunk.m_buffer.Release();
        return NotSupported();
    }
    CResult result = m_sender->write(chunk);
    Interleave(result);
    return result;
}

bool CRTSP::InputEnded()
{
    if (m_receiver == nullptr)
        return false;
    // Only a receiver is told that input ended; true means the end was passed on.
    m_receiver->EndOfInput();
    return true;
}

// For a pushing client this returns the sender's BYE packet, framed for the connection. Otherwise
// reason 2, or a DESCRIBE still pending, gets a 404 answer. Every other case returns an empty
// result.
CResult CRTSP::Notify(int32_t reason)
{
    // A push ends with a BYE: the receiver hands out the picture it holds
    // for later slices of its time stamp.
    if (m_kind == RTSP_KIND_CLIENT && m_sender != nullptr)
    {
        CResult bye = m_sender->ReportError(RTP_NOTIFY_VIDEO_BYE);
        Interleave(bye);
        return bye;
    }
    if (m_session == nullptr)
        return CResult();
    // A stream that does not exist is not found, whether or not PLAY came;
    // a DESCRIBE still waiting for its description is refused the same way.
    // Nothing else is owed: every other request had its answer, and a
    // closing connection never accepts one (no 200 after a refusal).
    if (reason == 2 || m_session->m_describePending)
        return SendStatus(*m_session, 404);
    return CResult();
}

namespace {

using S = EStreamObject;

// A server connection publishes or plays; a client connection pushes a
// stream out.
// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKinds[] = {
    {CONTAINER_RTSP_SERVER,    "RTSP server",    S::kSourceOrSink, false, false, false,  false, true,     true,       false},
    {CONTAINER_RTSP_CLIENT,    "RTSP client",    S::kSink,        false, false, false,  true,  false,    false,      false},
};
// clang-format on

}  // namespace

void RtspLibraryInit()
{
    // Both ids share one creator, which makes a CRTSP with the given id.
    SetMediaContainerCreator(CONTAINER_RTSP_SERVER, CreateRtspContainer);
    SetMediaContainerCreator(CONTAINER_RTSP_CLIENT, CreateRtspContainer);
    for (const SContainerKind& kind : kKinds)
        RegisterContainerKind(kind);
}

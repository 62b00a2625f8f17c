#pragma once
// CRTSP: the media container of one RTSP connection (12 server, 13 client).
// Splits the TCP byte stream into RTSP messages and interleaved frames,
// answers the methods of players (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN),
// takes streams announced by publishers (ANNOUNCE, answered with 200 and a
// reverse PLAY, then RTP interleaved to the receiver) and, as client, pushes
// a stream to another server the same way.
//
// Result codes: 0 open / done, 1 failure (the connection ends), 2 more input
// needed, 3 call again without input, 4 send the data to the peer, 5 the data
// is an SContainerEvent for the server (RTP-over-UDP sink start or stop).
// Messages are handled one per call: after an answer (4) or an event (5)
// the caller calls again without input while it wants pipelined requests
// handled before the next read.
//
// Driven by one stream object at a time; takes no lock.

#include "Engine/EngineBaseClasses/CResult.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/RTSP/DigestAuth.h"
#include "Library/RTSP/Sdp.h"

#include <cstdint>

class CRTP;
class CRTPSource;

// Connection kinds.
enum : int32_t
{
    RTSP_KIND_NONE = 0,
    RTSP_KIND_CLIENT = 1,
    RTSP_KIND_ANNOUNCING = 2,
    RTSP_KIND_PLAYING = 4,
};

// Framing states of a session.
enum : int32_t
{
    RTSP_STATE_NEGOTIATING = 0,
    RTSP_STATE_ANSWERED = 3,
    RTSP_STATE_STREAMING = 4,
    RTSP_STATE_REVERSE_PLAY_SENT = 5,
};

// What a PLAY over UDP asks of the server: an RTP-over-UDP sink. Owned by
// the container event (kind 7) that carries it.
struct SRtpUdpSinkRequest : public IContainerEventObject
{
    char destination[16];
    int32_t audioPort;
    int32_t videoPort;
    int32_t serverPort;
    char application[256];
    char stream[256];
    int32_t sessionId;
    uint32_t audioSequence;
    uint32_t videoSequence;
    uint32_t rtpTime;
};

// The state of one RTSP connection.
class CRTSPSession
{
public:
    explicit CRTSPSession(int32_t kind);
    ~CRTSPSession();
    CRTSPSession(const CRTSPSession&) = delete;
    CRTSPSession& operator=(const CRTSPSession&) = delete;

    // Keeps a copy of length bytes when no URL is set yet.
    void SetUrl(const char* text, uint32_t length);
    const char* GetUrl() const { return m_url; }
    // The content information with a reference for the caller, or null.
    IMediaContentInfo* TakeContentInfo();
    // Keeps info (one reference) when none is attached yet and writes the
    // session description.
    void AttachContentInfo(IMediaContentInfo* info);
    // False for the client and announcing kinds; else the UDP target and
    // whether the last SETUP chose UDP.
    bool GetUdpTarget(char destination[17], int32_t* videoPort, int32_t* audioPort) const;
    // The first client port of the audio track: the one its own SETUP named,
    // else the video port + 2.
    int32_t AudioClientPort() const { return m_audioClientPort > 0 ? m_audioClientPort : m_clientRtpPort + 2; }
    // The SSRCs the session's RTP carries: the sender takes the session id
    // for video and the id + 1 for audio (see CRTSP::WriteRtpStart and the
    // UDP sink request of PLAY).
    uint32_t VideoSsrc() const { return static_cast<uint32_t>(m_sessionId); }
    uint32_t AudioSsrc() const { return static_cast<uint32_t>(m_sessionId) + 1; }
    void SetSettings(const SMediaContainerSettings& settings) { m_settings = settings; }

    CBuffer m_input;              // pending bytes, NUL-terminated behind m_size
    int32_t m_kind;
    int32_t m_state;
    CBuffer m_sdpText;
    int32_t m_cseq;
    int32_t m_sessionId;
    char* m_url;
    IMediaContentInfo* m_contentInfo;
    SMediaContainerSettings m_settings;
    SSdpReaderState* m_sdpReader;
    SDigestNonce* m_nonce;
    bool m_authorized;
    bool m_challengeFirst;
    bool m_notPlaying;
    bool m_describePending;
    char m_destination[17];
    char m_localAddress[19];
    int32_t m_clientRtpPort;      // first client port of the video track
    int32_t m_audioClientPort;    // set by a track-2 SETUP; 0: video port + 2
    bool m_udpTransport;
    // The stream is a file playback: its RTP goes only interleaved, and a
    // SETUP asking for UDP is refused so that the player falls back to TCP.
    bool m_filePlayback;
    uint32_t m_audioRandom;
    uint32_t m_videoRandom;
    uint32_t m_rtpTimeRandom;
    char* m_dateHeader;
    // The session time-out announced to a player over UDP (";timeout=" of
    // the Session header of its SETUP answers), in seconds; 0: none.
    int32_t m_timeoutSec;
};

// The session time-out, in seconds, to announce for a connection that the
// server closes when a check of its inactivity limit (limitMs, checked once
// a period of that length) finds that no request arrived since the last
// check. A player that sends its keep-alive just before the time-out runs out
// must never be found idle: the time-out stays a margin (a tenth of the
// limit, at least 2 s, for the reading of the request, the timer slots and
// the player's own timing) under the limit, and is at least 1 s. 0 for a
// limit below 1 ms (none known).
int32_t RtspSessionTimeoutSec(int32_t limitMs);

class CRTSP : public CMediaContainer
{
public:
    // Pending bytes at most before the connection is refused.
    static const uint32_t kMaxPending = 1000000;

    explicit CRTSP(uint32_t containerId);
    ~CRTSP() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return m_containerId; }
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    // The settings last given, behind the word 1.
    void GetMuxerParams(SMuxerParams& out) override;
    CResult GetUrl(char* dst, uint32_t dstSize) override;
    // The client's URL: makes a client connection.
    CResult SetUrl(const char* url, uint32_t length) override;
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    // Takes every byte it is given (the caller's buffer is left empty).
    CResult open(CBuffer& input) override;
    // Sends the ANNOUNCE of a client connection.
    CResult StartPush(const SStreamNames& names) override;
    CResult OpenFile(const char*) override { return NotSupported(); }
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return CResult(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 65536; }
    void SetAllocators(CBasicAllocator* allocator1, CBasicAllocator* allocator2) override;
    CResult ReadNextChunk() override { return NotSupported(); }
    CResult readDemux(CBuffer input) override;
    CResult write(SMediaChunk& chunk) override;
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    // The answer owed at close: 404 for a stream that does not exist (reason
    // 2) or for a DESCRIBE still waiting for its description, else nothing.
    CResult Notify(int32_t reason) override;
    CResult OnControlEvent() override { return CResult(); }

    // The container's own names of the operations above.
    CResult SetClientUrl(const char* url, uint32_t length) { return SetUrl(url, length); }
    CResult StartClient() { return StartPush(SStreamNames()); }
    CResult ReportError(int32_t reason) { return Notify(reason); }

    CRTSPSession* GetSession() const { return m_session; }
    // The inactivity limit of the connection: players over UDP are told the
    // session time-out that follows from it (RtspSessionTimeoutSec).
    void SetInactivityLimit(int32_t limitMs) override;
    // Whether the connection's bytes go to a receiver (a publisher's).
    bool Receives() const { return m_receiver != nullptr; }
    // The publisher's connection closed: the receiver lets go of the
    // pictures it holds for later input. True when there is a receiver:
    // readDemux without bytes hands out what it held.
    bool InputEnded();
    // Marks the played stream as a file playback (see m_filePlayback).
    void SetFilePlayback()
    {
        if (m_session != nullptr)
            m_session->m_filePlayback = true;
    }
    // Whether the bytes kept begin with a request (or answer) whose header
    // block has not arrived whole: the server limits how long one may take.
    bool HasPartialRequestHead() const;
    CRTP* GetSender() const { return m_sender; }
    CRTPSource* GetReceiver() const { return m_receiver; }
    int32_t GetKind() const { return m_kind; }

    // Method handling (one complete, NUL-terminated message each).
    static CResult SplitMessages(CRTSPSession& session, const CBuffer& input);
    static CResult HandleMessage(CRTSPSession& session, const char* text, uint32_t length);
    static CResult SendStatus(CRTSPSession& session, int32_t code);
    static CResult HandleOptions(CRTSPSession& session);
    static CResult HandleDescribe(CRTSPSession& session);
    static CResult HandleSetup(CRTSPSession& session, const char* text);
    static CResult HandlePlay(CRTSPSession& session);
    // Writes the interleaved prefix ('$', channel, length) into the 4 bytes
    // of header room of a packet of the sender.
    static void Interleave(CResult& packet);
    static CResult HandleTeardown(CRTSPSession& session);
    static CResult HandleAnnounce(CRTSPSession& session);
    static CResult SendAnnounce(CRTSPSession& session);
    static CResult SendPlay(CRTSPSession& session);
    // The request URL without "/track1" or "/track2" (tracked heap text), or
    // null.
    static char* ExtractUrl(const char* text);

private:
    void WriteRtpStart();
    uint32_t ReceiverOpenCode(int32_t code) const;

    int32_t m_kind;
    IMediaContentInfo* m_contentInfo;
    CBasicAllocator* m_allocator2;
    CBasicAllocator* m_allocator1;
    CRTP* m_sender;
    CRTPSource* m_receiver;
    CRTSPSession* m_session;
    uint32_t m_settingsWord;
    SMediaContainerSettings m_settings;
    SMediaContainerSettings m_senderSettings;
    bool m_settingsSet;
    uint32_t m_containerId;
    int32_t m_sessionTimeoutSec;
};

// Installs the RTSP containers (12 and 13) in the container factory. Called
// once at start-up, next to the RTP library's initialisation.
void RtspLibraryInit();

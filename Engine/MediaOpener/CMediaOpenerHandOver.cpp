// The media opener's hand-over: the stream I/O object of the connection,
// its published-stream record, and the registration under the names
// (replacing or refusing an earlier publisher).
#include <cstdio>
#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/Http/CHlsFile.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CSinkHttp.h"
#include "Engine/StreamIO/CSinkRt.h"
#include "Engine/StreamIO/CSinkUdp.h"
#include "Engine/StreamIO/CSourceRt.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"

using namespace opener;

// Creates the stream I/O object that the container kind's table entry names. Only the
// source-or-sink kind looks at direction. The object is stored by direction whatever its kind, so
// a sink made for the input direction lands in m_input. On success the opener holds a second
// reference. On failure the object is released and false is returned, and the opener still counts
// m_file as its own. An unknown kind also returns false, with nothing created.
bool CMediaOpener::CreateStreamIO(int32_t direction)
{
    CStreamIO* io = nullptr;
    bool opened = false;
    const SContainerKind& kind = ContainerKindOf(m_containerId);
    switch (kind.streamObject) {
    case EStreamObject::kSourceOrSink:
        if (direction == STREAM_IO_INPUT) {
            CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
            io = source;
            opened = source != nullptr && source->Open(m_listing, m_file, m_container, m_containerId);
        } else {
            CSinkRt* sink = TrackedConstruct<CSinkRt>(TAVO_HERE, m_server);
            io = sink;
            opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        }
        break;
    case EStreamObject::kSource: {
        CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
        io = source;
        opened = source != nullptr && source->Open(m_listing, m_file, m_container, m_containerId);
        break;
    }
    case EStreamObject::kSink: {
        CSinkRt* sink = TrackedConstruct<CSinkRt>(TAVO_HERE, m_server);
        io = sink;
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        break;
    }
    case EStreamObject::kUdpSink: {
        CSinkUdp* sink = TrackedConstruct<CSinkUdp>(TAVO_HERE, m_server);
        io = sink;
        // An RTP sink's port pair goes with its sink, which binds it and
        // gives it back at its close.
        const int32_t port = m_kind == OPENER_KIND_RTP_SINK ? m_udpPortPair : 0;
        // A player's audio goes to the ports its own SETUP named.
        const int32_t audioPort = m_kind == OPENER_KIND_RTP_SINK ? m_rtpAudioPort : 0;
        // Only an RTP sink passes a port pair and an audio port; every other opener passes zeros.
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId, port, audioPort);
        // Once the sink has taken the pair, clearing m_udpPortPair keeps RegisterStream from
        // releasing it to the server a second time.
        if (opened && port > 0)
            m_udpPortPair = 0;
        break;
    }
    case EStreamObject::kHttpSink: {
        CSinkHttp* sink = TrackedConstruct<CSinkHttp>(TAVO_HERE, m_server);
        io = sink;
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        // The sink is woken by the requests that arrive from now on.
        if (opened && m_hlsFile != nullptr)
            m_hlsFile->SetOwner(sink);
        break;
    }
    default:
        break;
    }
    // Reached by the default case, or by a failed construction.
    if (io == nullptr)
        return false;
    if (!opened) {
        // This reference is the object's only one, so releasing it drops the object that failed to
        // open.
        io->Release();
        return false;
    }
    // The new object's first reference is its running one; the opener
    // holds one more until the object is started or dropped.
    io->AddRef();
    io->SetSecureConnection(m_secure);
    // An RTSP connection carries RTP interleaved; an RTP sink sends it over UDP.
    if (ContainerProtocolOf(m_containerId) == EContainerProtocol::kRtsp &&
        kind.streamObject == EStreamObject::kSourceOrSink)
        io->SetTransport(PROTOCOL_RTSP_INTERLEAVED);
    else if (kind.streamObject == EStreamObject::kUdpSink)
        io->SetTransport(PROTOCOL_RTSP_OVER_UDP);
    // Cleared only after a successful open: from here on the opener no longer treats m_file as its
    // own.
    m_ownsFile = false;
    if (direction == STREAM_IO_INPUT)
        m_input = io;
    else
        m_output = io;
    return true;
}

// Playback of a file runs without a published stream. A sink is built over the file's source and
// an optional transcoding stream, and a private media stream joins them. The opener then drops its
// own references to the input and to the transcoding stream, and registers the sink.
void CMediaOpener::HandOverFile()
{
    bool ok = true;
    if (!CreateStreamIO(STREAM_IO_OUTPUT)) {
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        ok = false;
    } else {
        m_output->SetFlowControlled(true);
        // A file push gets no prebuffer on its sink.
        if (m_filePush)
            m_output->SetNoPrebuffer(true);
        // The start position the player or the host asked for.
        m_output->SetSinkOption(reinterpret_cast<void*>(static_cast<uintptr_t>(m_commandValue)));
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        if (m_stream != nullptr)
            m_stream->AddRef();
        if (m_stream == nullptr ||
            !m_stream->SetSource(m_input, m_transcodingStream, m_output, m_application, m_streamName, 1,
                                 m_filePush ? 1 : 0)) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else {
            m_output->SetLeftover(m_leftover);
            // The leftover bytes now belong to the sink; resetting the opener's buffer keeps them
            // from being handed over twice.
            m_leftover = CBuffer();
        }
    }
    // On any failure the opener closes itself, and nothing from this call is registered.
    if (!ok) {
        Close();
        return;
    }
    // The playback runs on its own from here; its sink starts it.
    m_input->Release();
    m_input = nullptr;
    if (m_transcodingStream != nullptr) {
        m_transcodingStream->Release();
        m_transcodingStream = nullptr;
    }
    RegisterStream();
}

// A play whose input is a file takes the file path. A publish builds an input and a media stream
// with no output. A play of a live stream attaches a new sink to the stream published under the
// names. Any other direction is refused.
void CMediaOpener::HandOver()
{
    if (m_direction == STREAM_DIRECTION_PLAY && m_input != nullptr && m_input->IsFilePlayback()) {
        HandOverFile();
        return;
    }
    bool ok = true;
    if (m_direction == STREAM_DIRECTION_PUBLISH) {
        // A publisher needs both names, since the stream is registered under them.
        if (m_application == nullptr || m_streamName == nullptr) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoNames);
            ok = false;
        } else if (!CreateStreamIO(STREAM_IO_INPUT)) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else {
            m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
            if (m_stream != nullptr)
                m_stream->AddRef();
            if (m_stream == nullptr ||
                !m_stream->SetSource(m_input, nullptr, nullptr, m_application, m_streamName, 0, 0)) {
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                ok = false;
            } else {
                m_input->SetLeftover(m_leftover);
                m_leftover = CBuffer();
            }
        }
    } else if (m_direction == STREAM_DIRECTION_PLAY) {
        // The stream comes back with a reference, or as null when nothing is published under the
        // names.
        CMediaStream* stream = FindPublishedStream();
        if (stream == nullptr) {
            SetCloseReason(OPENER_REASON_NO_STREAM);
            m_openStatus = 2;
            ok = false;
        } else if (!CreateStreamIO(STREAM_IO_OUTPUT)) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else if (!m_output->AttachToStream(stream, STREAM_IO_OUTPUT)) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNotAttached);
            ok = false;
        } else {
            m_output->SetLeftover(m_leftover);
            m_leftover = CBuffer();
        }
        // The reference from FindPublishedStream is dropped on every path, including the failures
        // above.
        if (stream != nullptr)
            stream->Release();
    } else {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoSink);
        ok = false;
    }
    if (!ok) {
        Close();
        return;
    }
    RegisterStream();
}

// Registers the handed-over object under the opener's record and names, and starts it. The output
// is preferred, and the input is used when there is no output. The record is filled only on the
// first pass; a retry after replacing a publisher goes straight to registration.
void CMediaOpener::RegisterStream()
{
    CStreamIO* io = m_output != nullptr ? m_output : m_input;
    if (io == nullptr) {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoSink);
        Close();
        return;
    }
    if (m_phase == OPENER_PHASE_REGISTER_RETRY) {
        // m_retries is raised before each retry is armed. If kRegisterRetries were 2, the retries
        // at counts 1 and 2 would run, and the retry at count 3 would close the opener.
        if (m_retries > kRegisterRetries) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kTooManyRetries);
            Close();
            return;
        }
    } else {
        SServerStreamInfo* r = m_listing;
        // The record is filled under its own lock. m_authorization is read only under m_lock.
        r->Lock();
        r->vfd = m_vfd;
        r->rfd = m_rfd;
        r->peerAddress = SharedBufferAddRef(m_peerHost);
        r->peerPort = m_port;
        r->application = SharedBufferAddRef(m_application);
        r->streamName = SharedBufferAddRef(m_streamName);
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        r->typeLabel = SharedBufferAddRef(m_authorization);
        PalMutexUnlock(m_lock);
        r->kind = m_direction;
        r->id = m_recordId;
        r->streamIO = io;
        // Only a play on a connection with a key gets the key fields.
        if (m_connection != nullptr && m_connection->key != nullptr && m_direction == STREAM_DIRECTION_PLAY) {
            // A sink of the HTTP front end stays indexed by its stream key:
            // later requests of every client reach it.
            r->key = SharedBufferAddRef(m_connection->key);
            r->keyHash = m_connection->keyHash;
            r->keyOwner = io;
        }
        r->Unlock();
        io->SetOpenTime(m_creationTime);
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        // The reference taken under the lock is dropped once SetAuthData has returned.
        char* auth = SharedBufferAddRef(m_authorization);
        PalMutexUnlock(m_lock);
        io->SetAuthData(auth);
        SharedBufferRelease(auth);
    }
    // A local device was registered under its names by the server before it
    // opened: it takes its own record's place without a name check.
    const bool publisher = m_direction == STREAM_DIRECTION_PUBLISH && m_kind != OPENER_KIND_DEVICE;
    CSettings* settings = m_server->GetStreamSettings(m_streamName);
    // With no stream settings, a new publisher replaces an earlier one by default.
    const bool replace = settings == nullptr || settings->replacePublishers != 0;
    SServerStreamInfo* existing = nullptr;
    // A play or a device registers without names, so only a publisher can clash with another. On a
    // clash, existing may return the earlier record with a reference.
    int registered = m_server->RegisterPublishedStream(m_connection, m_listing, publisher ? m_application : nullptr,
                                                       publisher ? m_streamName : nullptr, replace, &existing);
    if (registered == 1) {
        // From here the object itself owns its run, and the opener keeps no pointers to it.
        io->SetReportClose(true);
        m_input = m_output = nullptr;
        if (m_stream != nullptr) {
            m_stream->Release();
            m_stream = nullptr;
        }
        // The start is scheduled before the opener's extra reference is released at the end of
        // this block.
        io->Schedule(STREAM_IO_EVENT_START, nullptr);
        // An RTP sink lives only as long as its RTSP session: once started,
        // the sink is published to the session's end under the lock (so a
        // close it schedules comes after the start), and a session that
        // ended meanwhile closes it here.
        if (m_kind == OPENER_KIND_RTP_SINK) {
            // This added reference belongs to m_handedSink.
            io->AddRef();
            PalMutexLock(m_lock, PAL_WAIT_FOREVER);
            m_handedSink = io;
            const bool sessionEnded = m_sessionEnded;
            PalMutexUnlock(m_lock);
            if (sessionEnded)
                io->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        }
        io->Release();
        if (m_kind == OPENER_KIND_DEVICE)
            LogPrint(g_accessLog, "Accepted %s fd:%lld rfd:%lld %s/%s", "v4l2 source", (long long)m_vfd,
                     (long long)m_rfd, Text(m_application), Text(m_streamName));
        else {
            // A virtual HTTP connection's port mark is logged as the scheme.
            char portText[16];
            // These two port values are marks for a virtual HTTP connection, not real ports.
            if (m_port == kHttpPortPlain || m_port == kHttpPortTls)
                snprintf(portText, sizeof(portText), "%s", m_port == kHttpPortTls ? "https" : "http");
            else
                snprintf(portText, sizeof(portText), "%d", (int)m_port);
            LogPrint(g_accessLog, "Accepted %s fd:%lld rfd:%lld %s:%s %s", publisher ? "source" : "sink",
                     (long long)m_vfd, (long long)m_rfd, m_peerHost != nullptr ? m_peerHost : "n/a", portText,
                     m_url != nullptr && m_url[0] != 0 ? m_url : "\\");
        }
        // The opener has finished its work, so its inactivity timer stops. A port pair is still
        // held here only if no sink took it.
        m_server->CancelTimer(m_inactivityTimer);
        if (m_udpPortPair > 0) {
            m_server->ReleaseUdpPortPair(m_udpPortPair);
            m_udpPortPair = 0;
        }
        m_phase = OPENER_PHASE_HANDED_OVER;
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    // Failing to register a play or a device is final; it is never retried.
    if (!publisher) {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kRegisterFailed);
        Close();
        return;
    }
    // Without replacement, the earlier publisher keeps the names, and the new one closes as
    // already published.
    if (!replace) {
        if (existing != nullptr)
            existing->Release();
        LogPrint(g_accessLog, "Stream fd:%lld rfd:%lld %s/%s is already published", (long long)m_vfd,
                 (long long)m_rfd, Text(m_application), Text(m_streamName));
        SetCloseReason(OPENER_REASON_ALREADY_PUBLISHED);
        Close();
        return;
    }
    LogPrint(g_accessLog,
             "Published stream fd:%lld rfd:%lld %s/%s replaces another stream with the same app and stream names",
             (long long)m_vfd, (long long)m_rfd, Text(m_application), Text(m_streamName));
    // References to the old record's objects are taken under its lock and used after it is
    // unlocked. The old stream I/O object is closed if there is one; otherwise its opener is
    // closed. The old stream's sinks are disconnected so the names can be freed.
    if (existing != nullptr) {
        existing->Lock();
        CStreamIO* oldIO = existing->streamIO;
        if (oldIO != nullptr)
            oldIO->AddRef();
        CMediaOpener* oldOpener = existing->opener;
        if (oldOpener != nullptr)
            oldOpener->AddRef();
        CMediaStream* oldStream = existing->stream;
        if (oldStream != nullptr)
            oldStream->AddRef();
        existing->Unlock();
        if (oldIO != nullptr) {
            oldIO->SetCloseReason(STREAM_IO_REASON_REPLACED);
            oldIO->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            oldIO->Release();
        } else if (oldOpener != nullptr) {
            oldOpener->SetCloseReason(OPENER_REASON_REPLACED);
            oldOpener->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        }
        if (oldOpener != nullptr)
            oldOpener->Release();
        if (oldStream != nullptr) {
            oldStream->DisconnectSinks();
            oldStream->Release();
        }
        existing->Release();
    }
    // The retry phase makes the next RegisterStream skip filling the record again.
    m_phase = OPENER_PHASE_REGISTER_RETRY;
    m_retries++;
    // Each arming carries a new generation, so a timer armed earlier carries an older value than
    // the current one.
    m_retryGeneration++;
    SEventData data = {};
    data.m_words[0] = kTimerRetry;
    data.m_words[1] = m_retryGeneration;
    m_server->AddTimer(GetMonotonicTimeMs() + kRegisterRetryMs, m_retryTimer, &data);
}

// The published-stream record of the opener's names, with a reference, or
// null when no stream of these names has one.
CMediaStream* CMediaOpener::FindPublishedStream()
{
    return m_server->FindPublishedStream(m_application, m_streamName);
}

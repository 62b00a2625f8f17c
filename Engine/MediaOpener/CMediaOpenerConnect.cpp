// The media opener's outgoing side: pushes of published streams and files
// to remote servers, RTP sinks over UDP for RTSP players and local devices.
// A target is resolved without blocking, connected without blocking, gets
// its TLS client handshake when its URL is secure, and is tried again within
// a time budget per try until the tries run out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodOpener.h"
#include "Engine/Vod/CVodStreamIO.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTSP/CRTSP.h"
#include "Library/MediaContainer/ContainerKinds.h"

using namespace opener;

namespace {

// Pacing of a file played to an MJPEG viewer: delivery waits for the wall
// clock as soon as it is 80 ms (two pictures at 25 per second) ahead.
const int64_t kMjpegBurstLowMs = 0;
const int64_t kMjpegBurstHighMs = 80;

// Returns null both for a null text and when allocation fails. Callers that pass a non-null text
// treat null as no memory.
char* CopyText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = strlen(text) + 1;
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

// Takes the pointer by reference and nulls it, so freeing twice, or freeing a never-set field,
// does nothing.
void FreeText(char*& text)
{
    if (text != nullptr)
        TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}

// The published stream's description, with a reference, or null.
CStreamInfo* PublishedStreamInfo(IOpenerServer* server, const char* application, const char* stream)
{
    CMediaStream* published = server->FindPublishedStream(application, stream);
    if (published == nullptr)
        return nullptr;
    CStreamInfo* info = published->GetStreamInfoLocked();
    // The lookup's reference to the stream is dropped at once; only the description's own
    // reference is handed on.
    published->Release();
    return info;
}

}  // namespace

uint32_t CMediaOpener::GetContainerIdForProtocol(int32_t protocol)
{
    // Only RTSPS and RTSPT select the RTSP client. Any protocol not listed, the file protocol
    // included, gives CONTAINER_UNKNOWN, which the open calls refuse.
    switch (protocol) {
    case URL_PROTOCOL_RTMP:
    case URL_PROTOCOL_RTMPS:
        return CONTAINER_RTMP_CLIENT;
    case URL_PROTOCOL_RTP:
        return CONTAINER_RTP_SINK;
    case URL_PROTOCOL_RTSPS:
    case URL_PROTOCOL_RTSPT:
        return CONTAINER_RTSP_CLIENT;
    default:
        return CONTAINER_UNKNOWN;
    }
}

int32_t CMediaOpener::GetDefaultPortForProtocol(int32_t protocol)
{
    return UrlDefaultPort(protocol);
}

void CMediaOpener::SetVodFileName(const char* name)
{
    // The previous copy is freed first, so a null name just clears it.
    FreeText(m_vodFileName);
    m_vodFileName = CopyText(name);
}

void CMediaOpener::SetVodStartTime(uint32_t value)
{
    // The start time is kept as the command value. StartConnectedPush later sends it in the
    // reserved field of the push names.
    m_commandValue = value;
    m_commandValueSet = true;
}

void CMediaOpener::SetVodTracks(int32_t video, int32_t audio)
{
    m_vodVideoTrack = video;
    m_vodAudioTrack = audio;
}

bool CMediaOpener::SetVodTranscoding(const int32_t* record, int32_t value)
{
    // Values below -1 are refused. After any accepted call the value differs from -2, which
    // OpenFileForPlay reads as a wish to transcode. The record must hold as many bytes as the
    // member it is copied into.
    if (record == nullptr || value < -1)
        return false;
    memcpy(m_vodTranscoding, record, sizeof(m_vodTranscoding));
    m_vodTranscodingValue = value;
    return true;
}

// ---------------------------------------------------------------- preparing

// Protocol, container id, the whole and the base URL and the remote names.
bool CMediaOpener::PrepareTarget(const char* url)
{
    CUrlApi parsed(url);
    if (parsed.ParseResult != URL_PARSE_OK) {
        LogPrint(g_errorLog, "Push to %s refused: %s", url,
                 parsed.PortRefused() ? "its port is not a number up to 65535" : "invalid url");
        return false;
    }
    m_protocol = parsed.Protocol;
    // Mode 2 is the mode MakeOutgoingFile later passes when it creates the plain CFile.
    if (m_protocol == URL_PROTOCOL_FILE)
        m_plainFileMode = 2;
    m_containerId = GetContainerIdForProtocol(m_protocol);
    // Earlier copies are freed first, so preparing again, as OpenRtpSink and OpenFilePush can,
    // does not leak.
    FreeText(m_targetUrl);
    FreeText(m_baseUrl);
    m_targetUrl = CopyText(url);
    m_baseUrl = CopyText(url);
    if (m_targetUrl == nullptr || m_baseUrl == nullptr)
        return false;
    // The RTSP client keeps the whole URL.
    if (m_containerId != CONTAINER_RTSP_CLIENT)
        OpenerCutBaseUrl(m_baseUrl);
    FreeText(m_remoteApplication);
    FreeText(m_remoteStream);
    // A URL without application or instance part gets "none" for that remote name.
    m_remoteApplication = CopyText(parsed.AppStr != nullptr ? parsed.AppStr : "none");
    m_remoteStream = CopyText(parsed.InstanceStr != nullptr ? parsed.InstanceStr : "none");
    return m_remoteApplication != nullptr && m_remoteStream != nullptr;
}

// UDP for "rtp", TLS in the client role for a secure URL, else a plain socket
// file; none is attached before the connection exists.
bool CMediaOpener::MakeOutgoingFile()
{
    CFile* file = nullptr;
    // The RTP check comes first, so an rtp target always gets a UDP file even when m_secure was
    // set by the caller.
    if (m_protocol == URL_PROTOCOL_RTP) {
        file = FileIoCreate<CUdpFile>();
    } else if (IOpenerServer::IsSecureUrl(m_targetUrl)) {
        // m_secure is set here so that OnConnectWritable runs the TLS handshake before the
        // connection counts as made.
        file = FileIoCreate<CSslFile>(1);
        m_secure = true;
    } else {
        file = FileIoCreate<CFile>(m_plainFileMode);
    }
    if (file == nullptr)
        return false;
    m_file = file;
    return true;
}

// What every output the server opens shares: the connection record (a
// reference), the close report, the direction and the descriptor.
void CMediaOpener::TakeOutgoingConnection(SServerStreamInfo* connection, int64_t vfd)
{
    // The opener keeps its own reference to the record. StartConnectedPush releases it when it
    // swaps in the registered record.
    connection->AddRef();
    m_connection = connection;
    m_reportClose = true;
    m_direction = STREAM_IO_OUTPUT;
    m_vfd = vfd;
    m_urlQueried = true;
}

bool CMediaOpener::OpenPush(SServerStreamInfo* connection, SServerStreamInfo* source, const char* url, int64_t vfd)
{
    // The kind is set before the arguments are checked, so even a refused open is of this kind.
    m_kind = OPENER_KIND_PUSH;
    if (connection == nullptr || source == nullptr || url == nullptr)
        return false;
    TakeOutgoingConnection(connection, vfd);
    if (!PrepareTarget(url))
        return false;
    // Both names are taken under the source's lock, so they belong to one consistent naming of the
    // source.
    source->Lock();
    m_application = SharedBufferAddRef(source->application);
    m_streamName = SharedBufferAddRef(source->streamName);
    source->Unlock();
    if (m_containerId == CONTAINER_UNKNOWN || m_application == nullptr || m_streamName == nullptr)
        return false;
    if (!MakeOutgoingFile() || !CreateContainer(m_containerId))
        return false;
    // The listing record is made last; failing to get it or its mutex fails the open.
    m_listing = m_server->AllocServerStreamInfo();
    return m_listing != nullptr && m_listing->CreateMutex();
}

bool CMediaOpener::OpenRtpSink(SServerStreamInfo* connection, const SRtpUdpSinkRequest* request, int64_t vfd,
                               bool secure)
{
    m_kind = OPENER_KIND_RTP_SINK;
    if (connection == nullptr || request == nullptr)
        return false;
    TakeOutgoingConnection(connection, vfd);
    m_secure = secure;
    m_containerId = CONTAINER_RTP_SINK;
    m_recordId = request->sessionId;
    // Four transport words follow from the request: the audio and video sequence numbers, the RTP
    // time and the session id.
    m_rtpTransport[0] = request->audioSequence;
    m_rtpTransport[1] = request->videoSequence;
    m_rtpTransport[2] = request->rtpTime;
    m_rtpTransport[3] = static_cast<uint32_t>(request->sessionId);
    m_rtpAudioPort = request->audioPort;
    char url[64];
    snprintf(url, sizeof(url), "rtp://%s:%d", request->destination, (int)request->videoPort);
    if (!PrepareTarget(url) || m_protocol != URL_PROTOCOL_RTP)
        return false;
    // The remote names that PrepareTarget took from the URL are replaced by "none".
    FreeText(m_remoteApplication);
    FreeText(m_remoteStream);
    m_remoteApplication = CopyText("none");
    m_remoteStream = CopyText("none");
    // Empty request names become "none", so the opener always has names to log and register.
    m_application = SharedStringDup(request->application[0] != 0 ? request->application : "none", TAVO_HERE);
    m_streamName = SharedStringDup(request->stream[0] != 0 ? request->stream : "none", TAVO_HERE);
    if (m_application == nullptr || m_streamName == nullptr || m_remoteApplication == nullptr ||
        m_remoteStream == nullptr)
        return false;
    if (!MakeOutgoingFile() || !CreateContainer(CONTAINER_RTP_SINK))
        return false;
    // Protocol restrictions are checked only after the file and container exist, so a refusal here
    // fails the open like any other step.
    if (!m_server->CheckProtocolRestrictions(CONTAINER_RTP_SINK, m_secure, PROTOCOL_RTSP_OVER_UDP, m_vfd))
        return false;
    m_listing = m_server->AllocServerStreamInfo();
    if (m_listing == nullptr || !m_listing->CreateMutex())
        return false;
    // The port pair the player was told about is this opener's from here on.
    m_udpPortPair = request->serverPort;
    return true;
}

bool CMediaOpener::OpenFilePush(SServerStreamInfo* connection, const char* fileName, const char* url, int64_t vfd)
{
    m_kind = OPENER_KIND_FILE_PUSH;
    if (connection == nullptr || url == nullptr)
        return false;
    TakeOutgoingConnection(connection, vfd);
    bool ok = true;
    // A working copy of the URL. It is trimmed when the file is named by the URL, and freed on
    // every path before returning.
    char* target = CopyText(url);
    if (target == nullptr)
        ok = false;
    if (ok && fileName == nullptr) {
        // The file is named by the URL: its extension must be an MP4 one,
        // and the target is the URL without it.
        char* dot = const_cast<char*>(m_server->MatchMp4Extension(target));
        if (dot == nullptr)
            ok = false;
        else
            *dot = 0;
    }
    if (ok) {
        // The untrimmed URL is parsed for the names. An instance x gives the stream "mp4:x", cut
        // at 299 characters.
        CUrlApi parsed(url);
        const char* application = parsed.AppStr != nullptr ? parsed.AppStr : "none";
        char stream[300];
        if (parsed.InstanceStr != nullptr)
            snprintf(stream, sizeof(stream), "mp4:%s", parsed.InstanceStr);
        else
            snprintf(stream, sizeof(stream), "none");
        m_application = SharedStringDup(application, TAVO_HERE);
        m_streamName = SharedStringDup(stream, TAVO_HERE);
        // The parse result is checked only after the names are copied, so an invalid URL still
        // fails the open.
        ok = m_application != nullptr && m_streamName != nullptr && parsed.ParseResult == URL_PARSE_OK;
        for (int32_t i = 0; ok && i < parsed.ParameterNum; i++) {
            const SUrlParameter& parameter = parsed.parameters[i];
            int value = 0;
            // Parameters without a name, without a value, or whose value does not start with an
            // integer are skipped. sscanf reads "12abc" as 12. A negative startTime wraps when
            // cast to uint32_t.
            if (parameter.name == nullptr || parameter.value == nullptr || sscanf(parameter.value, "%d", &value) != 1)
                continue;
            if (strcmp(parameter.name, "startTime") == 0)
                SetVodStartTime(static_cast<uint32_t>(value));
            else if (strcmp(parameter.name, "videoTrack") == 0)
                m_vodVideoTrack = value;
            else if (strcmp(parameter.name, "audioTrack") == 0)
                m_vodAudioTrack = value;
        }
    }
    // The target is prepared from the trimmed copy, so m_targetUrl and the remote names never
    // include the extension.
    ok = ok && PrepareTarget(target);
    if (ok && fileName != nullptr) {
        m_vodFileName = CopyText(fileName);
        ok = m_vodFileName != nullptr;
    }
    ok = ok && MakeOutgoingFile();
    // Protocols numerically outside RTMP..RTSPT are refused for a file push through an unknown
    // container id, even when they map to a container.
    if (ok && (m_protocol < URL_PROTOCOL_RTMP || m_protocol > URL_PROTOCOL_RTSPT))
        m_containerId = CONTAINER_UNKNOWN;
    ok = ok && m_containerId != CONTAINER_UNKNOWN && CreateContainer(m_containerId);
    if (ok) {
        m_listing = m_server->AllocServerStreamInfo();
        ok = m_listing != nullptr && m_listing->CreateMutex();
    }
    FreeText(target);
    if (!ok) {
        LogPrint(g_errorLog, "Can't create context for opener url %s", url);
        return false;
    }
    // Set only on success. OnConnected uses it to open the file instead of looking up a published
    // stream.
    m_filePush = true;
    return true;
}

bool CMediaOpener::OpenDevice(SServerStreamInfo* connection, CFile* device, uint32_t containerId)
{
    m_kind = OPENER_KIND_DEVICE;
    // Only a V4L2 source is accepted. Unlike the outgoing opens, the device is already open, so no
    // connect step follows.
    bool ok = connection != nullptr && device != nullptr && containerId == CONTAINER_V4L2_SOURCE;
    if (ok) {
        connection->AddRef();
        m_connection = connection;
        m_reportClose = true;
        m_direction = STREAM_IO_INPUT;
        device->AddRef();
        m_file = device;
        // Both descriptors come from the device at once, as OnSocketConnected takes them from the
        // file after connecting.
        m_vfd = device->GetRfd();
        m_rfd = device->GetFd();
        connection->Lock();
        m_application = SharedBufferAddRef(connection->application);
        m_streamName = SharedBufferAddRef(connection->streamName);
        m_peerHost = SharedBufferAddRef(connection->peerAddress);
        connection->Unlock();
        m_containerId = containerId;
        ok = CreateContainer(containerId);
    }
    if (ok) {
        // The container is configured right away; an outgoing opener configures it in OnConnected.
        ConfigureContainer();
        m_listing = m_server->AllocServerStreamInfo();
        ok = m_listing != nullptr && m_listing->CreateMutex();
    }
    if (ok)
        return true;
    LogPrint(g_errorLog, "Can't create context for opener fd %lld",
             (long long)(device != nullptr ? device->GetRfd() : -1));
    // On failure the device is closed whether or not it was taken.
    if (device != nullptr)
        device->Close();
    return false;
}

// ---------------------------------------------------------------- connecting

void CMediaOpener::StartConnect()
{
    // Every connect sequence starts counting its tries from zero.
    m_tries = 0;
    CUrlApi parsed(m_targetUrl);
    if (parsed.ParseResult != URL_PARSE_OK || parsed.HostStr == nullptr || parsed.HostStr[0] == 0) {
        FailForGood(OPENER_REASON_PROCESSING, "invalid url");
        return;
    }
    int32_t port = static_cast<int32_t>(parsed.Port);
    if (port == 0)
        port = GetDefaultPortForProtocol(m_protocol);
    if (port == 0)
        port = m_port;
    if (port <= 0) {
        FailForGood(OPENER_REASON_PROCESSING, "no port specified");
        return;
    }
    m_targetPort = port;
    FreeText(m_targetHost);
    m_targetHost = CopyText(parsed.HostStr);
    // The URL reported when the stream is handed over.
    FreeText(m_url);
    m_url = CopyText(m_targetUrl);
    if (m_targetHost == nullptr || m_url == nullptr) {
        FailForGood(OPENER_REASON_INTERNAL, "no memory");
        return;
    }
    SIpAddress numeric;
    // A numeric host needs no resolving. m_numericHost keeps the address across failed tries,
    // since FinishFailedTry clears it only for names.
    if (numeric.Parse(m_targetHost) == 1) {
        m_numericHost = true;
        m_address.address = numeric;
    }
    m_address.port = static_cast<uint16_t>(port);
    StartTry();
}

static int32_t ConnectTryLengthMs(IOpenerServer* server)
{
    CSettings* settings = server->GetConfig();
    // A missing config, or a setting of zero or less, falls back to the default try length.
    const int32_t value = settings != nullptr ? settings->connectTryMaxLengthMs : kDefaultConnectTryMs;
    return value > 0 ? value : kDefaultConnectTryMs;
}

void CMediaOpener::ArmConnectTimer(uint64_t deadline)
{
    // The previous timer is cancelled and the generation bumped. The new timer carries both the
    // kind and the generation in its event data, so an event from an older arming can be told
    // apart.
    m_server->CancelTimer(m_connectTimer);
    m_connectGeneration++;
    SEventData data = {};
    data.m_words[0] = kTimerConnect;
    data.m_words[1] = m_connectGeneration;
    m_server->AddTimer(deadline, m_connectTimer, &data);
}

void CMediaOpener::StartTry()
{
    // The start of the try is also what FinishFailedTry counts from when timing the next try.
    m_tryStart = GetMonotonicTimeMs();
    ArmConnectTimer(m_tryStart + static_cast<uint64_t>(ConnectTryLengthMs(m_server)));
    // A nonzero family means the address is already known, either numeric or resolved, so
    // resolving is skipped.
    if (m_address.address.m_family != 0) {
        ConnectSocketNow();
        return;
    }
    CAsyncResolver* resolver = m_server->GetResolver();
    // The resolver client is registered once per opener and reused by later tries. Failing to
    // register ends the whole sequence.
    if (!m_resolverRegistered) {
        if (resolver == nullptr || resolver->RegisterClient(&m_resolverClient, this) != 1) {
            FailForGood(OPENER_REASON_INTERNAL, "failed to register async resolver client");
            return;
        }
        m_resolverRegistered = true;
    }
    m_connectState = CONNECT_STATE_RESOLVING;
    // A resolve that cannot start costs only this try, unlike a failed registration.
    if (resolver->Resolve(m_resolverClient, m_targetHost, nullptr, &m_resolveRequest) != 1) {
        FailTry("failed to start resolving of address");
        return;
    }
    m_resolvePending = true;
}

void CMediaOpener::OnResolved(const SEventData* data)
{
    CAsyncResolver* resolver = m_server->GetResolver();
    // A result arriving outside the resolving state, after a cancel, or for a different request is
    // ignored.
    if (m_connectState != CONNECT_STATE_RESOLVING || !m_resolvePending || data == nullptr || resolver == nullptr ||
        static_cast<uint32_t>(data->m_words[0]) != m_resolveRequest)
        return;
    void* user = nullptr;
    struct addrinfo* list = nullptr;
    // A result not ready yet leaves the request pending for a later event.
    if (resolver->GetResult(m_resolveRequest, &user, &list) != 1)
        return;
    m_resolvePending = false;
    CSettings* settings = m_server->GetConfig();
    SSocketAddress found;
    // IPv4 addresses are preferred; IPv6 is tried only when the config enables it.
    bool ok = PickAddress(list, AF_INET, &found) == 1;
    if (!ok && settings != nullptr && settings->ipv6Enabled != 0)
        ok = PickAddress(list, AF_INET6, &found) == 1;
    // The list is freed before the outcome is acted on, on both paths.
    FreeAddrInfo(list);
    if (!ok) {
        FailTry("failed to resolve address");
        return;
    }
    m_address.address = found.address;
    ConnectSocketNow();
}

bool CMediaOpener::RegisterPollFd(int64_t fd)
{
    CFilePoll* poll = CFilePoll::Get();
    if (poll == nullptr)
        return false;
    SConnectionError error;
    memset(&error, 0, sizeof(error));
    m_fdData.m_descriptor = fd;
    m_fdData.m_entry.completion = nullptr;
    // Any nonzero result from the poll means the socket is not polled, and m_polling stays false.
    if (poll->Register(fd, &m_fdData.m_entry, &error) != 0)
        return false;
    m_polling = true;
    return true;
}

void CMediaOpener::ConnectSocketNow()
{
    if (m_protocol == URL_PROTOCOL_RTP) {
        // A datagram target has no dialogue: the file is bound to it at once.
        char host[64];
        // The resolved address is formatted back to text because the UDP file opens by host and
        // port.
        if (m_address.address.Format(host, sizeof(host)) == nullptr ||
            static_cast<CUdpFile*>(m_file)->Open(host, m_targetPort, UDP_MODE_CONNECT).Code() != EResult::kOk) {
            FailForGood(OPENER_REASON_PROCESSING, "failed to create socket fd");
            return;
        }
        OnSocketConnected();
        return;
    }
    // The socket's family follows the chosen address, IPv4 or IPv6.
    m_socket = CreateTcpSocket(static_cast<int>(m_address.address.m_family));
    if (m_socket < 0) {
        m_socket = -1;
        FailForGood(OPENER_REASON_PROCESSING, "failed to create socket fd");
        return;
    }
    // A result of 2 is a failed connect. A 1 means it connected at once and is treated as writable
    // now. A 3 waits for the writable event in OnConnectEvent. Any other value fails the try.
    const int connected = ConnectSocket(m_socket, m_address);
    if (connected == 2) {
        FailTry("failed to call connect() on the socket fd");
        return;
    }
    if (connected != 1 && connected != 3) {
        FailTry("connect() returned unexpected result on the socket fd");
        return;
    }
    // The socket is polled in both cases, so a later error or TLS step arrives as an event.
    if (!RegisterPollFd(m_socket)) {
        FailTry("failed to start polling the socket fd");
        return;
    }
    m_connectState = CONNECT_STATE_CONNECTING;
    if (connected == 1)
        OnConnectWritable();
}

void CMediaOpener::OnConnectWritable()
{
    // A plain socket is attached to its file in OnSocketConnected. A TLS file is attached here,
    // with the target host name, before its handshake starts.
    if (!m_secure) {
        OnSocketConnected();
        return;
    }
    if (m_file->Attach(m_socket, m_vfd, m_targetHost, m_targetPort).Code() != EResult::kOk) {
        FailTry("failed to start ssl connect");
        return;
    }
    m_connectState = CONNECT_STATE_TLS;
    TlsConnectStep();
}

void CMediaOpener::TlsConnectStep()
{
    const int step = static_cast<CSslFile*>(m_file)->Connect();
    // In progress keeps the state and waits for the next socket event to take another step.
    switch (step) {
    case SSL_CONNECT_DONE:
        OnSocketConnected();
        break;
    case SSL_CONNECT_IN_PROGRESS:
        m_connectState = CONNECT_STATE_TLS;
        break;
    case SSL_CONNECT_FAILED:
        FailTry("ssl connect failed");
        break;
    default:
        FailTry("internal failure, sslConnect() returned unknown code");
        break;
    }
}

void CMediaOpener::OnConnectEvent(int eventKind, const SEventData*)
{
    const bool error = eventKind == OPENER_EVENT_SOCKET_ERROR;
    // Events are acted on only while connecting or in the TLS handshake; in any other state they
    // are ignored. While connecting, only a writable event moves on, while during TLS any event
    // other than an error drives a step.
    if (m_connectState == CONNECT_STATE_CONNECTING) {
        if (error)
            FailTry("asynchronous socket error");
        else if (eventKind == RUNNABLE_EVENT_WRITABLE)
            OnConnectWritable();
    } else if (m_connectState == CONNECT_STATE_TLS) {
        if (error)
            FailTry("asynchronous socket error");
        else
            TlsConnectStep();
    }
}

void CMediaOpener::OnSocketConnected()
{
    // The try timer is cancelled and its generation bumped, so a timeout already queued is seen as
    // stale.
    m_server->CancelTimer(m_connectTimer);
    m_connectGeneration++;
    if (m_protocol != URL_PROTOCOL_RTP) {
        if (!m_secure) {
            char host[64];
            // A plain file is attached with the numeric address as its host text, or an empty one
            // if formatting fails.
            if (m_address.address.Format(host, sizeof(host)) == nullptr)
                host[0] = 0;
            if (m_file->Attach(m_socket, m_vfd, host, m_targetPort).Code() != EResult::kOk) {
                FailForGood(OPENER_REASON_INTERNAL, "no memory");
                return;
            }
        }
        // The file owns the socket from here on.
        m_socket = -1;
    }
    // The descriptors are taken from the file only now, after attaching.
    m_vfd = m_file->GetRfd();
    m_rfd = m_file->GetFd();
    m_connectState = CONNECT_STATE_CONNECTED;
    m_phase = OPENER_PHASE_CONNECTED;
    Schedule(OPENER_EVENT_CONNECTED, nullptr);
    ArmInactivity();
}

void CMediaOpener::FailTry(const char* message)
{
    // Tries are numbered from 1 in the log.
    LogPrint(g_errorLog, "Connect failed (try %u): %s, appName: %s, streamName: %s", m_tries + 1, message,
             Text(m_application), Text(m_streamName));
    m_server->CancelTimer(m_connectTimer);
    m_connectGeneration++;
    // A pending resolve is cancelled so that its late result cannot start a connect.
    if (m_resolvePending) {
        CAsyncResolver* resolver = m_server->GetResolver();
        if (resolver != nullptr)
            resolver->Cancel(m_resolveRequest);
        m_resolvePending = false;
    }
    if (m_polling) {
        // The socket is closed once it has left the poll set (event 24).
        m_connectState = CONNECT_STATE_LEAVING_POLL;
        UnregisterPoll();
        return;
    }
    FinishFailedTry();
}

void CMediaOpener::FinishFailedTry()
{
    DropOutgoingSocket();
    // A resolved name is cleared, so the next try resolves again, while a numeric host is kept.
    if (!m_numericHost)
        m_address.address.Clear();
    CSettings* settings = m_server->GetConfig();
    const int32_t tries = settings != nullptr ? settings->connectTriesMaxNumber : kDefaultConnectTries;
    // For example, with a limit of 3, the first two failures arm a retry. The third, with m_tries
    // at 2, ends the sequence.
    if (m_tries + 1 == static_cast<uint32_t>(tries)) {
        FailForGood(OPENER_REASON_TRIES, "failed to connect to specified address");
        return;
    }
    m_tries++;
    m_connectState = CONNECT_STATE_WAITING;
    // The next try begins one try length after the failed one began.
    uint64_t next = m_tryStart + static_cast<uint64_t>(ConnectTryLengthMs(m_server));
    const uint64_t now = GetMonotonicTimeMs();
    if (next <= now)
        next = now + 2;
    ArmConnectTimer(next);
}

void CMediaOpener::OnConnectTimer()
{
    // WAITING starts the next try. A timer during a try times that try out. Any other state, such
    // as finished or connected, ignores it.
    switch (m_connectState) {
    case CONNECT_STATE_WAITING:
        StartTry();
        break;
    case CONNECT_STATE_RESOLVING:
    case CONNECT_STATE_CONNECTING:
    case CONNECT_STATE_TLS:
        FailTry("connect try timedout");
        break;
    default:
        break;
    }
}

void CMediaOpener::FailForGood(int32_t reason, const char* message)
{
    // The message is built once, cut at 600 characters, and used for both the log and the error
    // callback.
    char line[600];
    snprintf(line, sizeof(line), "Connect failed: %s, appName: %s, streamName: %s", message, Text(m_application),
             Text(m_streamName));
    LogPrint(g_errorLog, "%s", line);
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_ERROR, (int64_t)0, (const char*)line);
    // An internal failure records this source location as the close reason; other reasons are
    // stored as given.
    if (reason == OPENER_REASON_INTERNAL)
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
    else
        SetCloseReason(reason);
    m_server->CancelTimer(m_connectTimer);
    m_connectGeneration++;
    // The timer is cancelled and the state marked finished before closing, so no later timer or
    // event restarts a try.
    m_connectState = CONNECT_STATE_FINISHED;
    Close();
}

void CMediaOpener::DropOutgoingSocket()
{
    // A negative descriptor means the socket is already gone or was handed to its file.
    if (m_socket < 0)
        return;
    // A TLS file in its handshake holds the socket too: it lets go of it
    // without closing it, so that the socket is closed once.
    if (m_secure && m_file != nullptr && m_file->GetFd() == m_socket)
        static_cast<CSslFile*>(m_file)->Shutdown(0);
    CloseFd(m_socket);
    m_socket = -1;
}

// ---------------------------------------------------------------- connected

void CMediaOpener::OnConnected()
{
    m_phase = OPENER_PHASE_OPENING;
    ConfigureContainer();
    // The length passed includes the terminator.
    CResult set = m_container->SetUrl(m_targetUrl, static_cast<uint32_t>(strlen(m_targetUrl) + 1));
    set.m_buffer.Release();
    // A stream push needs the stream to be published by now. Without it, the opener closes with
    // the no-stream reason.
    if (!m_filePush) {
        CStreamInfo* info = PublishedStreamInfo(m_server, m_application, m_streamName);
        if (info == nullptr) {
            SetCloseReason(OPENER_REASON_NO_STREAM);
            Close();
            return;
        }
        CResult given = m_container->SetContentInfo(info);
        given.m_buffer.Release();
        info->Release();
    }
    char report[kUrlSize];
    FormatConnectedReport(report, sizeof(report));
    LogPrint(g_accessLog, "Connected fd:%lld rfd:%lld %s", (long long)m_vfd, (long long)m_rfd, report);
    CSettings* settings = m_server->GetConfig();
    // The connection-open callback is posted only for stream sockets, so a UDP sink reports none.
    if (m_file->IsStreamSocket() && m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_CONNECTION_OPEN, m_vfd, 0, (const char*)nullptr, 0);
    // The TOS value is chosen by container kind: the UDP setting for a UDP sink, otherwise the TCP
    // one.
    if (settings != nullptr)
        m_file->SetIpTos(ContainerKindOf(m_containerId).streamObject == EStreamObject::kUdpSink
                             ? settings->tosUdpStreaming
                             : settings->tosTcpStreaming);
    if (m_filePush) {
        // The file is opened as a played file is: an http(s):// name whose
        // download runs keeps the push waiting until the file can be read.
        const int32_t opened = OpenFileOrWait(true);
        // While the download still runs the push stays connected and waits. The open is tried
        // again by ResumeFilePush.
        if (opened == kFileWaiting)
            return;
        if (opened != kFileOpened) {
            CResult failed;
            failed.InitCode(EResult::kFailed);
            DispatchResult(failed);
            return;
        }
    }
    DispatchResult(StartConnectedPush());
}

void CMediaOpener::FormatConnectedReport(char* report, size_t size) const
{
    // Only an RTMP stream push appends the remote stream name. For example, base B and remote
    // stream S give "BS/"; every other case gives "B/".
    if (m_containerId == CONTAINER_RTMP_CLIENT && !m_filePush)
        snprintf(report, size, "%s%s/", Text(m_baseUrl), Text(m_remoteStream));
    else
        snprintf(report, size, "%s/", Text(m_baseUrl));
}

// The file of a push waiting for its download: another try; once the file
// is open the push goes on with its connected socket.
CResult CMediaOpener::ResumeFilePush()
{
    CResult result;
    const int32_t opened = OpenFileOrWait(true);
    if (opened == kFileWaiting) {
        // kNothing means still waiting, as opposed to kFailed.
        result.InitCode(EResult::kNothing);
        return result;
    }
    if (opened != kFileOpened) {
        result.InitCode(EResult::kFailed);
        return result;
    }
    return StartConnectedPush();
}

// Connected, and for a file push its file open: the opener is registered
// as the stream it pushes and the container starts the push.
CResult CMediaOpener::StartConnectedPush()
{
    CResult result;
    SServerStreamInfo* fresh = m_server->AllocServerStreamInfo();
    // The record that will stand for this push in the registry. Without it or its mutex, the push
    // fails with an internal reason.
    if (fresh == nullptr || !fresh->CreateMutex()) {
        if (fresh != nullptr)
            fresh->Release();
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        result.InitCode(EResult::kFailed);
        return result;
    }
    SStreamNames names;
    memset(&names, 0, sizeof(names));
    // Each name is cut at 255 characters inside its field.
    snprintf(names.appName, sizeof(names.appName), "%.255s", Text(m_remoteApplication));
    snprintf(names.streamName, sizeof(names.streamName), "%.255s", Text(m_remoteStream));
    names.direction = STREAM_DIRECTION_PUBLISH;
    names.reserved = m_commandValue;
    char report[kUrlSize];
    FormatConnectedReport(report, sizeof(report));
    char host[64];
    if (m_address.address.Format(host, sizeof(host)) == nullptr)
        host[0] = 0;
    // The reported host is cut at 15 characters, the length of the longest dotted IPv4 address.
    host[15] = 0;
    SetAuthorization("restream");
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_CONNECT, m_vfd, (const char*)report, 1, (const char*)host, (int)m_targetPort);
    SharedBufferRelease(m_peerHost);
    m_peerHost = SharedStringDup(host, TAVO_HERE);
    m_port = m_targetPort;
    fresh->Lock();
    fresh->vfd = m_vfd;
    fresh->rfd = m_rfd;
    fresh->peerAddress = SharedBufferAddRef(m_peerHost);
    fresh->peerPort = m_targetPort;
    fresh->typeLabel = SharedStringDup("restream", TAVO_HERE);
    fresh->kind = m_direction;
    fresh->id = m_recordId;
    fresh->opener = this;
    fresh->Unlock();
    // The fresh record is registered first, then the opener's reference to the old record is
    // dropped, and the fresh record takes its place with its allocation reference.
    m_server->RegisterPublishedStream(m_connection, fresh, nullptr, nullptr, false, nullptr);
    if (m_connection != nullptr)
        m_connection->Release();
    m_connection = fresh;
    if (m_containerId == CONTAINER_RTP_SINK) {
        // RTP over UDP has no dialogue: the sink takes over at once.
        result.InitCode(EResult::kOk);
    } else {
        result = m_container->StartPush(names);
        // A container with nothing to report yet is reported as pending, since the push dialogue
        // goes on.
        if (result.Code() == EResult::kNothing)
            result.InitCode(EResult::kPending);
    }
    return result;
}

bool CMediaOpener::OpenFileForPlay(const char* name, bool given, bool remote, bool* refused)
{
    *refused = false;
    // Only one input per opener: a second call, or a null name, is refused.
    if (m_input != nullptr || name == nullptr)
        return false;
    CVodOpener* vod = TrackedConstruct<CVodOpener>(TAVO_HERE, m_server);
    if (vod == nullptr)
        return false;
    // Reading is streamed unless the container kind is a VOD one.
    const bool streamed = !ContainerKindOf(m_containerId).vod;
    if (!vod->InitFileRead(0, m_vfd, static_cast<int64_t>(m_creationTime), m_application, name, given, 100, streamed,
                           m_filePush, m_containerId)) {
        vod->Release();
        return false;
    }
    vod->SetRequestedTracks(m_vodVideoTrack, m_vodAudioTrack);
    // The playback is kept only when OpenFile returns 0. The refused flag is set either way, so
    // the caller can tell a refusal from another failure.
    CStreamIO* playback = vod->OpenFile(STREAM_IO_OUTPUT) == 0 ? vod->GetStreamIO() : nullptr;
    *refused = vod->GetOpenStatus() == CVodOpener::kOpenRefused;
    // The VOD opener's reference is dropped; the playback is kept through its own reference.
    vod->Release();
    if (playback == nullptr)
        return false;
    LogPrint(g_accessLog,
             remote ? "Opened file for read (HTTP) fd:%lld rfd:%lld %s" : "Opened file for read fd:%lld rfd:%lld %s",
             (long long)m_vfd, (long long)m_rfd, Text(name));
    // Read through a download still running: the playback waits for its
    // bytes as long as the download runs.
    if (remote && m_downloadedPath == nullptr) {
        if (CVodStreamIO* vodPlayback = dynamic_cast<CVodStreamIO*>(playback))
            vodPlayback->SetDownloading();
    }
    // An MJPEG viewer shows every picture as it comes: at most a picture or
    // two ahead of the wall clock.
    if (m_containerId == CONTAINER_MJPEG_SINK) {
        if (CVodStreamIO* vodPlayback = dynamic_cast<CVodStreamIO*>(playback))
            vodPlayback->SetBurstWindow(kMjpegBurstLowMs, kMjpegBurstHighMs);
    }
    // The file's source chooses its tracks for this client; the client's
    // container learns them from its table.
    CMediaContainer* source = playback->GetContainer();
    // The file's segment lists follow the stream's settings.
    SMediaContainerSettings settings;
    memset(&settings, 0, sizeof(settings));
    CSettings* streamSettings = m_server->GetStreamSettings(m_streamName);
    if (streamSettings != nullptr)
        FillContainerSettings(*streamSettings, &settings);
    CResult configured = source->SetSettings(settings);
    configured.m_buffer.Release();
    // A file the host wants transcoded is prepared for its client once the
    // transcoded table exists; any other now.
    const bool transcode = m_vodTranscodingValue != -2;
    CStreamInfo* info = transcode || PrepareUntranscodedFile(source) ? source->GetStreamInfo() : nullptr;
    if (info == nullptr) {
        // Refused for this client: nothing runs the playback yet.
        CVodStreamIO::CloseUnstarted(playback);
        playback->Release();
        return false;
    }
    // The table is only checked here; it is read again once the playback is set up.
    info->Release();
    m_input = playback;
    if (m_containerId == CONTAINER_RTSP_SERVER) {
        if (CRTSP* rtsp = dynamic_cast<CRTSP*>(m_container))
            rtsp->SetFilePlayback();
    }
    // Names queued for this playback go to it now, and later QueueText calls are refused.
    FlushQueued(playback);
    // A file the host wants transcoded waits for its session's link.
    if (transcode && RequestTranscodedFile(playback))
        return true;
    // A transcoding request not taken falls back to the untranscoded file. If that fails too, the
    // started playback is ended by event instead of being closed as unstarted.
    if (transcode && !PrepareUntranscodedFile(source)) {
        m_input = nullptr;
        playback->Schedule(RUNNABLE_EVENT_END, nullptr);
        playback->Release();
        return false;
    }
    info = source->GetStreamInfo();
    CResult set = m_container->SetContentInfo(info);
    set.m_buffer.Release();
    if (info != nullptr)
        info->Release();
    return true;
}

// ---------------------------------------------------------------- RTP sinks

bool CMediaOpener::StartRtpSink(SContainerEvent* command)
{
    // The object of command 7 is the RTSP library's request record.
    const SRtpUdpSinkRequest* request = static_cast<const SRtpUdpSinkRequest*>(command->object);
    if (request == nullptr)
        return false;
    // Any earlier sink of this session is ended before a new one opens.
    StopRtpSink();
    // The port pair the player was told about goes with the sink while this
    // opener holds it; a pair given to an earlier sink is not handed twice.
    SRtpUdpSinkRequest sink = *request;
    // For example, with a held pair of 6970 and a request for 6970, the pair goes to this sink and
    // is then cleared. A later PLAY's sink then gets 0.
    if (sink.serverPort != m_udpPortPair || m_udpPortPair <= 0)
        sink.serverPort = 0;
    // The new sink's opener is stored in m_rtpSinkOpener by the server.
    if (m_server->OpenOutgoingConnection(&sink, m_secure, &m_rtpSinkOpener) != 0)
        return false;
    if (sink.serverPort > 0)
        m_udpPortPair = 0;
    return true;
}

// The session's sink ends with it (TEARDOWN, a new PLAY, the connection's
// close or its hand-over), held by its opener rather than looked up: a
// lookup races with the registry records the opener swaps while it opens.
void CMediaOpener::StopRtpSink()
{
    CMediaOpener* sink = m_rtpSinkOpener;
    // The field is cleared before the sink is ended, so a second stop finds nothing to release.
    m_rtpSinkOpener = nullptr;
    if (sink == nullptr)
        return;
    sink->EndWithSession();
    sink->Release();
}

void CMediaOpener::EndWithSession()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // The flag is set under the same lock that guards m_handedSink, so a hand-over either sees the
    // end or has already stored its sink.
    m_sessionEnded = true;
    CStreamIO* io = m_handedSink;
    // The reference taken under the lock keeps the sink alive after unlocking, until the close is
    // scheduled.
    if (io != nullptr)
        io->AddRef();
    PalMutexUnlock(m_lock);
    if (io != nullptr) {
        // Started before this close was scheduled: the close comes after it.
        io->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        io->Release();
        return;
    }
    // Still opening: it closes now, or at its hand-over, which sees the
    // session ended.
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

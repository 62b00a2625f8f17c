// The media opener's dialogue: reading, detection, the container's opening
// dialogue and its commands, the names, the host's consent and the dispatch
// of the container's results.
#include "Engine/MediaOpener/CMediaOpener.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

using namespace opener;

namespace {

// True when text (length bytes) is a prefix of word or word a prefix of it.
bool PrefixOf(const uint8_t* data, uint32_t length, const char* word)
{
    // Compares only as many bytes as the shorter of the two holds: "DES" is checked against the
    // first three bytes of "DESCRIBE", and "GET /a" against the four bytes of "GET ". A length of
    // 0 compares nothing and matches.
    size_t n = strlen(word);
    return memcmp(data, word, length < n ? length : n) == 0;
}

// A request line counts as finished as soon as any newline appears anywhere in the given bytes.
bool LineEnded(const uint8_t* data, uint32_t length)
{
    return memchr(data, '\n', length) != nullptr;
}

}  // namespace

// Tells whether bytes that failed detection could still grow into a known signature, so the caller
// waits for more instead of refusing. No bytes at all can still become anything, and a null
// pointer with bytes is refused. For example, "DES" is true as a prefix of "DESCRIBE", while "GET
// /a\n" is false because its line has already ended.
bool OpenerBytesMayBecomeSignature(const uint8_t* data, uint32_t length, bool httpPort)
{
    if (length == 0)
        return true;
    if (data == nullptr)
        return false;
    // RTSP methods are told apart from their first eight bytes.
    static const char* const kRtsp[] = {"ANNOUNCE", "DESCRIBE", "OPTIONS ", "TEARDOWN"};
    // The RTSP methods are consulted only below eight bytes; with eight or more the whole method
    // word was already available to the detector.
    if (length < 8) {
        for (const char* method : kRtsp)
            if (PrefixOf(data, length, method))
                return true;
    }
    // HTTP (and MJPEG on the streaming ports) need their whole request line.
    static const char* const kHttp[] = {"GET ", "OPTIONS "};
    for (const char* method : kHttp) {
        // Off the HTTP ports only "GET " is considered here; a short "OPTIONS " prefix is still
        // accepted there through the RTSP list above.
        if (!httpPort && method[0] != 'G')
            continue;
        if (PrefixOf(data, length, method) && !LineEnded(data, length))
            return true;
    }
    return false;
}

// Reads what the socket holds and hands it, with what is still kept, to the
// detection and then to the container's dialogue.
CResult CMediaOpener::ReadAndOpen()
{
    // Cleared first so that UpdateHeadDeadline sees only whether this pass brought bytes,
    // whichever way the step returns.
    m_lastReadSize = 0;
    CResult result = ReadAndOpenStep();
    UpdateHeadDeadline(m_lastReadSize != 0, result.m_code);
    return result;
}

CResult CMediaOpener::ReadAndOpenStep()
{
    CResult result;
    // At most kReadSize bytes per pass; a size of 0 means the socket had nothing now.
    CBuffer got = m_file->Read(kReadSize);
    m_lastReadSize = got.m_size;
    if (got.m_size != 0) {
        m_inactivityBytes += got.m_size;
        // With nothing kept, the new buffer is adopted without copying.
        if (m_readBuffer.m_size == 0) {
            m_readBuffer.Release();
            m_readBuffer = got;
        } else {
            // Otherwise the kept bytes come first and the new ones follow in a fresh array, so the
            // detector and the container see one contiguous stream: 10 kept plus 20 read gives a
            // 30-byte array.
            uint32_t total = m_readBuffer.m_size + got.m_size;
            uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(total, TAVO_HERE));
            // On allocation failure the kept bytes stay in m_readBuffer, the new read is dropped
            // and the pass fails with an internal-error close reason.
            if (joined == nullptr) {
                got.Release();
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                result.InitCode(EResult::kFailed);
                return result;
            }
            memcpy(joined, m_readBuffer.m_cursor, m_readBuffer.m_size);
            memcpy(joined + m_readBuffer.m_size, got.m_cursor, got.m_size);
            got.Release();
            m_readBuffer.Release();
            m_readBuffer.InitArray(joined, total);
        }
    } else {
        got.Release();
    }
    // Detection and container creation happen only on the passes before a container exists; later
    // passes go straight to the container's dialogue.
    if (m_container == nullptr) {
        if (m_readBuffer.m_size == 0) {
            result.InitCode(EResult::kNothing);
            return result;
        }
        const bool http = m_port == kHttpPortPlain || m_port == kHttpPortTls;
        uint32_t id = DetectContainerType(m_readBuffer, http);
        // An id of 0 means no container type was recognised from the bytes so far.
        if (id == 0) {
            // A short first read is not judged while it may still become a
            // known signature.
            if (m_readBuffer.m_size < kDetectLimit &&
                OpenerBytesMayBecomeSignature(m_readBuffer.m_cursor, m_readBuffer.m_size, http)) {
                // Neither code fails the connection: in DispatchResult, 3 schedules another run at
                // once because the file reports more data, and 2 only waits for the next poll.
                result.InitCode(m_file->IsDataAvailable() > 0 ? 3 : 2);
                return result;
            }
            SetCloseReason(OPENER_REASON_UNKNOWN_CONTAINER);
            result.InitCode(EResult::kFailed);
            return result;
        }
        // On a restricted server the detected protocol is checked before any container is made;
        // transcoder connections are not checked.
        if (m_restricted && !m_transcoderConnection && !m_server->CheckProtocolRestrictions(id, m_secure, 0, m_vfd)) {
            SetCloseReason(OPENER_REASON_RESTRICTED);
            result.InitCode(kResultClose);
            return result;
        }
        // Recorded before creation because HandleNames later tests the container type for the push
        // restriction.
        m_containerId = id;
        if (!CreateContainer(id)) {
            SetCloseReason(OPENER_REASON_UNKNOWN_CONTAINER);
            result.InitCode(EResult::kFailed);
            return result;
        }
    }
    // Whatever the container leaves in m_readBuffer after its dialogue is judged next.
    result = m_container->open(m_readBuffer);
    m_containerConfigured = true;
    // A fully consumed buffer is released. A remainder above kDialogueLimit turns the result into
    // a failure, which caps how much unparsed dialogue is kept between passes.
    if (m_readBuffer.m_size == 0)
        m_readBuffer.Release();
    else if (m_readBuffer.m_size > kDialogueLimit)
        result.InitCode(EResult::kFailed);
    if (result.Code() == EResult::kFailed) {
        SetCloseReason(OPENER_REASON_CONTAINER_FAILED);
        return result;
    }
    // The command's event is taken out of the result, the result's own buffer is released, and
    // HandleCommand's answer replaces the result. Only a close stops the pass here; other answers
    // still go through the URL and name steps below.
    if (result.Code() == EResult::kCommand) {
        SContainerEvent* command = ContainerCommandResultTake(result);
        result.m_buffer.Release();
        result = HandleCommand(command);
        ContainerEventFree(command);
        if (result.m_code == kResultClose)
            return result;
    }
    // The URL is asked only of incoming connections, and m_urlQueried becomes true only when
    // GetUrl succeeds, so a container that does not know it yet is asked again on a later pass.
    if (!m_urlQueried && m_kind == OPENER_KIND_INCOMING) {
        if (m_url == nullptr)
            m_url = static_cast<char*>(TrackedNewArrayNothrow(kUrlSize, TAVO_HERE));
        if (m_url != nullptr) {
            m_url[0] = 0;
            if (m_container->GetUrl(m_url, kUrlSize).Code() == EResult::kOk) {
                // Forces termination even if the container filled the whole buffer.
                m_url[kUrlSize - 1] = 0;
                m_urlQueried = true;
                // The URL the client names (an RTMP tcUrl, an RTSP request
                // URL) goes to the host and the logs: held to the rule of
                // names, one with control bytes is refused.
                m_urlRefused = !StreamNameIsPrintable(m_url);
                if (m_urlRefused)
                    m_url[0] = 0;
                // A refused URL skips the host's connect hook; a nonzero answer from the hook
                // becomes the file's dump mode.
                int32_t dump = m_urlRefused ? 0 : onConnectPending(m_vfd, m_url);
                if (dump != 0)
                    m_file->SetDumpMode(static_cast<uint32_t>(dump));
                // The connect callback goes out only with a non-empty URL from a non-transcoder
                // connection, and m_reportClose is set only when it was posted.
                if (m_url[0] != 0 && !m_transcoderConnection && m_callbacks != nullptr) {
                    PostCallback(m_callbacks, CALLBACK_CONNECT, m_vfd, (const char*)m_url, 0,
                                 (const char*)m_peerHost, (int)m_port);
                    m_reportClose = true;
                }
            }
        }
    }
    if (result.Code() == EResult::kNothing && m_file->IsDataAvailable() > 0)
        result.InitCode(EResult::kPending);
    // Names are asked for until a direction is reported. Because HandleNames records the direction
    // first, only the first publish or play the container reports is handled. Zeroing the names
    // before the call and terminating them after it bounds the strings whatever the container
    // writes.
    if (m_reportedDirection == 0 && m_kind == OPENER_KIND_INCOMING) {
        memset(&m_names, 0, sizeof(m_names));
        m_container->GetStreamNames(m_names);
        m_names.appName[sizeof(m_names.appName) - 1] = 0;
        m_names.streamName[sizeof(m_names.streamName) - 1] = 0;
        if (m_names.direction == STREAM_DIRECTION_PUBLISH || m_names.direction == STREAM_DIRECTION_PLAY)
            return HandleNames(result);
    }
    return result;
}

// A command of the container's dialogue: the result it leads to.
CResult CMediaOpener::HandleCommand(SContainerEvent* command)
{
    CResult result;
    // The default of kNothing leaves the dialogue unchanged for a null or unknown command.
    result.InitCode(EResult::kNothing);
    if (command == nullptr)
        return result;
    switch (static_cast<EContainerCommand>(command->kind)) {
    case EContainerCommand::kStartPosition:
        // Only the first start position is kept. If the names already carry a direction, 0 is
        // stored instead of the command's value.
        if (!m_commandValueSet) {
            m_commandValue = m_names.direction != 0 ? 0 : command->values[0];
            m_commandValueSet = true;
            result.InitCode(EResult::kPending);
        }
        break;
    case EContainerCommand::kRtpOverUdp:
        // RTP over UDP is checked as its own protocol on a restricted server, separately from the
        // container type checked at detection.
        if (m_restricted && !m_transcoderConnection &&
            !m_server->CheckProtocolRestrictions(CONTAINER_RTP_SINK, m_secure, PROTOCOL_RTSP_OVER_UDP, m_vfd)) {
            SetCloseReason(OPENER_REASON_RESTRICTED);
            result.InitCode(kResultClose);
            break;
        }
        // The command carries two prepared answers: buffers[0] when the sink starts and buffers[1]
        // when it does not. The chosen one moves into a code-4 result, which is written and then
        // runs again, and its slot is emptied so the event no longer holds it.
        if (StartRtpSink(command)) {
            result.InitBuffer(4, command->buffers[0]);
            command->buffers[0] = CBuffer();
        } else {
            result.InitBuffer(4, command->buffers[1]);
            command->buffers[1] = CBuffer();
        }
        break;
    case EContainerCommand::kRtpRelease:
        StopRtpSink();
        result.InitBuffer(4, command->buffers[0]);
        command->buffers[0] = CBuffer();
        break;
    default:
        break;
    }
    return result;
}

bool CMediaOpener::CreateContainer(uint32_t id)
{
    // Ids outside the range of known containers are refused. Only the MP4 source (1) and the sinks
    // (2) fix a direction here; the others get theirs when the names are reported.
    if (id < CONTAINER_MP4_SOURCE || id > CONTAINER_RTSP_CLIENT)
        return false;
    if (id == CONTAINER_MP4_SOURCE)
        m_direction = 1;
    else if (id == CONTAINER_MP4_SINK || id == CONTAINER_RTP_SINK)
        m_direction = 2;
    m_clientSide = IsClientSideContainer(id);
    CMediaContainer* container = CreateMediaContainer(id);
    if (container == nullptr)
        return false;
    // The opener keeps its own reference to the new container.
    container->AddRef();
    m_container = container;
    return true;
}

void CMediaOpener::ConfigureContainer()
{
    if (m_container == nullptr)
        return;
    SMediaContainerSettings settings;
    // Zeroing leaves every unset field at 0 and gives the strings their terminators, which the
    // strncpy below relies on.
    memset(&settings, 0, sizeof(settings));
    settings.secureConnection = m_file != nullptr && m_server->IsSslPort(m_port) ? 1 : 0;
    // The lookup uses m_streamName, so it must already be set; HandleNames sets it before calling
    // here.
    CSettings* s = m_server->GetStreamSettings(m_streamName);
    if (s != nullptr) {
        FillContainerSettings(*s, &settings);
        // The stream's own limit from now on, for the timer and for what an
        // RTSP player is told of it alike.
        m_inactivityLimitMs = s->inactiveTimeoutMs < 1 ? kDefaultInactivityMs : s->inactiveTimeoutMs;
    }
    char* host = GetHostName();
    if (host != nullptr) {
        // Copying at most size-1 bytes keeps the zero left by memset as the terminator. The host
        // name is owned here and freed right after.
        strncpy(settings.hostName, host, sizeof(settings.hostName) - 1);
        TrackedDeleteArray(host, TAVO_HERE);
    }
    if (m_file != nullptr) {
        char peer[64];
        m_file->GetName(peer, sizeof(peer));
        // "%.15s" keeps at most 15 characters, the longest dotted IPv4 address.
        snprintf(settings.peerAddress, sizeof(settings.peerAddress), "%.15s", peer);
        settings.peerPort = static_cast<uint32_t>(m_file->GetPort());
    }
    // The UDP port pair is allocated once and reused on later configurations; a pair that is still
    // not positive gives a port base of 0.
    if (m_udpPortPair <= 0)
        m_udpPortPair = m_server->AllocUdpPortPair();
    settings.rtspUdpPortBase = static_cast<uint32_t>(m_udpPortPair > 0 ? m_udpPortPair : 0);
    if (m_kind == OPENER_KIND_RTP_SINK)
        memcpy(settings.rtspTransport, m_rtpTransport, sizeof(settings.rtspTransport));
    // BeforeConfigure may still adjust the settings before the container takes them.
    BeforeConfigure(settings);
    CResult done = m_container->SetSettings(settings);
    done.m_buffer.Release();
    // The inactivity limit is set after the settings, once m_inactivityLimitMs may have changed
    // above.
    m_container->SetInactivityLimit(InactivityTimeoutMs());
}

CResult CMediaOpener::HandleNames(CResult result)
{
    // Recording the direction first stops ReadAndOpenStep from asking for names again, even when
    // this call refuses the stream.
    m_reportedDirection = m_names.direction;
    if (m_reportedDirection == STREAM_DIRECTION_PUBLISH &&
        (m_containerId == CONTAINER_RTMP_SERVER || m_containerId == CONTAINER_RTSP_SERVER) && m_restricted &&
        !m_transcoderConnection && !m_server->IsPushAllowed()) {
        LogPrint(g_accessLog,
                 "Stream fd:%lld rfd:%lld(container type %u) tries to push to Tavo but pushing to Tavo is disabled",
                 (long long)m_vfd, (long long)m_rfd, m_containerId);
        SetCloseReason(OPENER_REASON_RESTRICTED);
        result.m_buffer.Release();
        result.InitCode(kResultClose);
        return result;
    }
    char application[256];
    char stream[256];
    // The names are built into local 256-byte buffers. A nonzero verdict refuses the stream, and a
    // positive verdict also becomes the close reason.
    int verdict = OpenerMakeNames(m_names.appName, m_names.streamName, application, sizeof(application), stream,
                                  sizeof(stream));
    if (verdict == OPENER_REASON_EMPTY_APPLICATION || verdict == OPENER_REASON_EMPTY_STREAM || verdict != 0) {
        if (verdict > 0)
            SetCloseReason(verdict);
        // The answer of the request that named it is dropped: a player is
        // told at the close that no such stream exists.
        if (m_reportedDirection == STREAM_DIRECTION_PLAY)
            m_openStatus = 2;
        result.m_buffer.Release();
        result.InitCode(EResult::kFailed);
        return result;
    }
    // A refused URL fails the connection only now, once the direction is known, so a player still
    // gets the no-stream status.
    if (m_urlRefused) {
        SetCloseReason(OPENER_REASON_PROCESSING);
        if (m_reportedDirection == STREAM_DIRECTION_PLAY)
            m_openStatus = 2;
        result.m_buffer.Release();
        result.InitCode(EResult::kFailed);
        return result;
    }
    // The previous names are released before the new copies replace them; a failed copy fails with
    // an internal error.
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    m_application = SharedStringDup(application, TAVO_HERE);
    m_streamName = SharedStringDup(stream, TAVO_HERE);
    if (m_application == nullptr || m_streamName == nullptr) {
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        result.m_buffer.Release();
        result.InitCode(EResult::kFailed);
        return result;
    }
    // Configuration needs m_streamName, so it runs only after the names are stored.
    ConfigureContainer();
    ArmInactivity();
    // A transcoder publishing is authorised here and completed at once, without asking the host.
    if (m_transcoderConnection && m_reportedDirection == STREAM_DIRECTION_PUBLISH) {
        SetAuthorization("transcoder");
        m_consentRequested = true;
        m_savedResult.m_buffer.Release();
        m_savedResult = result;
        m_waiting = true;
        return Complete();
    }
    m_savedResult.m_buffer.Release();
    // The result waits in m_savedResult, and m_waiting makes ReadStep stop reading until Complete
    // runs. With no callbacks the opener stays waiting.
    m_savedResult = result;
    m_waiting = true;
    CResult wait;
    wait.InitCode(EResult::kNothing);
    if (m_callbacks == nullptr)
        return wait;
    // A publish asks the host to create the source stream. A transcoder play is authorised and
    // announced as a pull. Any other play is announced only for server-side containers, so a
    // client-side container posts nothing.
    if (m_reportedDirection == STREAM_DIRECTION_PUBLISH) {
        PostCallback(m_callbacks, CALLBACK_SOURCE_STREAM_CREATE, m_vfd, (const char*)m_application,
                     (const char*)m_streamName);
    } else if (m_transcoderConnection) {
        SetAuthorization("transcoder");
        PostCallback(m_callbacks, CALLBACK_TRANSCODER_PULL, m_vfd, (const char*)m_application,
                     (const char*)m_streamName);
    } else if (!m_clientSide) {
        PostCallback(m_callbacks, CALLBACK_PLAY, m_vfd, (const char*)m_application, (const char*)m_streamName);
    }
    return wait;
}

// Both the host's completion and its authorisation are in: the dialogue goes
// on with the result the consent was waiting for.
CResult CMediaOpener::Complete()
{
    m_waiting = false;
    // The saved result is taken and m_savedResult is reset, so the same buffer is not held in two
    // places.
    CResult result = m_savedResult;
    m_savedResult = CResult();
    // A play of a name that denotes a file must have the file open before the direction is set.
    if (m_reportedDirection == STREAM_DIRECTION_PLAY && OpenerNameIsFile(m_streamName)) {
        const int32_t opened = OpenFileOrWait(true);
        if (opened == kFileWaiting) {
            // The same completion runs again when the file can be had.
            m_savedResult = result;
            CResult wait;
            wait.InitCode(EResult::kNothing);
            return wait;
        }
        if (opened != kFileOpened) {
            result.m_buffer.Release();
            result.InitCode(EResult::kFailed);
            return result;
        }
        m_direction = static_cast<int32_t>(m_reportedDirection);
        if (m_transcoderWait) {
            // The dialogue goes on once the session's link has come.
            m_savedResult = result;
            CResult wait;
            wait.InitCode(EResult::kNothing);
            return wait;
        }
    } else {
        m_direction = static_cast<int32_t>(m_reportedDirection);
    }
    // A play with no input of its own needs a published stream's info. Both references are
    // released after SetContentInfo, and a missing stream or info fails with the no-stream status.
    if (m_direction == STREAM_DIRECTION_PLAY && m_input == nullptr) {
        CMediaStream* stream = FindPublishedStream();
        CStreamInfo* info = stream != nullptr ? stream->GetStreamInfoLocked() : nullptr;
        if (info == nullptr) {
            if (stream != nullptr)
                stream->Release();
            SetCloseReason(OPENER_REASON_NO_STREAM);
            m_openStatus = 2;
            result.m_buffer.Release();
            result.InitCode(EResult::kFailed);
            return result;
        }
        CResult set = m_container->SetContentInfo(info);
        set.m_buffer.Release();
        info->Release();
        stream->Release();
    }
    // A result that was still waiting for input continues the dialogue at once through
    // ReadAndOpen, which may read more bytes.
    if (result.Code() == EResult::kNothing || result.Code() == EResult::kPending) {
        result.m_buffer.Release();
        return ReadAndOpen();
    }
    return result;
}

void CMediaOpener::WriteBytes(CBuffer bytes)
{
    // Empty bytes, or bytes with no file to write to, are released and dropped.
    if (bytes.m_size == 0 || m_file == nullptr) {
        bytes.Release();
        return;
    }
    if (m_pendingOutput.m_size != 0) {
        // Keep the order: what waits goes first; the rest is dropped only on
        // an allocation failure.
        uint32_t total = m_pendingOutput.m_size + bytes.m_size;
        uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(total, TAVO_HERE));
        if (joined != nullptr) {
            memcpy(joined, m_pendingOutput.m_cursor, m_pendingOutput.m_size);
            memcpy(joined + m_pendingOutput.m_size, bytes.m_cursor, bytes.m_size);
            m_pendingOutput.Release();
            m_pendingOutput.InitArray(joined, total);
        }
        bytes.Release();
        return;
    }
    // Write returns what the socket did not take, and that remainder becomes the pending output.
    m_pendingOutput = m_file->Write(bytes);
}

void CMediaOpener::WritePending()
{
    // A TLS accept that wanted to write is resumed before any output. Its failure is dispatched as
    // a failed result, which closes the opener.
    if (m_tlsState == SSL_ACCEPT_WANT_WRITE) {
        int state = static_cast<CSslFile*>(m_file)->Accept();
        if (state == SSL_ACCEPT_FAILED) {
            SetCloseReasonWithCode(OPENER_REASON_TLS, state);
            CResult failed;
            failed.InitCode(EResult::kFailed);
            DispatchResult(failed);
            return;
        }
        m_tlsState = state;
        if (state != SSL_ACCEPT_DONE)
            return;
    }
    if (m_pendingOutput.m_size != 0) {
        CBuffer left = m_file->Write(m_pendingOutput);
        m_pendingOutput = left;
    }
    // Once nothing is pending, the opener runs again, because ReadStep does not read while output
    // is waiting.
    if (m_pendingOutput.m_size == 0)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

void CMediaOpener::DispatchResult(CResult result)
{
    // A result carrying a media chunk has no bytes to send, so its buffer is released instead of
    // written.
    const bool chunk = MediaChunkResultPeek(result) != nullptr;
    switch (result.m_code) {
    // The open is done. Unconsumed bytes move to m_leftover for the next stage, and an opener
    // still without a direction is closed instead.
    case 0:
        result.m_buffer.Release();
        m_leftover.Release();
        m_leftover = m_readBuffer;
        m_readBuffer = CBuffer();
        if (m_direction == 0) {
            SetCloseReason(OPENER_REASON_NO_DIRECTION);
            Close();
            return;
        }
        m_phase = OPENER_PHASE_OPEN_COMPLETE;
        // The opener leaves polling: it unregisters directly if it is polling, otherwise it
        // schedules the leave as an event.
        m_closing = true;
        if (m_polling)
            UnregisterPoll();
        else
            Schedule(OPENER_EVENT_LEFT_POLL, nullptr);
        return;
    // Failure: the container's answer, if any, is written before closing.
    case 1:
        LogPrint(g_errorLog, "Failed opening stream on fd:%lld rfd:%lld", (long long)m_vfd, (long long)m_rfd);
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Close();
        return;
    // Wait for the next poll without doing anything.
    case 2:
        result.m_buffer.Release();
        return;
    // More data is already available, so run again at once.
    case 3:
        result.m_buffer.Release();
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        return;
    // Write the answer, then run again to continue the dialogue.
    case 4:
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        return;
    case kResultClose:
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Close();
        return;
    default:
        result.m_buffer.Release();
        return;
    }
}

CResult CMediaOpener::ReadStep()
{
    CResult result;
    // A TLS handshake still in progress, whether it wants to read or to write, is finished before
    // anything else is read.
    if (m_tlsState == SSL_ACCEPT_WANT_READ || m_tlsState == SSL_ACCEPT_WANT_WRITE) {
        int state = static_cast<CSslFile*>(m_file)->Accept();
        if (state == SSL_ACCEPT_FAILED) {
            SetCloseReasonWithCode(OPENER_REASON_TLS, state);
            result.InitCode(EResult::kFailed);
            return result;
        }
        m_tlsState = state;
        if (state != SSL_ACCEPT_DONE) {
            result.InitCode(EResult::kNothing);
            return result;
        }
    }
    // A play waiting for its download tries its file instead of reading.
    if (m_downloadWait)
        return RetryDownloadWait();
    // No reading while the host's consent is awaited or output is still queued; the bytes stay in
    // the socket, and answers keep their order.
    if (m_waiting || m_pendingOutput.m_size != 0) {
        result.InitCode(EResult::kNothing);
        return result;
    }
    if (m_transcoderWait)
        return CompleteTranscodedFile();
    return ReadAndOpen();
}


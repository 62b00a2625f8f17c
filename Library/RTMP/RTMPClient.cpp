// CRTMP: the client role. After the handshake the connection sends connect,
// createStream and then play (pulling) or publish (pushing), and only reads
// the replies it waits for; it never answers commands.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Library/RTMP/RTMPLog.h"

namespace
{
// Longest command name accepted from a reply. ParseReplyHeader refuses a longer leading string
// outright instead of reading part of it.
const uint32_t kMaxCommandName = 24;
// A property name longer than this comes back from ReadPropertyName marked truncated, and
// ParseOnStatusReply then skips its value instead of matching it against "level" or "code".
const uint32_t kMaxPropertyName = 15;

// Succeeds only when the next value is a number and reading it raised no decoder error. When the
// value is not a number, *value is left untouched and the result is false.
bool ReadNumberValue(IAMF* decoder, double* value)
{
    if (!decoder->IsNumber())
        return false;
    *value = decoder->ReadNumber();
    return !decoder->HasReadError();
}
} // namespace

// Builds connect in AMF0 and queues it on chunk stream 3 as message type 20 on message stream 0.
// The body is the name, transaction id 1, the command object, then an empty object.
// HandleConnectResponse recognises the reply by that id 1.
bool CRTMP::SendConnect()
{
    IAMF* coder = BeginBody(&m_amf0);
    coder->WriteString("connect");
    coder->WriteNumber(1);
    const SAMFProperty properties[] = {
        SAMFProperty::String("app", m_openParams.appName),
        SAMFProperty::String("flashver", "FMSc/1.0"),
        SAMFProperty::String("swfUrl", "file://C:/FlvPlayer.swf"),
        SAMFProperty::String("tcUrl", m_tcUrl != nullptr ? m_tcUrl : ""),
        SAMFProperty::Boolean("fpad", false),
        SAMFProperty::UInt("audioCodecs", 1025),
        SAMFProperty::UInt("videoCodecs", 128),
        SAMFProperty::UInt("videoFunction", 1),
        SAMFProperty::String("pageUrl", ""),
        SAMFProperty::UInt("objectEncoding", coder->GetEncoding()),
        SAMFProperty::End(),
    };
    coder->WriteObject(properties);
    const SAMFProperty empty[] = {SAMFProperty::End()};
    coder->WriteObject(empty);
    return QueueBody(coder, 3, 20, 0);
}

// Uses transaction id 2, the id HandleConnectResponse waits for after connect was accepted. A null
// takes the place of the command object.
bool CRTMP::SendCreateStream()
{
    IAMF* coder = BeginBody(&m_amf0);
    coder->WriteString("createStream");
    coder->WriteNumber(2);
    coder->WriteNull();
    return QueueBody(coder, 3, 20, 0);
}

// Goes on chunk stream 4 and on the message stream id taken from the createStream reply, so it
// must not be sent before that reply was parsed. The arguments are transaction id 0, null, the
// stream name, then -2, -1 and true.
bool CRTMP::SendPlay()
{
    IAMF* coder = BeginBody(&m_amf0);
    coder->WriteString("play");
    coder->WriteNumber(0);
    coder->WriteNull();
    coder->WriteStringLatin1(m_openParams.streamName);
    coder->WriteNumber(-2);
    coder->WriteNumber(-1);
    coder->WriteBoolean(true);
    return QueueBody(coder, 4, 20, static_cast<uint32_t>(m_messageStreamId));
}

// Like play, publish uses chunk stream 4, the created message stream and transaction id 0. The
// body ends with the stream name and the type "live".
bool CRTMP::SendPublish()
{
    IAMF* coder = BeginBody(&m_amf0);
    coder->WriteString("publish");
    coder->WriteNumber(0);
    coder->WriteNull();
    coder->WriteStringLatin1(m_openParams.streamName);
    coder->WriteString("live");
    return QueueBody(coder, 4, 20, static_cast<uint32_t>(m_messageStreamId));
}

// Attaches the decoder to the current body, then reads the command name into m_commandName and the
// transaction id that follows it. The name is emptied first, so a failed parse never leaves an
// older name for the error messages that print it. Returns false when there is no decoder, when
// the first value is not a string or is over 24 characters, or when the id is missing or
// unreadable.
bool CRTMP::ParseReplyHeader(double* transactionId)
{
    IAMF* d = m_message.decoder;
    m_commandName[0] = '\0';
    if (d == nullptr)
        return false;
    d->Attach(m_message.body, m_message.bodyLength);
    if (!d->IsString() || d->GetStringLength() > kMaxCommandName)
        return false;
    d->ReadStringN(m_commandName, kMaxCommandName);
    return !d->HasReadError() && ReadNumberValue(d, transactionId);
}

// 0 the awaited status (expectedCode null: any code), 1 level "error",
// 2 another reply, 3 unreadable.
int CRTMP::ParseOnStatusReply(const char* expectedCode, double expectedTransactionId)
{
    // A reply that is not onStatus, or that carries another transaction id, yields 2, so callers
    // keep waiting rather than fail.
    double transactionId = 0;
    if (!ParseReplyHeader(&transactionId))
        return 3;
    if (strcmp(m_commandName, "onStatus") != 0 || transactionId != expectedTransactionId)
        return 2;
    IAMF* d = m_message.decoder;
    // After the transaction id an onStatus must carry a null and then the info object; any other
    // layout counts as unreadable.
    if (!d->SkipNull() || !d->IsObject())
        return 3;
    SAMFObjectContext context;
    if (!d->BeginObject(&context))
        return 3;
    // Both buffers stay empty when the object lacks the property. A missing level therefore ends
    // in 2, never in 0 or 1.
    char level[8] = "";
    char code[64] = "";
    char name[kMaxPropertyName + 1];
    for (;;)
    {
        uint32_t reserved = 0;
        bool truncated = false;
        // ReadPropertyName returns false at the end of the object as well as on a fault; only a
        // pending decoder error turns that into 3.
        if (!d->ReadPropertyName(name, kMaxPropertyName, &reserved, &truncated))
        {
            if (d->HasReadError())
                return 3;
            break;
        }
        bool read = true;
        // A level is read only when it fits the 8-byte buffer with its NUL; a longer one is
        // skipped and stays empty. A code has no length check before it is read, and ReadStringN
        // is limited to 63 characters.
        if (!truncated && strcmp(name, "level") == 0 && d->IsString() && d->GetStringLength() < sizeof(level))
            read = d->ReadString(level);
        else if (!truncated && strcmp(name, "code") == 0 && d->IsString())
            read = d->ReadStringN(code, sizeof(code) - 1) >= 0;
        else
            read = d->SkipValue();
        if (!read || d->HasReadError())
            return 3;
    }
    // An error level wins whatever the code is. For example, level "error" with code
    // "NetStream.Play.Start" still returns 1.
    if (strcmp(level, "error") == 0)
        return 1;
    // With expectedCode "NetStream.Play.Start", a status-level reply whose code is
    // "NetStream.Play.Failed" returns 2 and the caller keeps waiting.
    if (strcmp(level, "status") == 0 && (expectedCode == nullptr || strcmp(code, expectedCode) == 0))
        return 0;
    return 2;
}

// Matches only an onStatus with transaction id 0 that carries the given code.
int CRTMP::ParseOnStatusCode(const char* expected)
{
    return ParseOnStatusReply(expected, 0);
}

// Accepts any code at level "status". The id handed back is simply the expected one, since only a
// reply with that id can produce 0 or 1.
int CRTMP::ParseOnStatusLevel(double expectedTransactionId, double* transactionId)
{
    *transactionId = expectedTransactionId;
    return ParseOnStatusReply(nullptr, expectedTransactionId);
}

// Client, state 2: connect, then createStream once connect was accepted.
void CRTMP::HandleConnectResponse()
{
    // The handler runs again on every step. m_subState 0 means connect has not been sent yet, so
    // connect is sent only once per attempt.
    if (m_subState == 0)
    {
        // Both flag sets are cleared, so a flag left by an earlier attempt cannot make a stale
        // reply match.
        m_requestFlags = 0;
        m_answeredFlags = 0;
        if (!SendConnect())
        {
            m_ok = false;
            return;
        }
        m_subState = 1;
        m_requestFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
    }
    QueueControlIfPending();
    while (NextMessage(RTMP_STATE_CONNECT))
    {
        // Messages other than commands are passed over. So are all commands once nothing is
        // awaited, because m_requestFlags is then 0.
        if (m_message.kind != RTMP_MSG_COMMAND || m_requestFlags == 0)
            continue;
        double transactionId = 0;
        if (!ParseReplyHeader(&transactionId))
        {
            RtmpError(4925, "Failed to parse response from server\r\n");
            m_ok = false;
            return;
        }
        // The connect reply is recognised by transaction id 1 alone. Its name then decides the
        // outcome: "_error", or any name other than "_result", ends the connection.
        if ((m_requestFlags & RTMP_REQUEST_CONNECT_OR_STATUS) != 0 && transactionId == 1)
        {
            m_requestFlags &= ~RTMP_REQUEST_CONNECT_OR_STATUS;
            m_answeredFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
            if (strcmp(m_commandName, "_result") != 0)
            {
                RtmpError(4948, "server refused connect command : \"%s\"\r\n", m_commandName);
                m_ok = false;
                return;
            }
            // createStream is sent only after connect was accepted, so the server always sees the
            // two commands in that order.
            if (!SendCreateStream())
            {
                m_ok = false;
                return;
            }
            m_requestFlags |= RTMP_REQUEST_CREATE_STREAM;
        }
        else if ((m_requestFlags & RTMP_REQUEST_CREATE_STREAM) != 0 && transactionId == 2)
        {
            m_requestFlags &= ~RTMP_REQUEST_CREATE_STREAM;
            m_answeredFlags |= RTMP_REQUEST_CREATE_STREAM;
            if (strcmp(m_commandName, "_result") != 0)
            {
                RtmpError(5009, "server refused createStream command : \"%s\"\r\n", m_commandName);
                m_ok = false;
                return;
            }
            IAMF* d = m_message.decoder;
            double id = 0;
            // The reply must carry an object or null and then the new stream id. An id outside 0
            // to 2147483647 ends the connection, because it must fit m_messageStreamId as an
            // int32_t. NaN fails both comparisons and is refused the same way.
            if (!d->SkipObjectOrNull() || !ReadNumberValue(d, &id) || !(id >= 0 && id <= 2147483647.0))
            {
                m_ok = false;
                return;
            }
            m_messageStreamId = static_cast<int32_t>(id);
            // Reset so that the next state's handler sends its command on its first pass.
            m_subState = 0;
            if (m_publishing)
            {
                m_state = RTMP_STATE_PUBLISH_REQUEST;
            }
            else
            {
                // A buffer length is sent only when playing and only when m_bufferLengthMs is
                // nonzero. A failed send ends the connection before play is even tried.
                if (m_bufferLengthMs != 0 && !SendSetBufferLength())
                {
                    m_ok = false;
                    return;
                }
                // Marked before play is sent, since a playing client is the side that receives the
                // media.
                m_receivesMedia = true;
                m_state = RTMP_STATE_PLAY_REQUEST;
            }
        }
    }
}

// Client, state 4: play, then the media setup once the server starts it.
void CRTMP::HandleClientPlayState()
{
    if (m_subState == 0)
    {
        if (!SendPlay())
        {
            m_ok = false;
            return;
        }
        m_subState = 1;
        // The same request bit that tracked the connect reply now tracks the awaited onStatus for
        // play.
        m_requestFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
    }
    QueueControlIfPending();
    while (NextMessage(RTMP_STATE_PLAY_REQUEST))
    {
        // Only commands on the created message stream count. An onStatus on stream 0 or on any
        // other stream is ignored.
        if (m_message.kind != RTMP_MSG_COMMAND || (m_requestFlags & RTMP_REQUEST_CONNECT_OR_STATUS) == 0 ||
            m_message.streamOrEvent != static_cast<uint32_t>(m_messageStreamId))
            continue;
        // Other replies (2) and unreadable ones (3) are ignored and waiting goes on; only an error
        // level ends the connection.
        const int status = ParseOnStatusCode("NetStream.Play.Start");
        if (status == 0)
        {
            m_requestFlags &= ~RTMP_REQUEST_CONNECT_OR_STATUS;
            m_answeredFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
            // The receive side is reset before the switch, and m_subState returns to 0 so the
            // receive setup state starts at its first pass.
            ResetReceive();
            m_subState = 0;
            m_state = RTMP_STATE_RECEIVE_SETUP;
            m_classRow = kRowReceiveSetup;
        }
        else if (status == 1)
        {
            RtmpError(5080, "server refused play command : \"%s\"\r\n", m_commandName);
            m_ok = false;
            return;
        }
    }
}

// Client, state 7: publish and Set Chunk Size, the stream's headers once the
// server accepted, state 8 once they left.
void CRTMP::HandleClientPublishState()
{
    if (m_subState == 0)
    {
        // Set Chunk Size is queued right after publish, before any reply has been read; either one
        // failing ends the connection.
        if (!SendPublish() || !SendSetChunkSize())
        {
            m_ok = false;
            return;
        }
        m_subState = 1;
        m_requestFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
    }
    QueueControlIfPending();
    while (NextMessage(RTMP_STATE_PUBLISH_REQUEST))
    {
        if (m_message.kind != RTMP_MSG_COMMAND || (m_requestFlags & RTMP_REQUEST_CONNECT_OR_STATUS) == 0 ||
            m_message.streamOrEvent != static_cast<uint32_t>(m_messageStreamId))
            continue;
        double transactionId = 0;
        // Any status-level onStatus with transaction id 0 counts as acceptance, whatever its code.
        const int status = ParseOnStatusLevel(0, &transactionId);
        if (status == 0)
        {
            m_requestFlags &= ~RTMP_REQUEST_CONNECT_OR_STATUS;
            m_answeredFlags |= RTMP_REQUEST_CONNECT_OR_STATUS;
            // The stream's headers are queued only once the server has accepted publish.
            // m_subState then marks that they are on their way.
            if (!SendStreamHeaders(false))
            {
                m_ok = false;
                return;
            }
            m_subState = RTMP_SUBSTATE_PUBLISH_STARTING;
        }
        else if (status == 1)
        {
            RtmpError(6038, "server refused publish command : \"%s\"\r\n", m_commandName);
            m_ok = false;
            return;
        }
    }
    // m_ok may also have been cleared while messages were read; the state is then left as it is.
    if (!m_ok)
        return;
    // The move to sending waits until the output queue is empty (m_outHead null), that is, until
    // the headers have all left. Until then each pass checks again.
    if (m_state == RTMP_STATE_PUBLISH_REQUEST && m_subState == RTMP_SUBSTATE_PUBLISH_STARTING && m_outHead == nullptr)
    {
        m_state = RTMP_STATE_SENDING;
        m_subState = 0;
        m_classRow = kRowSending;
    }
}

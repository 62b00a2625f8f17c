// CRTMP: the commands of the peer in the server role and their replies.
//
// Every handler reads its arguments with the decoder that the chunk layer
// chose for the command and answers with the same encoding. A refused
// command gets its error reply and the connection goes on; ok is cleared only
// when a reply cannot be built or queued.
#include "Library/RTMP/RTMP.h"

#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/Util/MediaUtils.h"

namespace
{
const uint32_t kMaxCommandName = 24;
const uint32_t kMaxPropertyName = 15;
// Longest application and stream name accepted. The name buffers filled with ReadString are
// declared as this plus one byte for the NUL.
const uint32_t kMaxName = 255;
const uint32_t kDescriptionSize = 127; // 126 characters and the NUL
// Window acknowledgement size announced after a successful connect.
const uint32_t kWindowAckSize = 5000000;
// Total size of the message PutUserControl writes. HandleSeek reserves exactly this much before
// and after its onStatus.
const uint32_t kUserControlLength = 18;

// Request types stored through QueueRequest and carried on the output queue.
enum : uint32_t
{
    REQUEST_SEEK = 1,
    REQUEST_PAUSE = 2,
    REQUEST_UNPAUSE = 3,
    REQUEST_CLOSE = 5,
};

// A user control message (event, stream id) on chunk stream 2: 18 bytes.
void PutUserControl(uint8_t* p, uint16_t event, uint32_t streamId)
{
    // The first twelve bytes are fixed, and the event and stream id follow big-endian. For
    // example, event 1 for stream 1 makes the last six bytes 00 01 00 00 00 01.
    const uint8_t bytes[kUserControlLength] = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0,
                                               static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event),
                                               static_cast<uint8_t>(streamId >> 24),
                                               static_cast<uint8_t>(streamId >> 16),
                                               static_cast<uint8_t>(streamId >> 8), static_cast<uint8_t>(streamId)};
    memcpy(p, bytes, sizeof(bytes));
}

// Bodies written with encoding 3 go out as message type 17, and every other encoding as type 20. A
// reply's type thus follows the encoding of the coder that wrote it.
uint8_t CommandType(const IAMF* coder)
{
    return coder->GetEncoding() == 3 ? 17 : 20;
}

// Reads a number; false when there is none.
bool ReadNumberValue(IAMF* decoder, double* value)
{
    if (!decoder->IsNumber())
        return false;
    *value = decoder->ReadNumber();
    return !decoder->HasReadError();
}

// Same pattern as ReadNumberValue, for a boolean.
bool ReadBooleanValue(IAMF* decoder, bool* value)
{
    if (!decoder->IsBoolean())
        return false;
    *value = decoder->ReadBoolean();
    return !decoder->HasReadError();
}
} // namespace

// Values of zero or less give 0, and so does NaN, since !(v > 0) is true for it. Values of
// 4294967295 or more saturate, and the rest are truncated. For example, 2.9 gives 2, -1 gives 0
// and 5e9 gives 0xFFFFFFFF.
uint32_t CRTMP::ClampToU32(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// ---- message writing ----

IAMF* CRTMP::BeginBody(IAMF* coder)
{
    // Without the area the coder has no room: the body fails to write.
    if (EnsureAreas())
        coder->Attach(m_outMessage + kOutHeaderSize, kOutBodySize);
    else
        coder->Attach(nullptr, 0);
    // Every body starts at the same offset in m_outMessage, leaving kOutHeaderSize bytes in front
    // for the header that PutMessageHeader writes afterwards.
    coder->SetWriteMode();
    return coder;
}

void CRTMP::PutMessageHeader(uint8_t csid, uint8_t typeId, uint32_t streamId, uint32_t length)
{
    PutHeader(m_outMessage, csid, length, typeId, streamId);
}

// A type 0 header: csid, time 0, length, type, stream id (little-endian).
void CRTMP::PutHeader(uint8_t* h, uint8_t csid, uint32_t length, uint8_t typeId, uint32_t streamId)
{
    // The length is 24-bit big-endian and the stream id little-endian. For example, length 300
    // gives bytes 00 01 2C, and stream 1 gives 01 00 00 00.
    h[0] = csid;
    h[1] = h[2] = h[3] = 0;
    h[4] = static_cast<uint8_t>(length >> 16);
    h[5] = static_cast<uint8_t>(length >> 8);
    h[6] = static_cast<uint8_t>(length);
    h[7] = typeId;
    h[8] = static_cast<uint8_t>(streamId);
    h[9] = static_cast<uint8_t>(streamId >> 8);
    h[10] = static_cast<uint8_t>(streamId >> 16);
    h[11] = static_cast<uint8_t>(streamId >> 24);
}

bool CRTMP::QueueBody(IAMF* coder, uint8_t csid, uint8_t typeId, uint32_t streamId)
{
    // A coder that failed while writing queues nothing, and the caller sees false. This includes a
    // coder attached to no area.
    if (coder->HasWriteError())
        return false;
    // The coder's position after writing is the body length that goes into the header.
    const uint32_t length = coder->GetPosition();
    PutMessageHeader(csid, typeId, streamId, length);
    return QueueMessage(m_outMessage, kOutHeaderSize, length, nullptr);
}

namespace
{
// With withEncoding false, the fourth entry is End, so the object ends right after description.
// With it true, objectEncoding is added before the closing End.
void WriteInfo(IAMF* coder, const char* level, const char* code, const char* description, bool withEncoding,
               uint32_t encoding)
{
    SAMFProperty info[] = {SAMFProperty::String("level", level), SAMFProperty::String("code", code),
                           SAMFProperty::String("description", description),
                           withEncoding ? SAMFProperty::UInt("objectEncoding", encoding) : SAMFProperty::End(),
                           SAMFProperty::End()};
    coder->WriteObject(info);
}
} // namespace

bool CRTMP::SendConnectResult(bool success, const char* format, ...)
{
    // vsnprintf keeps at most 126 characters of the formatted text, so a longer description is
    // cut, not refused.
    char description[kDescriptionSize];
    va_list args;
    va_start(args, format);
    vsnprintf(description, sizeof(description), format, args);
    va_end(args);
    IAMF* coder = BeginBody(m_replyCoder);
    coder->WriteString(success ? "_result" : "_error");
    coder->WriteNumber(1);
    // The server properties object goes first, and the info object follows it.
    SAMFProperty server[] = {SAMFProperty::String("fmsVer", "FMS/3,0,1,123"), SAMFProperty::UInt("capabilities", 31),
                             SAMFProperty::End()};
    coder->WriteObject(server);
    // The objectEncoding reported is that of the coder HandleConnect negotiated. Without one, the
    // encoding of the reply coder is used.
    const IAMF* negotiated = m_negotiatedCoder != nullptr ? m_negotiatedCoder : m_replyCoder;
    WriteInfo(coder, success ? "status" : "error",
              success ? "NetConnection.Connect.Success" : "NetConnection.Connect.Failed", description, true,
              negotiated->GetEncoding());
    // Connect replies go on chunk stream 3 and message stream 0.
    return QueueBody(coder, 3, CommandType(coder), 0);
}

// The body is "_error", the caller's transaction id, an empty command object, then an error info
// object without objectEncoding.
bool CRTMP::SendCallError(double transactionId, const char* code, const char* format, ...)
{
    char description[kDescriptionSize];
    va_list args;
    va_start(args, format);
    vsnprintf(description, sizeof(description), format, args);
    va_end(args);
    IAMF* coder = BeginBody(m_replyCoder);
    coder->WriteString("_error");
    coder->WriteNumber(transactionId);
    SAMFProperty empty[] = {SAMFProperty::End()};
    coder->WriteObject(empty);
    WriteInfo(coder, "error", code, description, false, 0);
    return QueueBody(coder, 3, CommandType(coder), 0);
}

// The body is "_result", the transaction id, null, then stream id 1. That is the same value
// HandleCreateStream stores in m_messageStreamId.
bool CRTMP::SendCreateStreamResult(double transactionId)
{
    IAMF* coder = BeginBody(m_replyCoder);
    coder->WriteString("_result");
    coder->WriteNumber(transactionId);
    coder->WriteNull();
    coder->WriteNumber(1);
    return QueueBody(coder, 3, CommandType(coder), 0);
}

// Unlike SendCallError, the info object sits where the command object would be, and a number 0
// follows it.
bool CRTMP::SendCreateStreamError(double transactionId, const char* format, ...)
{
    char description[kDescriptionSize];
    va_list args;
    va_start(args, format);
    vsnprintf(description, sizeof(description), format, args);
    va_end(args);
    IAMF* coder = BeginBody(m_replyCoder);
    coder->WriteString("_error");
    coder->WriteNumber(transactionId);
    WriteInfo(coder, "error", "NetConnection.CreateStream.Failed", description, false, 0);
    coder->WriteNumber(0);
    return QueueBody(coder, 3, CommandType(coder), 0);
}

// Writes the header and body into m_outMessage and queues nothing. Callers read the length back
// from the header bytes and either queue the message or chunk it into their own buffer.
bool CRTMP::WriteOnStatus(uint32_t streamId, double transactionId, const char* code, const char* level,
                          const char* format, va_list args)
{
    (void)streamId;
    char description[kDescriptionSize];
    vsnprintf(description, sizeof(description), format, args);
    // Falls back to AMF0 while no command has set m_replyCoder.
    IAMF* coder = BeginBody(m_replyCoder != nullptr ? m_replyCoder : &m_amf0);
    coder->WriteString("onStatus");
    coder->WriteNumber(transactionId);
    coder->WriteNull();
    WriteInfo(coder, level, code, description, false, 0);
    if (coder->HasWriteError())
        return false;
    // onStatus goes on chunk stream 4, on the message stream id the caller gives.
    PutMessageHeader(4, CommandType(coder), streamId, coder->GetPosition());
    return true;
}

bool CRTMP::SendOnStatus(uint32_t streamId, double transactionId, const char* code, const char* level,
                         const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = WriteOnStatus(streamId, transactionId, code, level, format, args);
    va_end(args);
    if (!written)
        return false;
    const uint8_t* h = m_outMessage;
    // Reads back the 24-bit length that PutHeader stored in bytes 4 to 6.
    const uint32_t length = (static_cast<uint32_t>(h[4]) << 16) | (static_cast<uint32_t>(h[5]) << 8) | h[6];
    return QueueMessage(m_outMessage, kOutHeaderSize, length, nullptr);
}

// Builds a chunked onStatus, ready to send, in a fresh buffer. It has before zeroed bytes in front
// and after zeroed bytes behind it, which the caller may fill; HandleSeek puts user control
// messages there. out is emptied first, so it holds nothing after a failure.
bool CRTMP::BuildOnStatus(CBuffer& out, uint32_t before, uint32_t after, uint32_t streamId, double transactionId,
                          const char* code, const char* level, const char* format, ...)
{
    out = CBuffer();
    va_list args;
    va_start(args, format);
    const bool written = WriteOnStatus(streamId, transactionId, code, level, format, args);
    va_end(args);
    if (!written)
        return false;
    const uint8_t* h = m_outMessage;
    const uint32_t length = (static_cast<uint32_t>(h[4]) << 16) | (static_cast<uint32_t>(h[5]) << 8) | h[6];
    // This is the space ChunkInto fills when it splits the header and body into chunks.
    const uint32_t chunked = ChunkedLength(kOutHeaderSize, length);
    uint8_t* data = static_cast<uint8_t*>(TrackedNewArrayNothrow(before + chunked + after, TAVO_HERE));
    if (data == nullptr)
        return false;
    // The whole buffer is zeroed, so gaps the caller leaves unfilled hold zeros.
    memset(data, 0, before + chunked + after);
    ChunkInto(data + before, m_outMessage, kOutHeaderSize, length);
    out.InitArray(data, before + chunked + after);
    return true;
}

// On success, both buffers move into the request and the caller's copies are left empty. On an
// allocation failure, both are released. Either way the caller must not use them afterwards.
bool CRTMP::QueueRequest(uint32_t type, uint32_t value, CBuffer& success, CBuffer& failure)
{
    SRtmpRequest* request = TrackedConstruct<SRtmpRequest>(TAVO_HERE);
    SRtmpOutputNode* node = request != nullptr ? TrackedConstruct<SRtmpOutputNode>(TAVO_HERE) : nullptr;
    if (node == nullptr)
    {
        TrackedDestroy(request, TAVO_HERE);
        success.Release();
        failure.Release();
        return false;
    }
    request->type = type;
    request->value = value;
    request->successReply = success;
    request->failureReply = failure;
    success = CBuffer();
    failure = CBuffer();
    node->kind = RTMP_OUTPUT_REQUEST;
    node->data = reinterpret_cast<uint8_t*>(request);
    // The node points at the request and is marked RTMP_OUTPUT_REQUEST, so it travels through the
    // same output queue as ordinary messages.
    node->size = sizeof(SRtmpRequest);
    AppendOutput(node);
    return true;
}

// A refused command whose error reply was queued leaves the connection running; only a reply that
// could not be queued clears m_ok.
void CRTMP::FailReply(bool queued)
{
    if (!queued)
        m_ok = false;
}

// ---- dispatch ----

// Reads the command name (a string of at most 24 characters) with the
// decoder the chunk layer chose for the body and calls its handler. A body
// that does not begin with such a string, and a name without a handler, are
// dropped without reply.
void CRTMP::DispatchCommand()
{
    IAMF* decoder = m_message.decoder;
    m_commandName[0] = '\0';
    if (decoder == nullptr)
        return;
    decoder->Attach(m_message.body, m_message.bodyLength);
    if (!decoder->IsString() || decoder->GetStringLength() > kMaxCommandName)
        return;
    decoder->ReadStringN(m_commandName, kMaxCommandName);
    if (decoder->HasReadError())
    {
        // The name is cleared on a read error, so no handler runs and no message can print a
        // partial name.
        m_commandName[0] = '\0';
        return;
    }
    // Names are compared exactly and case-sensitively.
    static const struct
    {
        const char* name;
        void (CRTMP::*handler)();
    } kHandlers[] = {
        {"connect", &CRTMP::HandleConnect},
        {"call", &CRTMP::HandleCall},
        {"createStream", &CRTMP::HandleCreateStream},
        {"closeStream", &CRTMP::HandleCloseStream},
        {"deleteStream", &CRTMP::HandleDeleteStream},
        {"play", &CRTMP::HandlePlay},
        {"play2", &CRTMP::HandlePlay2},
        {"publish", &CRTMP::HandlePublish},
        {"seek", &CRTMP::HandleSeek},
        {"pause", &CRTMP::HandlePause},
        {"receiveVideo", &CRTMP::HandleReceiveVideo},
        {"receiveAudio", &CRTMP::HandleReceiveAudio},
    };
    for (const auto& h : kHandlers)
    {
        if (strcmp(m_commandName, h.name) == 0)
        {
            // The command's own decoder becomes the reply coder, so every reply the handler sends
            // uses the command's encoding.
            m_replyCoder = decoder;
            (this->*h.handler)();
            return;
        }
    }
}

// True while no stream was created (-1), or when the message names a stream id other than the
// created one.
bool CRTMP::IsUnexistingStream() const
{
    return m_messageStreamId == -1 || m_message.streamOrEvent != static_cast<uint32_t>(m_messageStreamId);
}

// The error onStatus goes on the stream id the message named, and that id is repeated in the
// description.
bool CRTMP::ReplyUnexistingStream(double transactionId, const char* code)
{
    return SendOnStatus(m_message.streamOrEvent, transactionId, code, "error",
                        "command sent to unexisting stream %u (this is value of the message stream id)",
                        m_message.streamOrEvent);
}

// ---- NetConnection commands ----

void CRTMP::HandleConnect()
{
    // The command's decoder is the default, so an error reply sent before objectEncoding was read
    // reports that decoder's encoding.
    IAMF* d = m_message.decoder;
    m_negotiatedCoder = d;
    if (m_message.streamOrEvent != 0)
        return FailReply(SendConnectResult(false, "message stream id must be 0 for \"connect\" command"));
    // Before the connect state the handshake is not finished yet.
    if (m_state < RTMP_STATE_CONNECT)
        return FailReply(SendConnectResult(false, "get \"connect\" call in the wrong state, expecting \"connect\" "
                                                  "command after handshake phase completed"));
    // Past the connect state, or in it with connect already handled, the command is refused as a
    // repeat.
    if (m_state > RTMP_STATE_CONNECT || m_subState != RTMP_SUBSTATE_AWAIT_CONNECT)
        return FailReply(SendConnectResult(false, "connection to a server application instance established already"));
    double transactionId = 0;
    if (!ReadNumberValue(d, &transactionId))
        return FailReply(SendConnectResult(false, "error parsing transaction id"));
    if (transactionId != 1)
        return FailReply(SendConnectResult(false, "transaction Id must be 1 for \"connect\" command"));
    if (!d->IsObject())
        return FailReply(SendConnectResult(false, "command object expected right after transactionId"));
    SAMFObjectContext context;
    if (!d->BeginObject(&context))
        return FailReply(SendConnectResult(false, "failed to parse command object"));
    bool haveApp = false;
    bool haveUrl = false;
    bool any = false;
    char name[kMaxPropertyName + 1];
    // Holds the last property name parsed without error, for the error message. It stays empty
    // when the first property fails.
    char previous[kMaxPropertyName + 1] = "";
    for (;;)
    {
        uint32_t reserved = 0;
        bool truncated = false;
        if (!d->ReadPropertyName(name, kMaxPropertyName, &reserved, &truncated))
        {
            if (d->HasReadError())
                return FailReply(SendConnectResult(false,
                                                   "error reading property name in command object, previous "
                                                   "successfully parsed property is \"%s\"",
                                                   previous));
            break;
        }
        any = true;
        bool valueRead = true;
        // Truncated and empty names are skipped without matching, so a long name that merely
        // begins with "app" never counts as app.
        if (truncated || name[0] == '\0')
        {
            valueRead = d->SkipValue();
        }
        else if (strcmp(name, "app") == 0)
        {
            if (!d->IsString())
            {
                valueRead = false;
            }
            else
            {
                // The length is checked before reading, so only 1 to 255 characters reach
                // ReadString.
                const uint32_t length = d->GetStringLength();
                if (length == 0)
                    return FailReply(SendConnectResult(false, "empty application name"));
                if (length > kMaxName)
                    return FailReply(SendConnectResult(
                        false, "too long application name, at max %u characters supported for application name",
                        kMaxName));
                valueRead = d->ReadString(m_appName);
                size_t n = strlen(m_appName);
                // Trailing slashes are stripped, so "live//" becomes "live". "///" becomes empty
                // and leaves haveApp false, so connect is refused later as lacking an app. A
                // repeated app property overwrites the earlier one, haveApp included.
                while (n > 0 && m_appName[n - 1] == '/')
                    m_appName[--n] = '\0';
                haveApp = valueRead && n > 0;
            }
        }
        else if (strcmp(name, "tcUrl") == 0)
        {
            if (!d->IsString())
            {
                valueRead = false;
            }
            else
            {
                const uint32_t length = d->GetStringLength();
                // Sized to the string plus its NUL. An allocation failure ends the connection with
                // no reply at all.
                char* url = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
                if (url == nullptr)
                {
                    m_ok = false;
                    return;
                }
                valueRead = d->ReadString(url);
                if (valueRead)
                {
                    // A repeated tcUrl frees and replaces the earlier one. When reading fails, the
                    // old one stays and the command is refused just below.
                    TrackedDeleteArray(m_tcUrl, TAVO_HERE);
                    m_tcUrl = url;
                    haveUrl = true;
                }
                else
                {
                    TrackedDeleteArray(url, TAVO_HERE);
                }
            }
        }
        else if (strcmp(name, "objectEncoding") == 0)
        {
            double value = 0;
            // The value must be a whole number in the uint32 range. 3.5 and -1 fail here as an
            // unreadable value, while a whole number other than 0 or 3 gets its own error.
            valueRead = ReadNumberValue(d, &value) && value >= 0 && value <= 4294967295.0 &&
                        value == static_cast<double>(static_cast<uint32_t>(value));
            if (valueRead)
            {
                const uint32_t encoding = static_cast<uint32_t>(value);
                // The chosen coder is what SendConnectResult reports as objectEncoding.
                if (encoding == 0)
                    m_negotiatedCoder = &m_amf0;
                else if (encoding == 3)
                    m_negotiatedCoder = &m_amf3;
                else
                    return FailReply(
                        SendConnectResult(false, "invalid value for objectEncoding - %u, 0 or 3 expected", encoding));
            }
        }
        else
        {
            valueRead = d->SkipValue();
        }
        if (!valueRead || d->HasReadError())
            return FailReply(SendConnectResult(
                false, "error parsing property value in command object, property name is \"%s\"", name));
        // Both buffers have the same size, so the whole name, NUL included, is copied.
        memcpy(previous, name, sizeof(previous));
    }
    // Only an object with no properties at all is refused here. An object with properties but no
    // app is caught by the next check.
    if (!any)
        return FailReply(SendConnectResult(false, "command object is empty"));
    if (!haveApp)
        return FailReply(SendConnectResult(
            false, "application name (\"app\" property) is not specified in the command object"));
    if (!haveUrl)
        return FailReply(SendConnectResult(
            false, "URL of the server (\"tcUrl\" property) is not specified in the command object"));
    // In order: Stream Begin for stream 0, the "_result", then the window acknowledgement size.
    // Any failure ends the connection.
    if (!SendStreamBegin(0) || !SendConnectResult(true, "Connection succeeded.") || !SendWindowAckSize(kWindowAckSize))
    {
        m_ok = false;
        return;
    }
    // From here on createStream is accepted.
    m_state = RTMP_STATE_CONNECTED;
    m_subState = RTMP_SUBSTATE_NO_STREAM;
}

void CRTMP::HandleCall()
{
    // "call" is always refused. Without a readable transaction id, the error goes out with id 0.
    double transactionId = 0;
    if (!ReadNumberValue(m_message.decoder, &transactionId))
        return FailReply(SendCallError(0, "NetConnection.Call.Failed", "error parsing transaction id"));
    FailReply(SendCallError(transactionId, "NetConnection.Call.Failed", "\"call\" command not supported"));
}

void CRTMP::HandleCreateStream()
{
    if (m_message.streamOrEvent != 0)
        return FailReply(SendCreateStreamError(0, "message stream id must be 0 for \"createStream\" command"));
    double transactionId = 0;
    if (!ReadNumberValue(m_message.decoder, &transactionId))
        return FailReply(SendCreateStreamError(0, "error parsing transaction id"));
    // Only one stream per connection: the first createStream after connect gets id 1. Any later
    // one, in the connected state or any state after it, is refused.
    if (m_state == RTMP_STATE_CONNECTED && m_subState == RTMP_SUBSTATE_NO_STREAM)
    {
        m_messageStreamId = 1;
        m_subState = RTMP_SUBSTATE_STREAM_CREATED;
        return FailReply(SendCreateStreamResult(transactionId));
    }
    if (m_state >= RTMP_STATE_CONNECTED)
        return FailReply(SendCreateStreamError(transactionId, "supporting only one stream per connection"));
    FailReply(SendCreateStreamError(transactionId,
                                    "can not create stream as connection to the server application instance not "
                                    "established - \"connect\" command not issued or failed)"));
}

// ---- NetStream commands ----

void CRTMP::HandleCloseStream()
{
    // closeStream without a transaction id is dropped without a reply.
    double transactionId = 0;
    if (!ReadNumberValue(m_message.decoder, &transactionId))
        return;
    // Stream 0 belongs to the connection itself and cannot be closed.
    if (m_message.streamOrEvent == 0)
        return FailReply(SendOnStatus(0, transactionId, "NetStream.Failed", "error",
                                      "failed to close stream, invalid message stream id: 0"));
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(transactionId, "NetStream.Failed"));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    CBuffer success;
    CBuffer failure;
    // The close is carried out through the output queue as REQUEST_CLOSE, with NetStream.Play.Stop
    // as its success reply and an empty failure reply. Failing to build or queue it ends the
    // connection.
    if (!BuildOnStatus(success, 0, 0, id, transactionId, "NetStream.Play.Stop", "status", "closed stream %u", id) ||
        !QueueRequest(REQUEST_CLOSE, 0, success, failure))
        m_ok = false;
}

void CRTMP::HandleDeleteStream()
{
    IAMF* d = m_message.decoder;
    double transactionId = 0;
    double streamId = 0;
    // Expects a transaction id, a null, then the stream id; any other layout is dropped without a
    // reply.
    if (!ReadNumberValue(d, &transactionId) || !d->SkipNull() || !ReadNumberValue(d, &streamId))
        return;
    // A message on stream 0 may delete the stream; a message on any other stream must name the
    // created one.
    if (m_message.streamOrEvent != 0 && IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(transactionId, "NetStream.Failed"));
    // Used only in the error text. For example, 7.9 prints as 7 and -3 as 0.
    const uint32_t given = ClampToU32(streamId);
    // The number must equal the created id exactly: 1.0 matches id 1, but 1.5 does not.
    if (m_messageStreamId == -1 || streamId != static_cast<double>(m_messageStreamId))
        return FailReply(SendOnStatus(m_message.streamOrEvent, transactionId, "NetStream.Failed", "error",
                                      "stream, specified for deletion (stream iD %u), does not exist", given));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    // While m_receivesMedia is set, the Play.Stop status is sent at once and no close request is
    // queued.
    if (m_receivesMedia)
        return FailReply(SendOnStatus(id, transactionId, "NetStream.Play.Stop", "status", "deleted stream %u", id));
    CBuffer success;
    CBuffer failure;
    if (BuildOnStatus(success, 0, 0, id, transactionId, "NetStream.Play.Stop", "status", "deleted stream %u", id))
    {
        if (!QueueRequest(REQUEST_CLOSE, 0, success, failure))
            m_ok = false;
        return;
    }
    // Reached only when the success reply could not be built; an error onStatus is sent instead.
    FailReply(SendOnStatus(id, transactionId, "NetStream.Failed", "error", "failed to parse \"deleteStream\" command"));
}

void CRTMP::HandlePlay()
{
    IAMF* d = m_message.decoder;
    // Remembered even when play is then refused.
    m_playCoder = d;
    const char* const failed = "NetStream.Play.Failed";
    double transactionId = 0;
    // A missing transaction id is taken as 0. It is kept in m_playTransactionId, which ReportError
    // reuses for StreamNotFound.
    if (!ReadNumberValue(d, &transactionId))
        transactionId = 0;
    m_playTransactionId = transactionId;
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(transactionId, failed));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    if (m_state != RTMP_STATE_CONNECTED || m_subState != RTMP_SUBSTATE_STREAM_CREATED)
        return FailReply(
            SendOnStatus(id, transactionId, failed, "error", "connection is in playing or publishing state already"));
    // HasReadError catches a transaction id whose read failed partway.
    if (d->HasReadError() || !d->SkipNull() || !d->IsString())
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "failed to parse \"play\" command"));
    const uint32_t length = d->GetStringLength();
    if (length == 0)
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "empty stream name"));
    if (length > kMaxName)
        return FailReply(SendOnStatus(id, transactionId, failed, "error",
                                      "too long stream name, maximum length of %u chars supported", kMaxName));
    char name[kMaxName + 1];
    double start = -2;
    double duration = -1;
    bool reset = true;
    bool parsed = d->ReadString(name);
    // start, duration and reset are optional, and each is read only while the body has more
    // values. The defaults stay -2, -1 and true. A value that is present but has the wrong type
    // fails the parse.
    if (parsed && !d->IsAtEnd())
        parsed = ReadNumberValue(d, &start);
    if (parsed && !d->IsAtEnd())
        parsed = ReadNumberValue(d, &duration);
    if (parsed && !d->IsAtEnd())
        parsed = ReadBooleanValue(d, &reset);
    if (!parsed)
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "failed to parse \"play\" command"));
    if (!reset)
        return FailReply(SendOnStatus(id, transactionId, failed, "error",
                                      "currently play lists are not supported, \"reset\" field must be true"));
    // Values below -2 are raised to -2. For example, -5 becomes -2, and m_playStartMs keeps its
    // earlier value.
    if (start < -2)
        start = -2;
    memcpy(m_streamName, name, sizeof(m_streamName));
    // Only a start of zero or more sets m_playStartMs, in milliseconds: 1.5 gives 1500.
    if (start >= 0)
        m_playStartMs = ClampToU32(start * 1000);
    // Play only records the request: no reply is sent here, m_state stays connected, and
    // m_subState marks play as accepted.
    m_streamMode = 2;
    m_receivesMedia = false;
    m_subState = RTMP_SUBSTATE_PLAY_ACCEPTED;
    memcpy(m_openParams.appName, m_appName, sizeof(m_openParams.appName));
    memcpy(m_openParams.streamName, m_streamName, sizeof(m_openParams.streamName));
    m_openParams.direction = STREAM_DIRECTION_PLAY;
}

// Commands we know but do not carry out: the failure status for the stream.
void CRTMP::RefuseUnsupported(const char* command, const char* failed)
{
    // Replies with transaction id 0, whatever id the command carried.
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(0, failed));
    FailReply(SendOnStatus(static_cast<uint32_t>(m_messageStreamId), 0, failed, "error",
                           "\"%s\" command is not supported currently", command));
}

void CRTMP::HandlePlay2()
{
    RefuseUnsupported("play2", "NetStream.Play2.Failed");
}

void CRTMP::HandlePublish()
{
    IAMF* d = m_message.decoder;
    const char* const failed = "NetStream.Publish.Failed";
    double transactionId = 0;
    // Unlike play, a missing transaction id is a parse failure. It is reported only after the
    // stream and state checks, which reply with id 0.
    const bool haveId = ReadNumberValue(d, &transactionId);
    if (!haveId)
        transactionId = 0;
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(transactionId, failed));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    if (m_state != RTMP_STATE_CONNECTED || m_subState != RTMP_SUBSTATE_STREAM_CREATED)
        return FailReply(
            SendOnStatus(id, transactionId, failed, "error", "connection is in playing or publishing state already"));
    if (!haveId || !d->SkipNull() || !d->IsString())
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "failed to parse \"publish\" command"));
    const uint32_t length = d->GetStringLength();
    if (length == 0)
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "empty stream name"));
    if (length > kMaxName)
        return FailReply(SendOnStatus(id, transactionId, failed, "error",
                                      "too long stream name, maximum length of %u chars supported", kMaxName));
    char name[kMaxName + 1];
    // A type string must follow the name.
    if (!d->ReadString(name) || !d->IsString())
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "failed to parse \"publish\" command"));
    // Types over 6 characters are refused before reading, so the type fits type[8] with its NUL.
    if (d->GetStringLength() > 6)
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "unknown publishing type"));
    char type[8];
    if (!d->ReadString(type))
        return FailReply(SendOnStatus(id, transactionId, failed, "error", "failed to parse \"publish\" command"));
    if (strcmp(type, "live") != 0)
        return FailReply(
            SendOnStatus(id, transactionId, failed, "error", "currently publishing type \"live\" is supported only"));
    memcpy(m_streamName, name, sizeof(m_streamName));
    // Set Chunk Size goes out before the Publish.Start status; if either fails, the connection
    // ends.
    if (!SendSetChunkSize() ||
        !SendOnStatus(id, transactionId, "NetStream.Publish.Start", "status", "started publishing"))
    {
        m_ok = false;
        return;
    }
    // Publish goes straight into receive setup, unlike play, which stays in the connected state.
    m_streamMode = 1;
    m_receivesMedia = true;
    ResetReceive();
    m_state = RTMP_STATE_RECEIVE_SETUP;
    m_subState = 0;
    m_classRow = kRowReceiveSetup;
    memcpy(m_openParams.appName, m_appName, sizeof(m_openParams.appName));
    memcpy(m_openParams.streamName, m_streamName, sizeof(m_openParams.streamName));
    m_openParams.direction = STREAM_DIRECTION_PUBLISH;
}

// Seek and pause outside the states that allow them: the failure status,
// telling a stream still opening from one that went wrong.
void CRTMP::RefuseInState(uint32_t id, double transactionId, const char* failed, const char* command)
{
    // Between the handshake and connected states the stream is still opening. Any other state gets
    // the wrong-state message.
    if (m_state >= RTMP_STATE_HANDSHAKE && m_state <= RTMP_STATE_CONNECTED)
        return FailReply(
            SendOnStatus(id, transactionId, failed, "error", "stream is opening, \"%s\" command rejected", command));
    FailReply(SendOnStatus(id, transactionId, failed, "error",
                           "stream is in wrong state due to some failure or error, \"%s\" command impossible now",
                           command));
}

void CRTMP::HandleSeek()
{
    IAMF* d = m_message.decoder;
    const char* const failed = "NetStream.Seek.Failed";
    double transactionId = 0;
    double position = 0;
    if (!ReadNumberValue(d, &transactionId) || !d->SkipNull() || !ReadNumberValue(d, &position))
        return;
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(transactionId, failed));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    if (position < 0)
        return FailReply(SendOnStatus(id, transactionId, failed, "error",
                                      "invalid time %.3f, expect time higher or equal to zero", position));
    // Seek is allowed while sending, or in the connected state once play was accepted or is
    // starting.
    const bool accepted = m_state == RTMP_STATE_SENDING ||
                          (m_state == RTMP_STATE_CONNECTED && (m_subState == RTMP_SUBSTATE_PLAY_ACCEPTED ||
                                                               m_subState == RTMP_SUBSTATE_PLAY_STARTING));
    if (!accepted)
    {
        return RefuseInState(id, transactionId, failed, "seek");
    }
    CBuffer success;
    CBuffer failure;
    // The success buffer reserves room before and after the onStatus for two user control
    // messages. The failure reply has no extra room.
    if (!BuildOnStatus(success, kUserControlLength, kUserControlLength, id, transactionId, "NetStream.Seek.Notify",
                       "status", "started streaming from new position") ||
        !BuildOnStatus(failure, 0, 0, id, transactionId, failed, "error", "seek failed"))
    {
        // success is released when building the failure reply fails. When the first build fails,
        // success is already empty.
        success.Release();
        m_ok = false;
        return;
    }
    // Event 1 goes before the status and event 0 after it, both for this stream. The buffer is 18
    // bytes, the chunked onStatus, then 18 more.
    PutUserControl(success.m_data, 1, id);
    PutUserControl(success.m_data + success.m_size - kUserControlLength, 0, id);
    // The rounded position is clamped into uint32. NoteSeek runs only once the request is queued.
    if (!QueueRequest(REQUEST_SEEK, ClampToU32(RoundHalfUp(position)), success, failure))
        m_ok = false;
    else
        NoteSeek();
}

void CRTMP::HandlePause()
{
    IAMF* d = m_message.decoder;
    double transactionId = 0;
    bool pause = false;
    double position = 0;
    // Expects a transaction id, a null, the pause flag, then a position; any other layout is
    // dropped without a reply.
    if (!ReadNumberValue(d, &transactionId) || !d->SkipNull() || !ReadBooleanValue(d, &pause) ||
        !ReadNumberValue(d, &position))
        return;
    // The flag selects both status codes, so unpause gets its own Notify and Failed codes.
    const char* const notify = pause ? "NetStream.Pause.Notify" : "NetStream.Unpause.Notify";
    const char* const failed = pause ? "NetStream.Pause.Failed" : "NetStream.Unpause.Failed";
    if (IsUnexistingStream())
        return FailReply(ReplyUnexistingStream(0, failed));
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    if (position < 0)
        return FailReply(
            SendOnStatus(id, transactionId, failed, "error",
                         "invalid time, at which to resume playback: %.3f, expect time higher or equal to zero",
                         position));
    // Pause and unpause are allowed only while sending.
    if (m_state != RTMP_STATE_SENDING)
    {
        return RefuseInState(id, transactionId, failed, "pause");
    }
    CBuffer success;
    CBuffer failure;
    if (!BuildOnStatus(success, 0, 0, id, transactionId, notify, "status",
                       pause ? "Paused video on demand" : "Unpaused video on demand") ||
        !BuildOnStatus(failure, 0, 0, id, transactionId, failed, "error", "operation failed"))
    {
        success.Release();
        m_ok = false;
        return;
    }
    // Pause carries the value 0; unpause carries the rounded, clamped position.
    const uint32_t value = pause ? 0 : ClampToU32(RoundHalfUp(position));
    if (!QueueRequest(pause ? REQUEST_PAUSE : REQUEST_UNPAUSE, value, success, failure))
        m_ok = false;
}

void CRTMP::HandleReceiveVideo()
{
    RefuseUnsupported("receiveVideo", "NetStream.ReceiveVideo.Failed");
}

void CRTMP::HandleReceiveAudio()
{
    RefuseUnsupported("receiveAudio", "NetStream.ReceiveAudio.Failed");
}

// The server's notifications. Reason 2 (the stream asked for does not exist):
// the onStatus for the player, for the server to send.
CResult CRTMP::ReportError(int32_t reason)
{
    CResult result;
    // Any other reason returns the default result with nothing built.
    if (reason != 2)
        return result;
    // Falls back to stream id 0 when no stream was created.
    const uint32_t id = m_messageStreamId >= 0 ? static_cast<uint32_t>(m_messageStreamId) : 0;
    // Kept as AMF0 for later replies when no command set a coder first.
    if (m_replyCoder == nullptr)
        m_replyCoder = &m_amf0;
    CBuffer message;
    // Uses the transaction id that the play command carried, or 0 when none was read.
    if (!BuildOnStatus(message, 0, 0, id, m_playTransactionId, "NetStream.Play.StreamNotFound", "error",
                       "stream not found"))
        return NotSupported();
    // The built message is handed back in the result for the caller to send.
    result.InitBuffer(0, message);
    return result;
}

// CRTMP: protocol control messages (types 1 to 6 on chunk stream 2), the
// acknowledgement and ping answers, and the control messages we send.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Library/RTMP/RTMPLog.h"

namespace
{
// Decodes incoming protocol control messages and builds outgoing ones. HandleProtocolControl takes
// a message's payload into m_controlBody; once the message is no longer in progress, ActOnControl
// dispatches on its type id. It may change the input chunk size, the acknowledgement window or the
// peer bandwidth state, or, through ActOnUserControl, set the buffer length, flag a ping or hand a
// user control event up in m_message. Answers are only flagged here; QueuePendingControl later
// builds one at a time into m_controlOut and keeps it there until QueueRaw accepts it. The Send
// methods build a 12-byte header plus body on the stack and queue it at once.
enum : uint8_t
{
    CONTROL_SET_CHUNK_SIZE = 1,
    CONTROL_ABORT = 2,
    CONTROL_ACKNOWLEDGEMENT = 3,
    CONTROL_USER_CONTROL = 4,
    CONTROL_WINDOW_ACK_SIZE = 5,
    CONTROL_SET_PEER_BANDWIDTH = 6,
};

// User control event types, big-endian in the first two bytes of a type 4 body; a value not
// listed, such as 5, reaches the default branch and is ignored.
enum : uint16_t
{
    EVENT_STREAM_BEGIN = 0,
    EVENT_STREAM_EOF = 1,
    EVENT_STREAM_DRY = 2,
    EVENT_SET_BUFFER_LENGTH = 3,
    EVENT_STREAM_IS_RECORDED = 4,
    EVENT_PING_REQUEST = 6,
    EVENT_PING_RESPONSE = 7,
};

// Limit type of Set Peer Bandwidth, carried in the fifth body byte.
enum : uint8_t
{
    LIMIT_HARD = 0,
    LIMIT_SOFT = 1,
    LIMIT_DYNAMIC = 2,
};

// The chunk size field has its top bit clear; 0 would stop every payload.
const uint32_t kMaxChunkSize = 0x7FFFFFFF;

// Big-endian read of four bytes, e.g. 00 00 10 00 gives 4096; the caller must have checked that
// four bytes are there.
uint32_t GetU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Returns the position just past the four bytes written, so calls chain as in SendSetBufferLength.
uint8_t* PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

uint8_t* PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

// A type 0 header on chunk stream 2, time 0, message stream 0; answers the
// header size (12).
uint32_t PutControlHeader(uint8_t* p, uint8_t typeId, uint32_t bodyLength)
{
    // Format 0 in the top two bits and chunk stream id 2 in the low six.
    p[0] = 0x02;
    p[1] = p[2] = p[3] = 0;
    // The 24-bit message length, e.g. a body of 6 gives 00 00 06.
    p[4] = static_cast<uint8_t>(bodyLength >> 16);
    p[5] = static_cast<uint8_t>(bodyLength >> 8);
    p[6] = static_cast<uint8_t>(bodyLength);
    p[7] = typeId;
    p[8] = p[9] = p[10] = p[11] = 0;
    return 12;
}
} // namespace

int CRTMP::HandleProtocolControl(uint32_t slot)
{
    SRtmpMessageSlot& s = m_slots[slot];
    // m_controlBody holds at most kControlBodySize bytes, so a longer message fails the connection
    // before any byte is copied.
    if (s.length > kControlBodySize)
    {
        RtmpError(8099, "system message too large %u %u\r\n", s.length, kControlBodySize);
        m_ok = false;
        return 0;
    }
    if (!TakePayload(slot, m_controlBody))
        return 0;
    // While chunks of the message are still to come, 1 lets the caller keep reading; the body is
    // acted on only once it is complete.
    if (s.inProgress)
        return 1;
    ActOnControl(s.typeId, s.length);
    // ActOnControl reports failure only by clearing m_ok, so the result is read back from it.
    return m_ok ? 1 : 0;
}

void CRTMP::ActOnControl(uint8_t typeId, uint32_t length)
{
    switch (typeId)
    {
    case CONTROL_SET_CHUNK_SIZE:
    {
        if (length != 4)
        {
            RtmpError(8233, "invalid command size %u (4 expected) \r\n", length);
            m_ok = false;
            return;
        }
        const uint32_t size = GetU32(m_controlBody);
        // Accepts 1 to 0x7FFFFFFF: 0 is refused, and so is any value with the top bit set, such as
        // 0x80000000.
        if (size == 0 || size > kMaxChunkSize)
        {
            RtmpError(8237, "invalid chunk size %u from connection peer (1 to %u allowed)\r\n", size, kMaxChunkSize);
            m_ok = false;
            return;
        }
        // Only the incoming size changes; m_outChunkSize is set by SendSetChunkSize.
        m_inChunkSize = size;
        return;
    }
    case CONTROL_ABORT:
        RtmpError(8312, "peer sent ABORT command which is unsupported currently\r\n");
        m_ok = false;
        return;
    case CONTROL_ACKNOWLEDGEMENT:
        return;
    case CONTROL_USER_CONTROL:
        ActOnUserControl(length);
        return;
    case CONTROL_WINDOW_ACK_SIZE:
        if (length != 4)
        {
            RtmpError(8255, "invalid command size %u (4 expected) \r\n", length);
            m_ok = false;
            return;
        }
        // Half the announced window is kept, e.g. 2500000 is stored as 1250000.
        m_ackWindow = GetU32(m_controlBody) / 2;
        return;
    case CONTROL_SET_PEER_BANDWIDTH:
        ActOnPeerBandwidth(length);
        return;
    default:
        RtmpError(8321, "unknown command (%u) \r\n", typeId);
        m_ok = false;
        return;
    }
}

void CRTMP::ActOnUserControl(uint32_t length)
{
    // Every event reads its type; a body too short for it is ignored.
    if (length < 2)
        return;
    const uint16_t event = static_cast<uint16_t>((m_controlBody[0] << 8) | m_controlBody[1]);
    // In the server role only a Set Buffer Length is used; every other event, a ping request
    // included, is ignored.
    if (m_isServer)
    {
        // Only a complete Set Buffer Length counts: a shorter body would
        // leave bytes of an earlier message in the length.
        if (event == EVENT_SET_BUFFER_LENGTH && length == 10)
            m_bufferLengthMs = GetU32(m_controlBody + 6);
        return;
    }
    switch (event)
    {
    case EVENT_STREAM_BEGIN:
    case EVENT_STREAM_EOF:
    case EVENT_STREAM_DRY:
    case EVENT_STREAM_IS_RECORDED:
        // Two bytes of event type and four of stream id.
        if (length != 6)
        {
            RtmpError(8163, "invalid command size %u (6 expected) \r\n", length);
            m_ok = false;
            return;
        }
        // The event goes up through m_message with no body; eventStreamId is read from bytes 2 to
        // 5.
        m_message.ready = true;
        m_message.kind = RTMP_MSG_USER_CONTROL;
        m_message.streamOrEvent = event;
        m_message.eventStreamId = GetU32(m_controlBody + 2);
        m_message.body = nullptr;
        m_message.bodyLength = 0;
        m_message.decoder = nullptr;
        return;
    case EVENT_PING_REQUEST:
        if (length != 6)
        {
            RtmpError(8186, "invalid command size %u (6 expected) \r\n", length);
            m_ok = false;
            return;
        }
        // No answer is sent here: QueuePendingControl echoes this timestamp in a ping response,
        // and a second request before then overwrites it, so only the latest is answered.
        m_pingPending = true;
        m_pingTimestamp = GetU32(m_controlBody + 2);
        return;
    default:
        return;
    }
}

void CRTMP::ActOnPeerBandwidth(uint32_t length)
{
    // Four bytes of bandwidth, then the limit byte.
    if (length != 5)
    {
        RtmpError(8280, "invalid command size %u (5 expected) \r\n", length);
        m_ok = false;
        return;
    }
    uint32_t bandwidth = GetU32(m_controlBody);
    const uint8_t limit = m_controlBody[4];
    // With a hard limit stored, a dynamic 5000 replaces the bandwidth and leaves the type hard;
    // otherwise a dynamic limit is ignored. A soft limit can only lower the value: a soft 8000
    // after a stored 5000 keeps 5000, a soft 3000 gives 3000, and with 0 stored it is taken as
    // given.
    if (limit == LIMIT_DYNAMIC)
    {
        // A dynamic limit acts as hard only after a hard one.
        if (m_peerLimitType != LIMIT_HARD)
            return;
    }
    else
    {
        m_peerLimitType = limit;
        if (limit == LIMIT_SOFT && m_peerBandwidth != 0 && m_peerBandwidth < bandwidth)
            bandwidth = m_peerBandwidth;
    }
    m_peerBandwidth = bandwidth;
}

bool CRTMP::HasPendingControl() const
{
    // True while a built message waits in m_controlOut or an answer is flagged but not yet built.
    return m_controlOutLength != 0 || m_ackPending || m_pingPending;
}

void CRTMP::QueuePendingControl()
{
    // A new answer is built only once the previous one has been queued, so at most one message
    // sits in m_controlOut.
    if (m_controlOutLength == 0)
    {
        uint8_t* p = m_controlOut;
        // The acknowledgement goes first; one message per call, so with both flagged the ping
        // response waits for a later call.
        if (m_ackPending)
        {
            p += PutControlHeader(p, CONTROL_ACKNOWLEDGEMENT, 4);
            p = PutU32(p, m_lastAck);
            m_ackPending = false;
        }
        else if (m_pingPending)
        {
            p += PutControlHeader(p, CONTROL_USER_CONTROL, 6);
            p = PutU16(p, EVENT_PING_RESPONSE);
            p = PutU32(p, m_pingTimestamp);
            m_pingPending = false;
        }
        // 16 bytes for an acknowledgement (12 + 4), 18 for a ping response (12 + 6), or 0 when
        // nothing was flagged.
        m_controlOutLength = static_cast<uint32_t>(p - m_controlOut);
    }
    if (m_controlOutLength == 0)
        return;
    // Kept for the next call when it cannot be queued now.
    if (QueueRaw(m_controlOut, m_controlOutLength, nullptr))
        m_controlOutLength = 0;
}

bool CRTMP::QueueControl(uint8_t typeId, const uint8_t* body, uint32_t bodyLength)
{
    // 22 is the 12-byte header plus the longest body sent here, the 10 bytes of Set Buffer Length.
    uint8_t message[22];
    const uint32_t header = PutControlHeader(message, typeId, bodyLength);
    memcpy(message + header, body, bodyLength);
    // Unlike in QueuePendingControl, a message that QueueRaw refuses is not kept for a retry.
    return QueueRaw(message, header + bodyLength, nullptr);
}

bool CRTMP::SendSetChunkSize()
{
    uint8_t body[4];
    PutU32(body, kAnnouncedChunkSize);
    if (!QueueControl(CONTROL_SET_CHUNK_SIZE, body, sizeof(body)))
        return false;
    // The outgoing size changes only after the announcement has been queued, so it is not adopted
    // when that fails.
    m_outChunkSize = kAnnouncedChunkSize;
    return true;
}

bool CRTMP::SendWindowAckSize(uint32_t size)
{
    uint8_t body[4];
    PutU32(body, size);
    return QueueControl(CONTROL_WINDOW_ACK_SIZE, body, sizeof(body));
}

bool CRTMP::SendStreamBegin(uint32_t streamId)
{
    uint8_t body[6];
    PutU32(PutU16(body, EVENT_STREAM_BEGIN), streamId);
    return QueueControl(CONTROL_USER_CONTROL, body, sizeof(body));
}

bool CRTMP::SendStreamIsRecorded(uint32_t streamId)
{
    uint8_t body[6];
    PutU32(PutU16(body, EVENT_STREAM_IS_RECORDED), streamId);
    return QueueControl(CONTROL_USER_CONTROL, body, sizeof(body));
}

bool CRTMP::SendSetBufferLength()
{
    uint8_t body[10];
    // Ten bytes: event type, the message stream id, then the buffer length in milliseconds.
    PutU32(PutU32(PutU16(body, EVENT_SET_BUFFER_LENGTH), static_cast<uint32_t>(m_messageStreamId)), m_bufferLengthMs);
    return QueueControl(CONTROL_USER_CONTROL, body, sizeof(body));
}

// CRTMP: the chunk stream. Received bytes are cut into chunk headers and
// payloads, payloads are gathered into messages of seven classes, each class
// handled by the handler of the connection's current message-class row.
// Outgoing messages are cut into chunks on the output queue.
//
// Running out of input is never an error: the reader keeps its place inside a
// header or a payload and goes on with the next batch.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace
{
// Message header length by chunk header type.
const uint32_t kMessageHeaderLength[4] = {11, 7, 3, 0};

// Reads three bytes as a big-endian unsigned value, as used for chunk header time and length
// fields.
uint32_t GetU24(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

uint32_t GetU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Reads four bytes least significant first; only the message stream id in a type 0 header is
// stored this way.
uint32_t GetU32LittleEndian(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[1]) << 8) | p[0];
}
} // namespace

// Sets up the next header read to gather just its first byte, which alone tells the header type
// and how long the basic header is.
void CRTMP::RestartHeader()
{
    m_headerNeeded = 1;
    m_headerGathered = 0;
    m_basicHeaderLength = 0;
    m_headerParsed = false;
}

// Clears the ready flag first so a message reported by the previous call is not reported again. A
// slot whose payload is under way is handed to its class handler; otherwise a new chunk header is
// gathered and dispatched. The loop ends when a handler returns 0, a message becomes ready, a
// header is still incomplete, or m_ok drops.
void CRTMP::ReadChunks()
{
    if (m_classRow == nullptr)
    {
        m_ok = false;
        return;
    }
    m_message.ready = false;
    while (m_ok)
    {
        if (m_currentSlot != MSG_CLASS_NONE)
        {
            const uint32_t slot = m_currentSlot;
            if ((this->*m_classRow[slot])(slot) == 0 || m_message.ready)
                return;
            continue;
        }
        if (!GatherChunkHeader())
            return;
        DispatchChunk();
    }
}

// A false return from CopyInput leaves the partial header counted in m_headerGathered, so the next
// call resumes it. The loop can run up to three times: first byte, rest of the header, then the
// four extended time stamp bytes.
bool CRTMP::GatherChunkHeader()
{
    for (;;)
    {
        if (!CopyInput(m_header, m_headerNeeded, &m_headerGathered))
            return false;
        if (m_basicHeaderLength == 0)
        {
            m_headerType = m_header[0] >> 6;
            const uint32_t low = m_header[0] & 0x3F;
            // Low bits 0 and 1 mark longer basic headers. Example: first byte 0x03 gives type 0,
            // one basic byte, so 1 + 11 = 12 header bytes are needed.
            m_basicHeaderLength = low == 0 ? 2 : (low == 1 ? 3 : 1);
            m_headerNeeded = m_basicHeaderLength + kMessageHeaderLength[m_headerType];
            // A type 3 header with a one-byte basic header is already complete here and falls
            // through.
            if (m_headerGathered < m_headerNeeded)
                continue;
        }
        // Only set on a pass after the header was parsed and four more bytes were requested, so
        // those last four bytes are the extended time stamp.
        if (m_headerParsed)
        {
            // The extended time stamp is in.
            m_timeField = GetU32(m_header + m_headerNeeded - 4);
            return true;
        }
        const uint32_t low = m_header[0] & 0x3F;
        // Example of the three-byte form: bytes 0x01, 0x10, 0x02 give 16 + 64 + 256 * 2 = 592.
        if (m_basicHeaderLength == 1)
            m_chunkStreamId = low;
        else if (m_basicHeaderLength == 2)
            m_chunkStreamId = m_header[1] + 64u;
        else
            m_chunkStreamId = m_header[1] + 64u + 256u * m_header[2];
        m_headerParsed = true;
        bool extended = false;
        // Types 0 to 2 carry a three-byte time field, and 0xFFFFFF there means the real value
        // follows in four more bytes. Type 3 carries none, but if the stream's stored delta was
        // that large the extended field is repeated, and its value then replaces the zero set
        // here.
        if (m_headerType < 3)
        {
            m_timeField = GetU24(m_header + m_basicHeaderLength);
            extended = m_timeField == 0xFFFFFF;
        }
        else
        {
            const SRtmpChunkStream* entry = LookupChunkStream(m_chunkStreamId);
            extended = entry != nullptr && entry->delta >= 0xFFFFFF;
            m_timeField = 0;
        }
        if (!extended)
            return true;
        // Loops back to gather the extended field; m_headerParsed keeps the basic header from
        // being parsed twice.
        m_headerNeeded += 4;
    }
}

SRtmpChunkStream* CRTMP::LookupChunkStream(uint32_t id)
{
    // Linear search over the streams seen so far on this connection.
    for (uint32_t i = 0; i < m_chunkStreamCount; ++i)
        if (m_chunkStreams[i].id == id)
            return &m_chunkStreams[i];
    return nullptr;
}

SRtmpChunkStream* CRTMP::FindChunkStream(uint32_t id, bool* isNew, bool* ok)
{
    *isNew = false;
    *ok = true;
    SRtmpChunkStream* entry = LookupChunkStream(id);
    if (entry != nullptr)
        return entry;
    // The table never grows past kMaxChunkStreams; a new id past that point ends the connection
    // through the caller.
    if (m_chunkStreamCount == kMaxChunkStreams)
    {
        RtmpError(2639, "The connection peer uses too many chunk stream ids\r\n");
        *ok = false;
        return nullptr;
    }
    entry = &m_chunkStreams[m_chunkStreamCount++];
    // A new entry starts zeroed, so a header type other than 0 would find no earlier values;
    // DispatchChunk rejects that case.
    memset(entry, 0, sizeof(*entry));
    entry->id = id;
    *isNew = true;
    return entry;
}

void CRTMP::DispatchChunk()
{
    const uint32_t headerLength = m_headerNeeded;
    const uint8_t* fields = m_header + m_basicHeaderLength;
    // A type 3 header on a chunk stream with a message in progress is the next chunk of that
    // message. Example: length 300, chunk size 128, 256 received gives a last chunk of 44 bytes.
    if (m_headerType == 3)
    {
        for (uint32_t c = 0; c < MSG_CLASS_COUNT; ++c)
        {
            SRtmpMessageSlot& s = m_slots[c];
            if (s.inProgress && s.chunkStreamId == m_chunkStreamId)
            {
                s.headerLength = headerLength;
                s.chunkReceived = 0;
                s.chunkSize = s.length - s.received;
                if (s.chunkSize > m_inChunkSize)
                    s.chunkSize = m_inChunkSize;
                m_currentSlot = c;
                RestartHeader();
                return;
            }
        }
    }
    // Any other header, including a type 3 with no message in progress, starts a new message from
    // the chunk stream's stored fields.
    bool isNew = false;
    bool found = true;
    SRtmpChunkStream* entry = FindChunkStream(m_chunkStreamId, &isNew, &found);
    if (entry == nullptr)
    {
        m_ok = false;
        return;
    }
    if (isNew && m_headerType != 0)
    {
        RtmpError(3059,
                  "First chunk of any chunk stream must be Header Type 0, %p  chunkStreamId : %u  headerType : %u\r\n",
                  static_cast<void*>(this), m_chunkStreamId, m_headerType);
        m_ok = false;
        return;
    }
    // Field offsets after the basic header: time 0 to 2, length 3 to 5, type 6, message stream id
    // 7 to 10. Type 0 also stores its absolute time as the delta, so a following type 3 chunk adds
    // it again.
    switch (m_headerType)
    {
    case 0:
        entry->timestamp = m_timeField;
        entry->delta = m_timeField;
        entry->length = GetU24(fields + 3);
        entry->typeId = fields[6];
        entry->messageStreamId = GetU32LittleEndian(fields + 7);
        break;
    case 1:
        entry->delta = m_timeField;
        entry->timestamp += entry->delta;
        entry->length = GetU24(fields + 3);
        entry->typeId = fields[6];
        break;
    case 2:
        entry->delta = m_timeField;
        entry->timestamp += entry->delta;
        break;
    default:
        entry->timestamp += entry->delta;
        break;
    }
    // ClassifyMessage may clear m_ok when the peer sends media it should not.
    const uint32_t cls = ClassifyMessage(*entry);
    if (!m_ok)
        return;
    SRtmpMessageSlot& s = m_slots[cls];
    // Each class holds one message at a time, so a second message of the same class cannot start
    // before the first ends.
    if (s.inProgress)
    {
        RtmpError(3239, "Trying to receive new message but previous not fully received %p  %u\r\n",
                  static_cast<void*>(this), cls);
        m_ok = false;
        return;
    }
    s.inProgress = true;
    s.chunkStream = static_cast<uint32_t>(entry - m_chunkStreams);
    s.chunkStreamId = entry->id;
    s.headerLength = headerLength;
    s.received = 0;
    s.chunkReceived = 0;
    s.length = entry->length;
    s.timestamp = entry->timestamp;
    s.messageStreamId = entry->messageStreamId;
    s.typeId = entry->typeId;
    // The first chunk holds at most m_inChunkSize bytes.
    s.chunkSize = s.length < m_inChunkSize ? s.length : m_inChunkSize;
    m_currentSlot = cls;
    RestartHeader();
}

uint32_t CRTMP::ClassifyMessage(const SRtmpChunkStream& entry)
{
    // Chunk stream id 2 is always protocol control, whatever the type id.
    if (entry.id == 2)
        return MSG_CLASS_PROTOCOL_CONTROL;
    // False while no message stream id is set, which is held as -1.
    const bool onOurStream =
        m_messageStreamId != -1 && entry.messageStreamId == static_cast<uint32_t>(m_messageStreamId);
    switch (entry.typeId)
    {
    case 8:
    case 9:
        if (!onOurStream)
            return MSG_CLASS_OTHER;
        if (m_receivesMedia)
            return entry.typeId == 8 ? MSG_CLASS_AUDIO : MSG_CLASS_VIDEO;
        if (entry.typeId == 8)
            RtmpError(3159, "The connection peer tries to send audio but under current context the audio sending "
                            "is our role\r\n");
        else
            RtmpError(3137, "The connection peer tries to send video but under current context the video sending "
                            "is our role\r\n");
        m_ok = false;
        return MSG_CLASS_OTHER;
    case 17:
    case 20:
        if (onOurStream)
            return MSG_CLASS_STREAM_COMMAND;
        // Commands not on our stream count as connection commands only on message stream 0. If our
        // stream id is itself 0, the stream command case wins.
        return entry.messageStreamId == 0 ? MSG_CLASS_CONNECTION_COMMAND : MSG_CLASS_OTHER;
    case 18:
        return m_receivesMedia && onOurStream ? MSG_CLASS_DATA : MSG_CLASS_OTHER;
    case 15:
        return MSG_CLASS_DATA;
    default:
        return MSG_CLASS_OTHER;
    }
}

bool CRTMP::TakePayload(uint32_t slot, uint8_t* dest)
{
    SRtmpMessageSlot& s = m_slots[slot];
    // Takes at most the rest of the current chunk. Copied bytes land at offset received, so the
    // chunks of a message end up contiguous in dest.
    uint32_t n = s.chunkSize - s.chunkReceived;
    if (dest != nullptr)
    {
        uint32_t copied = 0;
        CopyInput(dest + s.received, n, &copied);
        n = copied;
    }
    else
    {
        n = SkipInput(n);
    }
    s.chunkReceived += n;
    s.received += n;
    if (s.chunkReceived < s.chunkSize)
        return false;
    // A finished chunk sends ReadChunks back to reading a header; the message stays in progress
    // until all length bytes are in.
    m_currentSlot = MSG_CLASS_NONE;
    if (s.received >= s.length)
        s.inProgress = false;
    return true;
}

int CRTMP::DiscardMessage(uint32_t slot)
{
    // Returns 0 only while the chunk is still short, which makes ReadChunks return and wait for
    // input.
    return TakePayload(slot, nullptr) ? 1 : 0;
}

int CRTMP::AssembleCommand(uint32_t slot)
{
    SRtmpMessageSlot& s = m_slots[slot];
    // Checked before any copy because the whole message is gathered in m_commandArea.
    if (s.length > kCommandAreaSize)
    {
        RtmpError(8011, "command or response from connection peer too large %u %u\r\n", s.length, kCommandAreaSize);
        m_ok = false;
        return 0;
    }
    if (!TakePayload(slot, m_commandArea))
        return 0;
    // After each chunk but the last, returns 1 so the next header is read; an empty message yields
    // no command.
    if (s.inProgress || s.length == 0)
        return 1;
    uint8_t* body = m_commandArea;
    uint32_t length = s.length;
    IAMF* decoder = &m_amf3;
    // Type 20 always uses m_amf0. Other types use m_amf3 unless the first body byte is 0, which is
    // dropped before m_amf0 decodes the rest.
    if (s.typeId == 20)
    {
        decoder = &m_amf0;
    }
    else if (body[0] == 0)
    {
        decoder = &m_amf0;
        ++body;
        --length;
    }
    m_requestCoder = decoder;
    // Setting ready makes ReadChunks return with this message.
    m_message.ready = true;
    m_message.kind = RTMP_MSG_COMMAND;
    m_message.streamOrEvent = s.messageStreamId;
    m_message.eventStreamId = 0;
    m_message.body = body;
    m_message.bodyLength = length;
    m_message.decoder = decoder;
    return 1;
}

bool CRTMP::QueueRaw(const uint8_t* data, uint32_t length, uint8_t** out)
{
    // *out stays null on any failure.
    if (out != nullptr)
        *out = nullptr;
    SRtmpOutputNode* node = TrackedConstruct<SRtmpOutputNode>(TAVO_HERE);
    if (node == nullptr)
        return false;
    node->kind = RTMP_OUTPUT_BYTES;
    node->size = length;
    node->data = static_cast<uint8_t*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (node->data == nullptr)
    {
        TrackedDestroy(node, TAVO_HERE);
        return false;
    }
    // With null data the buffer is left for the caller to fill through *out after the node is
    // already queued.
    if (data != nullptr)
        memcpy(node->data, data, length);
    AppendOutput(node);
    if (out != nullptr)
        *out = node->data;
    return true;
}

uint32_t CRTMP::ChunkedLength(uint32_t headerLength, uint32_t bodyLength) const
{
    // Each chunk after the first costs one continuation byte. Example: body 300, chunk size 128
    // gives 3 chunks and a total of header + 300 + 2; an empty body gives just the header.
    const uint32_t chunks = bodyLength == 0 ? 1 : (bodyLength - 1) / m_outChunkSize + 1;
    return headerLength + bodyLength + chunks - 1;
}

void CRTMP::ChunkInto(uint8_t* dst, const uint8_t* header, uint32_t headerLength, uint32_t bodyLength) const
{
    // One chunk size for the whole message: the one in force now.
    const uint32_t chunkSize = m_outChunkSize;
    // The body must directly follow the header in the source buffer.
    const uint8_t* body = header + headerLength;
    // Continuation headers are type 3 (top bits 11) with the low six bits of the first header
    // byte.
    const uint8_t continuation = static_cast<uint8_t>(0xC0 | (header[0] & 0x3F));
    memcpy(dst, header, headerLength);
    uint8_t* p = dst + headerLength;
    uint32_t left = bodyLength;
    for (bool first = true; left > 0; first = false)
    {
        if (!first)
            *p++ = continuation;
        const uint32_t n = left < chunkSize ? left : chunkSize;
        memcpy(p, body, n);
        p += n;
        body += n;
        left -= n;
    }
}

bool CRTMP::QueueMessage(const uint8_t* header, uint32_t headerLength, uint32_t bodyLength, uint8_t** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (header == nullptr)
    {
        MediaStrongAssertFailed("sourceBuffer != NULL", kRtmpSourcePath, 989);
        return false;
    }
    // The queued buffer is sized by ChunkedLength and filled in place by ChunkInto, which writes
    // exactly that many bytes.
    uint8_t* data = nullptr;
    if (!QueueRaw(nullptr, ChunkedLength(headerLength, bodyLength), &data))
        return false;
    ChunkInto(data, header, headerLength, bodyLength);
    if (out != nullptr)
        *out = data;
    return true;
}

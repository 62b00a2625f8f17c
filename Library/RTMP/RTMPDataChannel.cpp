// CRTMP: the data channel, type 15 messages that begin with the product tag
// "TAVO": its prefix, the announcement of a publisher's data tracks, and the
// messages of states 6 and 8 that become chunks.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/RTMP/RTMPLog.h"

// Reads and writes the 14-byte prefix of data channel messages and turns matching incoming
// messages into media chunks. The prefix is 01 0C, a length spread over bytes 2 to 5, the
// four-byte tag, then a big-endian kind and index. ParseTrackAnnouncement records which track
// kinds a publisher announced. ReadDataChannel gathers each message's prefix into m_dcPrefix,
// checks it, and for kind 1 or an announced track allocates a chunk record, reads the payload into
// its buffer and hands the finished record over through m_readyRecord. m_dcDecided, m_dcSkip and
// m_dcRecord carry that decision across calls while chunks arrive.
bool CRTMP::ParseDataChannelPrefix(const uint8_t* p, uint32_t messageLength, uint16_t* kind, uint16_t* index)
{
    if (messageLength < 14 || p[0] != 0x01 || p[1] != 0x0C || (p[2] & 0x80) == 0 || (p[3] & 0x80) == 0 ||
        (p[4] & 0x80) == 0 || memcmp(p + 6, "TAVO", 4) != 0)
        return false;
    // Bytes 2 to 4 give seven bits each, with their top bit required set, and byte 5 gives eight;
    // the value must count every byte after the first six. A 14-byte message with no payload needs
    // 80 80 80 08.
    const uint32_t rest = (static_cast<uint32_t>(p[2] & 0x7F) << 22) | (static_cast<uint32_t>(p[3] & 0x7F) << 15) |
                          (static_cast<uint32_t>(p[4] & 0x7F) << 8) | p[5];
    if (rest != messageLength - 6)
        return false;
    *kind = static_cast<uint16_t>((p[10] << 8) | p[11]);
    *index = static_cast<uint16_t>((p[12] << 8) | p[13]);
    return true;
}

void CRTMP::PutDataChannelPrefix(uint8_t* p, uint32_t payloadLength, uint16_t kind, uint16_t index)
{
    // Eight bytes of tag, kind and index plus the payload, the count ParseDataChannelPrefix
    // checks; p needs room for 14 bytes.
    const uint32_t rest = 8 + payloadLength;
    p[0] = 0x01;
    p[1] = 0x0C;
    p[2] = static_cast<uint8_t>(0x80 | ((rest >> 22) & 0x7F));
    p[3] = static_cast<uint8_t>(0x80 | ((rest >> 15) & 0x7F));
    p[4] = static_cast<uint8_t>(0x80 | ((rest >> 8) & 0x7F));
    p[5] = static_cast<uint8_t>(rest);
    memcpy(p + 6, "TAVO", 4);
    p[10] = static_cast<uint8_t>(kind >> 8);
    p[11] = static_cast<uint8_t>(kind);
    p[12] = static_cast<uint8_t>(index >> 8);
    p[13] = static_cast<uint8_t>(index);
}

// The announcement: a count, then the kind of each track (3 or 4). One that
// does not hold together is ignored.
void CRTMP::ParseTrackAnnouncement(const uint8_t* body, uint32_t length)
{
    if (length < 4)
        return;
    const uint32_t count = (static_cast<uint32_t>(body[0]) << 24) | (static_cast<uint32_t>(body[1]) << 16) |
                           (static_cast<uint32_t>(body[2]) << 8) | body[3];
    // The count is capped two below MEDIA_CONTENT_INFO_MAX_STREAMS and needs two bytes per track;
    // length is at least 4 here, so length - 4 cannot wrap. A length of 10 allows a count of at
    // most 3.
    if (count > MEDIA_CONTENT_INFO_MAX_STREAMS - 2 || length - 4 < 2 * count)
        return;
    // All kinds are checked before any is stored, so a bad entry leaves the previous announcement
    // in place.
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint16_t kind = static_cast<uint16_t>((body[4 + 2 * i] << 8) | body[5 + 2 * i]);
        if (kind != 3 && kind != 4)
            return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        m_dataTracks[i].kind = static_cast<uint16_t>((body[4 + 2 * i] << 8) | body[5 + 2 * i]);
        // A unit read while streamIndex is still -1 carries 0xFFFFFFFF into m_trackIndex.
        m_dataTracks[i].streamIndex = -1;
    }
    m_dataTrackCount = count;
}

// A data channel message of states 6 and 8: a message for the receiver
// (kind 1) or a unit of an announced track (kinds 3 and 4) becomes a chunk;
// anything else is dropped.
int CRTMP::ReadDataChannel(uint32_t slot)
{
    SRtmpMessageSlot& s = m_slots[slot];
    // A message shorter than 14 bytes takes all of itself as prefix, then fails the length check
    // below and is skipped.
    const uint32_t prefixWanted = s.length < 14 ? s.length : 14;
    // received 0 marks the start of a new message, so the previous message's decision is cleared.
    if (s.received == 0)
        m_dcDecided = false;
    for (;;)
    {
        // Decided once per message, as soon as the whole prefix is in; m_dcSkip stays true unless
        // a record is set up.
        if (s.received >= prefixWanted && !m_dcDecided)
        {
            m_dcDecided = true;
            m_dcSkip = true;
            uint16_t kind = 0;
            uint16_t index = 0;
            if (prefixWanted == 14 && ParseDataChannelPrefix(m_dcPrefix, s.length, &kind, &index))
            {
                const bool channel = kind == 1;
                // A unit must name an announced track of the same kind; index 0xFFFF is refused
                // outright.
                const bool unit = (kind == 3 || kind == 4) && index != 0xFFFF && index < m_dataTrackCount &&
                                  m_dataTracks[index].kind == kind;
                if (channel || unit)
                {
                    SMediaChunk* record = AllocMediaChunkRecord();
                    if (record == nullptr || m_chunkAllocator == nullptr ||
                        m_chunkAllocator->AllocBuffer(s.length - 14, record->m_buffer) == 0)
                    {
                        RtmpError(6121, "No memory for a data channel message of %u bytes from connection peer, "
                                        "skipped\r\n",
                                  s.length);
                        ReleaseMediaChunk(record, GetMediaChunkAllocator());
                    }
                    else
                    {
                        record->m_kind = channel ? MEDIA_CHUNK_DATA_CHANNEL
                                                 : (kind == 3 ? MEDIA_CHUNK_DATA_TRACK : MEDIA_CHUNK_DATA_TRACK2);
                        record->m_mediaType = channel ? MEDIA_TYPE_NONE : (kind == 3 ? MEDIA_TYPE_TEXT : MEDIA_TYPE_CUSTOM);
                        record->m_trackIndex =
                            channel ? 0xFFFFFFFFu : static_cast<uint32_t>(m_dataTracks[index].streamIndex);
                        // Decode and presentation times are both the extended message timestamp.
                        record->m_decodeTimeMs = ExtendMediaTime(s.timestamp);
                        record->m_timestampMs = record->m_decodeTimeMs;
                        m_dcRecord = record;
                        m_dcSkip = false;
                    }
                }
            }
        }
        uint8_t* dst = nullptr;
        uint32_t want = 0;
        if (s.received < prefixWanted)
        {
            // Prefix bytes go to m_dcPrefix; payload bytes go to the record's buffer at their
            // offset past the prefix, e.g. with 20 received the next byte lands at payload offset
            // 6.
            dst = m_dcPrefix + s.received;
            want = prefixWanted - s.received;
        }
        else
        {
            want = s.length - s.received;
            if (!m_dcSkip && m_dcRecord != nullptr && m_dcRecord->m_buffer.m_cursor != nullptr)
                dst = m_dcRecord->m_buffer.m_cursor + (s.received - 14);
        }
        TakePart(slot, dst, want);
        if (!s.inProgress && !m_dcDecided)
            continue; // a message of its prefix alone: decided above, then ended
        if (!s.inProgress)
        {
            // Only a message that got a record is reported; a skipped one returns 1 with nothing
            // ready.
            if (!m_dcSkip && m_dcRecord != nullptr)
            {
                m_readyRecord = m_dcRecord;
                m_dcRecord = nullptr;
                m_message.ready = true;
                m_message.kind = RTMP_MSG_TRACK_UNIT;
            }
            return 1;
        }
        // Returns 1 when no message class is current any more and 0 when input runs out
        // mid-message; a later call resumes from s.received with the saved decision.
        if (m_currentSlot == MSG_CLASS_NONE)
            return 1;
        if (m_inLeft == 0)
            return 0;
    }
}

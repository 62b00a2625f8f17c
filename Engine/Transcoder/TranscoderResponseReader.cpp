/*
 * Reads response messages as a state machine: each state names a buffer and a byte count held in
 * m_need, GetReadTarget points the caller into that buffer, OnRead counts the bytes in, and
 * whenever m_need reaches zero Advance picks the next state. A message runs header, fixed part,
 * then any excess past the id's known minimum. After that comes either a four-byte tail length
 * followed by the create configuration or the media payload, or two statistics blocks sized from
 * the fixed part. The drop states keep nothing and reuse the scratch buffer, with m_afterDrop
 * saying where a drop resumes; Finish publishes the response and rearms for the next header.
 */
#include "Engine/Transcoder/TranscoderResponseReader.h"

#include <cstring>

namespace {

// Decodes a little-endian word whatever the host byte order; the bytes 01 02 00 00 give 513.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Offsets in the fixed part of TranscoderStatistics.
const uint32_t kStatsEntriesSizeAt = 44;
// These agree with the head layout ReadTranscoderStatisticsHead walks: fields of 4+8+8+4+8+8 bytes
// put entryCount at 40, entriesSize at 44, stringCount at 52 and stringsSize at 56.
const uint32_t kStatsStringsSizeAt = 56;

}  // namespace

CTranscoderResponseReader::CTranscoderResponseReader(uint32_t keepLimit, uint32_t statisticsLimit)
    : m_keepLimit(keepLimit), m_statisticsLimit(statisticsLimit)
{
    // Reset leaves m_reason alone, so it is cleared once here; CheckTranscoderHeader fills it when
    // a header is refused.
    m_reason[0] = 0;
    Reset();
}

void CTranscoderResponseReader::Reset()
{
    // m_payload is left as it is, so a payload handed out before a Reset in mid-message can still
    // be taken through TakeAbandonedPayload.
    m_response = STranscoderResponse();
    m_state = kHeader;
    m_need = kTranscoderHeaderSize;
    m_have = 0;
    m_config.clear();
    m_entries.clear();
    m_strings.clear();
}

uint8_t* CTranscoderResponseReader::TakeAbandonedPayload()
{
    // The pointer is cleared as it is handed over, so a second call returns null.
    uint8_t* p = m_payload;
    m_payload = nullptr;
    return p;
}

// Clearing m_have makes the next GetReadTarget write from the start of the new state's buffer.
void CTranscoderResponseReader::Expect(EState state, uint64_t count)
{
    m_state = state;
    m_need = count;
    m_have = 0;
}

void CTranscoderResponseReader::GetReadTarget(uint8_t** target, uint32_t* count)
{
    // This holds only for a fresh header state with no bytes yet, right after Finish or Reset. The
    // previous response's pointers therefore stay valid until the caller asks where the next bytes
    // go.
    if (m_state == kHeader && m_have == 0 && m_need == kTranscoderHeaderSize) {
        // A new message: forget the previous one's blocks.
        m_response = STranscoderResponse();
        m_payload = nullptr;
    }
    // The drop states keep this default: scratch with at most 4096 bytes per read.
    uint8_t* base = m_scratch;
    uint64_t room = sizeof(m_scratch);
    switch (m_state) {
    case kHeader:
        base = m_header + m_have;
        room = m_need;
        break;
    case kFixed:
        base = m_fixed + m_have;
        room = m_need;
        break;
    case kTailCount:
    case kCreateLength:
        base = m_word + m_have;
        room = m_need;
        break;
    case kCreateConfig:
        base = m_config.data() + m_have;
        room = m_need;
        break;
    case kStatsEntries:
        base = m_entries.data() + m_have;
        room = m_need;
        break;
    case kStatsStrings:
        base = m_strings.data() + m_have;
        room = m_need;
        break;
    case kPayload:
        base = m_payload + m_have;
        room = m_need;
        break;
    case kExcess:
    case kCreateDrop:
    case kDrop:
        break;
    }
    // Caps the read at what the state still wants. A 10000-byte drop is read as 4096, 4096 and
    // 1808; the 2^30 cap keeps the count within uint32_t.
    if (room > m_need)
        room = m_need;
    if (room > 0x40000000u)
        room = 0x40000000u;
    *target = base;
    *count = static_cast<uint32_t>(room);
}

CTranscoderResponseReader::EResult CTranscoderResponseReader::OnRead(uint32_t count)
{
    // A count above what was asked is taken as exactly what was asked.
    if (count > m_need)
        count = static_cast<uint32_t>(m_need);
    m_need -= count;
    // Drop states do not advance m_have, so each scratch read starts again at the buffer's start.
    switch (m_state) {
    case kExcess:
    case kCreateDrop:
    case kDrop:
        break;  // scratch bytes: nothing to keep
    default:
        m_have += count;
        break;
    }
    // A state wanting zero bytes, such as an empty excess, config or block, is passed in this same
    // call without another read.
    while (m_need == 0) {
        EResult r = Advance();
        if (r != kReadMore)
            return r;
    }
    return kReadMore;
}

// The current state has all its bytes: move on.
CTranscoderResponseReader::EResult CTranscoderResponseReader::Advance()
{
    switch (m_state) {
    case kHeader: {
        // A valid header yields m_id and m_fixedSize; on refusal m_reason holds the text.
        const char* reason = CheckTranscoderHeader(m_header, m_reason, sizeof(m_reason), &m_id, &m_fixedSize);
        if (reason)
            return kBadHeader;
        // Only the id's known fields are kept. With a fixed size of 72 and a minimum of 60, 60
        // bytes go to m_fixed and 12 are dropped.
        m_minimum = TranscoderResponseMinimumSize(m_id);
        Expect(kFixed, m_minimum);
        return kReadMore;
    }
    case kFixed:
        Expect(kExcess, m_fixedSize - m_minimum);
        return kReadMore;
    case kExcess:
        return AfterFixed();
    case kTailCount:
        m_tail = Le32(m_word);
        // A create tail of zero carries no configuration; otherwise its first four bytes give the
        // configuration length and the rest are configuration bytes.
        if (m_id == TranscoderSessionCreated) {
            if (m_tail == 0)
                return Finish();
            if (m_tail < 4)
                return kMalformedCreate;
            // For a tail of 100, 96 configuration bytes follow the length word.
            m_tail -= 4;
            Expect(kCreateLength, 4);
            return kReadMore;
        }
        // TranscoderMediaOutput
        m_response.payloadLength = m_tail;
        // The payload goes straight into the owner's memory. Without a source, or when it gives
        // null, the bytes are dropped and the next message's header follows.
        m_payload = m_payloadSource ? m_payloadSource->AllocPayload(m_fixed, m_tail) : nullptr;
        if (m_payload) {
            Expect(kPayload, m_tail);
        } else {
            m_afterDrop = kHeader;
            Expect(kDrop, m_tail);
        }
        return kReadMore;
    case kCreateLength:
        m_configLength = Le32(m_word);
        // At most keepLimit bytes are kept and the rest are dropped in kCreateDrop. A tail of 96
        // with a limit of 64 keeps 64 and drops 32.
        m_kept = m_tail < m_keepLimit ? m_tail : m_keepLimit;
        m_config.resize(m_kept);
        Expect(kCreateConfig, m_kept);
        return kReadMore;
    case kCreateConfig:
        // m_kept never exceeds m_tail, so the difference cannot wrap.
        Expect(kCreateDrop, static_cast<uint64_t>(m_tail) - m_kept);
        return kReadMore;
    case kCreateDrop:
        // The declared length must fit both the tail and the kept bytes. A length of 80 with 64
        // kept marks the configuration invalid even though 80 fits the 96-byte tail.
        if (m_configLength > m_tail || m_configLength > m_kept) {
            m_response.configInvalid = true;
        } else if (m_configLength > 0) {
            m_response.config = m_config.data();
            m_response.configLength = m_configLength;
        }
        return Finish();
    case kStatsEntries:
    case kStatsStrings:
        return AfterStatsBlock();
    case kPayload: {
        // Moving the payload into the response and clearing m_payload means it is no longer
        // reported as abandoned.
        m_response.payload = m_payload;
        m_payload = nullptr;
        return Finish();
    }
    case kDrop:
        // After a dropped statistics block, the block state AfterStatsBlock tests is restored so
        // the block sequence goes on.
        if (m_afterDrop == kStatsEntries) {
            m_state = kStatsEntries;
            return AfterStatsBlock();
        }
        if (m_afterDrop == kStatsStrings) {
            m_state = kStatsStrings;
            return AfterStatsBlock();
        }
        // Any other drop, that is a media payload, ends the message.
        return Finish();
    }
    return kReadMore;
}

CTranscoderResponseReader::EResult CTranscoderResponseReader::AfterFixed()
{
    m_response.id = m_id;
    m_response.fixedPart = m_fixed;
    m_response.fixedSize = m_minimum;
    switch (m_id) {
    case TranscoderSessionCreated:
    case TranscoderMediaOutput:
        Expect(kTailCount, 4);
        return kReadMore;
    case TranscoderStatistics: {
        // The entries block size comes from the fixed part; a block above statisticsLimit is
        // dropped and flagged.
        uint32_t size = Le32(m_fixed + kStatsEntriesSizeAt);
        if (size <= m_statisticsLimit) {
            m_entries.resize(size);
            Expect(kStatsEntries, size);
        } else {
            m_response.statisticsDropped = true;
            m_afterDrop = kStatsEntries;
            Expect(kDrop, size);
        }
        return kReadMore;
    }
    default:
        // Other ids end with their fixed part.
        return Finish();
    }
}

// One statistics block is complete (kept or dropped): the strings follow the
// entries, then the message ends.
CTranscoderResponseReader::EResult CTranscoderResponseReader::AfterStatsBlock()
{
    // Once the entries were dropped, the strings are dropped too even when small, so a half-kept
    // statistics answer never surfaces.
    if (m_state == kStatsEntries) {
        uint32_t size = Le32(m_fixed + kStatsStringsSizeAt);
        if (size <= m_statisticsLimit && !m_response.statisticsDropped) {
            m_strings.resize(size);
            Expect(kStatsStrings, size);
        } else {
            m_response.statisticsDropped = true;
            m_afterDrop = kStatsStrings;
            Expect(kDrop, size);
        }
        return kReadMore;
    }
    // Blocks are exposed only when both were kept.
    if (!m_response.statisticsDropped) {
        m_response.entries = m_entries.data();
        m_response.entriesSize = static_cast<uint32_t>(m_entries.size());
        m_response.strings = m_strings.data();
        m_response.stringsSize = static_cast<uint32_t>(m_strings.size());
    }
    return Finish();
}

// Rearms for a header without clearing m_response; GetReadTarget clears it when the next message
// begins.
CTranscoderResponseReader::EResult CTranscoderResponseReader::Finish()
{
    m_response.id = m_id;
    m_response.fixedPart = m_fixed;
    m_response.fixedSize = m_minimum;
    m_state = kHeader;
    m_need = kTranscoderHeaderSize;
    m_have = 0;
    return kMessage;
}

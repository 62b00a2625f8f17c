/*
 * Converts H.264 frames from length-prefixed NAL units to an Annex B byte stream. Init checks an
 * AVCDecoderConfigurationRecord and stores its SPS and PPS as one block with start codes. Each
 * SetFrame call first walks the frame's length fields to check them and count the NAL units, and
 * StartFrame derives the output size from that count. Read then emits, resuming across calls, the
 * optional block, a start code before each NAL unit and the NAL bytes.
 */
#include "Library/AVC/AVCConverters/CAVCCanonicalToAnnexBBitstreamFormatConverter.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HEVC/Util/NalBitReader.h"
#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstring>

CAVCCanonicalToAnnexBBitstreamFormatConverter::~CAVCCanonicalToAnnexBBitstreamFormatConverter()
{
    TrackedDeleteArray(m_parameterSets, TAVO_HERE);
}

bool CAVCCanonicalToAnnexBBitstreamFormatConverter::Init(const uint8_t* config, uint32_t length)
{
    // The old state is dropped before any check, so after a refused record every frame is refused
    // until Init succeeds.
    TrackedDeleteArray(m_parameterSets, TAVO_HERE);
    m_parameterSets = nullptr;
    m_parameterSetsSize = 0;
    m_lengthSize = 0;
    m_outputSize = 0;
    if (config == nullptr || length <= 8 || config[0] != 1)
        return false;
    // The low two bits of byte 4 give the length field size minus one; only sizes of 1, 2 and 4
    // bytes are accepted.
    uint32_t lengthSize = (config[4] & 3u) + 1u;
    if (lengthSize == 3)
        return false;

    // First pass: check every length against the record and size the block.
    uint32_t pos = 5;
    uint64_t blockSize = 0;
    // Kind 0 is the SPS list, whose count sits in the low five bits of its byte; kind 1 is the PPS
    // list, with a full count byte. An empty list or a length running past the record refuses it,
    // and bytes after the PPS list are not read.
    for (int kind = 0; kind < 2; ++kind) {
        if (pos >= length)
            return false;
        uint32_t count = kind == 0 ? (config[pos] & 0x1Fu) : config[pos];
        ++pos;
        if (count == 0)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            if (length - pos < 2)
                return false;
            uint32_t n = (static_cast<uint32_t>(config[pos]) << 8) | config[pos + 1];
            pos += 2;
            if (length - pos < n)
                return false;
            pos += n;
            // Each set costs a 4-byte start code plus its bytes: one 25-byte SPS and one 4-byte
            // PPS make a 37-byte block.
            blockSize += 4u + n;
        }
    }
    uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<uint32_t>(blockSize), TAVO_HERE));
    if (block == nullptr)
        return false;
    uint8_t* out = block;
    pos = 5;
    for (int kind = 0; kind < 2; ++kind) {
        uint32_t count = kind == 0 ? (config[pos] & 0x1Fu) : config[pos];
        ++pos;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = (static_cast<uint32_t>(config[pos]) << 8) | config[pos + 1];
            pos += 2;
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            std::memcpy(out, kStartCode, 4);
            std::memcpy(out + 4, config + pos, n);
            out += 4 + n;
            pos += n;
        }
    }
    m_parameterSets = block;
    m_parameterSetsSize = static_cast<uint32_t>(blockSize);
    m_lengthSize = lengthSize;
    return true;
}

bool CAVCCanonicalToAnnexBBitstreamFormatConverter::StartFrame(uint32_t flags, uint32_t size, uint32_t nalCount)
{
    m_withParameterSets = (flags & kFlagParameterSets) != 0;
    m_readPosition = 0;
    m_frameSize = size;
    m_frameOffset = 0;
    m_nalLeft = 0;
    m_startCodeLeft = 0;
    uint64_t output = m_withParameterSets ? m_parameterSetsSize : 0;
    // Each length field is replaced by a start code: 4 bytes for the first NAL unit and 3 for each
    // later one. A 1000-byte frame with 4-byte lengths and 3 NAL units gives 1000 - 12 + 4 + 6 =
    // 998 bytes, plus the parameter set block when flagged.
    if (nalCount > 0)
        output += static_cast<uint64_t>(size) - static_cast<uint64_t>(nalCount) * m_lengthSize + 4u +
                  3ull * (nalCount - 1u);
    if (output > UINT32_MAX)
        return false;
    m_outputSize = static_cast<uint32_t>(output);
    // An empty frame has no NAL unit and outputs only the block, if any. Otherwise the first
    // length is read here, so Read begins with its start code.
    if (nalCount > 0) {
        m_startCodeLeft = 4;
        m_nalLeft = NextLength();
    }
    return true;
}

uint32_t CAVCCanonicalToAnnexBBitstreamFormatConverter::NextLength()
{
    // m_frameOffset counts source bytes, length fields included. Read compares it with the frame
    // size to find further NAL units.
    uint32_t n = m_payload ? ReadNalLength(m_payload, m_lengthSize) : ReadNalLength(m_data + m_frameOffset, m_lengthSize);
    m_frameOffset += m_lengthSize;
    return n;
}

namespace
{
// Counts the length-prefixed NAL units of a frame of size bytes, lengthAt(pos)
// giving the length field at pos; false when a length runs past the frame.
template <typename LengthAt>
bool CountNalUnits(uint32_t size, uint32_t lengthSize, LengthAt lengthAt, uint32_t* count)
{
    uint32_t pos = 0;
    while (pos < size) {
        if (size - pos < lengthSize)
            return false;
        uint32_t n = lengthAt(pos);
        pos += lengthSize;
        if (size - pos < n)
            return false;
        pos += n;
        ++*count;
    }
    return true;
}
} // namespace

bool CAVCCanonicalToAnnexBBitstreamFormatConverter::SetFrame(uint32_t flags, const uint8_t* data, uint32_t size)
{
    m_outputSize = 0;
    if (m_parameterSets == nullptr || (data == nullptr && size != 0))
        return false;
    if (size != 0 && size < m_lengthSize)
        return false;
    uint32_t count = 0;
    if (!CountNalUnits(size, m_lengthSize, [&](uint32_t pos) { return ReadNalLength(data + pos, m_lengthSize); },
                       &count))
        return false;
    m_data = data;
    m_payload = nullptr;
    return StartFrame(flags, size, count);
}

bool CAVCCanonicalToAnnexBBitstreamFormatConverter::SetFramePayload(uint32_t flags, CSourcePayload* payload)
{
    m_outputSize = 0;
    if (m_parameterSets == nullptr || payload == nullptr)
        return false;
    uint32_t size = payload->GetSize();
    if (size != 0 && size < m_lengthSize)
        return false;
    uint32_t count = 0;
    if (!CountNalUnits(size, m_lengthSize, [&](uint32_t pos) { return ReadNalLength(payload, pos, m_lengthSize); },
                       &count))
        return false;
    m_data = nullptr;
    m_payload = payload;
    return StartFrame(flags, size, count);
}

uint32_t CAVCCanonicalToAnnexBBitstreamFormatConverter::Read(void* dst, uint32_t count)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t copied = 0;
    // Each pass handles one phase and loops again: block bytes, then start code bytes one at a
    // time, then NAL bytes, then the next length field. m_readPosition counts output bytes across
    // all phases.
    while (copied < count && m_readPosition < m_outputSize) {
        uint32_t room = count - copied;
        if (m_withParameterSets && m_readPosition < m_parameterSetsSize) {
            uint32_t n = m_parameterSetsSize - m_readPosition;
            if (n > room)
                n = room;
            std::memcpy(out + copied, m_parameterSets + m_readPosition, n);
            m_readPosition += n;
            copied += n;
            continue;
        }
        if (m_startCodeLeft > 0) {
            // Start codes count down, so the last byte written is the 1 after the zeros.
            out[copied++] = m_startCodeLeft == 1 ? 1 : 0;
            --m_startCodeLeft;
            ++m_readPosition;
            continue;
        }
        if (m_nalLeft > 0) {
            uint32_t n = m_nalLeft < room ? m_nalLeft : room;
            if (m_payload) {
                uint32_t done = 0;
                while (done < n) {
                    const uint8_t* piece = nullptr;
                    uint32_t pieceLength = 0;
                    m_payload->GetNextPiece(n - done, &piece, &pieceLength);
                    if (piece == nullptr || pieceLength == 0 || pieceLength > n - done)
                        break;
                    std::memcpy(out + copied + done, piece, pieceLength);
                    done += pieceLength;
                }
                if (done < n) {
                    // The payload ended early: stop here rather than hand out bytes we do not have.
                    m_outputSize = m_readPosition + done;
                    n = done;
                }
            } else {
                std::memcpy(out + copied, m_data + m_frameOffset, n);
            }
            m_frameOffset += n;
            m_nalLeft -= n;
            m_readPosition += n;
            copied += n;
            continue;
        }
        if (m_frameSize - m_frameOffset < m_lengthSize)
            break;
        m_nalLeft = NextLength();
        m_startCodeLeft = 3;
    }
    return copied;
}

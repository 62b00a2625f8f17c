/*
 * Wraps raw AAC access units in LOAS frames whose header is written bit by bit. Init writes the
 * sync word, the mux config and the AudioSpecificConfig into a buffer sized for the largest frame.
 * StartFrame then rewrites the payload length info and the 13-bit mux length for each frame. The
 * header seldom ends on a byte boundary, so the first payload byte is merged into the last header
 * byte, and Read shifts every later byte by that offset, carrying the leftover bits between calls.
 */
#include "Library/AAC/AACConverters/CAacLoasLatm.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstring>

CAacLoasLatm::~CAacLoasLatm()
{
    FreeHeader();
}

void CAacLoasLatm::FreeHeader()
{
    TrackedDeleteArray(m_header, TAVO_HERE);
    m_header = nullptr;
    m_headerSize = 0;
}

bool CAacLoasLatm::Init(const uint8_t* config, uint32_t length)
{
    FreeHeader();
    m_outputSize = 0;
    // First bytes 8 to 23 give object type 1 (Main) or 2 (LC) in the top five bits.
    if (config == nullptr || length < 2 || config[0] < 8 || config[0] > 23)
        return false;
    uint32_t index = ((config[0] & 7u) << 1) | (config[1] >> 7);
    // 16 bits cover the object type, frequency index, channel configuration and the three
    // GASpecificConfig flags. An explicit 24-bit frequency makes it 40 and moves those fields to
    // byte 4.
    uint32_t configBits = 16;
    uint32_t channelByte = 1;
    if (index == 15) {
        if (length < 5)
            return false;
        configBits = 40;
        channelByte = 4;
    }
    uint8_t b = config[channelByte];
    uint32_t channels = (b >> 3) & 0x0F;
    bool dependsOnCoreCoder = (b >> 1) & 1u;
    bool extension = b & 1u;
    if (channels == 0 || extension)
        return false;
    if (dependsOnCoreCoder) {
        if (length < channelByte + 1 + 3)
            return false;
        // A 14-bit core coder delay follows the flags and is copied as well.
        configBits += 14;
    }
    // The fixed fields take 40 bits before the config and 13 after it. The length info of the
    // largest frame (8191/255 + 1 bytes) takes 264 bits, so a 16-bit config needs 42 bytes.
    m_headerSize = (configBits + 324) / 8;
    m_header = static_cast<uint8_t*>(TrackedNewArrayNothrow(m_headerSize, TAVO_HERE));
    if (m_header == nullptr) {
        m_headerSize = 0;
        return false;
    }
    std::memset(m_header, 0, m_headerSize);
    m_writer.Init(m_header, 0);
    m_writer.WriteBits(0x2B7, 11); // LOAS sync word
    m_writer.WriteBits(0, 13);     // audioMuxLengthBytes, per frame
    m_writer.WriteBits(0, 1);      // useSameStreamMux
    m_writer.WriteBits(0, 1);      // audioMuxVersion
    m_writer.WriteBits(1, 1);      // allStreamsSameTimeFraming
    m_writer.WriteBits(0, 6);      // numSubFrames
    m_writer.WriteBits(0, 4);      // numProgram
    m_writer.WriteBits(0, 3);      // numLayer
    m_writer.WriteBitsFromBuffer(config, configBits, true);
    m_writer.WriteBits(0, 3);      // frameLengthType
    m_writer.WriteBits(0xFF, 8);   // latmBufferFullness
    m_writer.WriteBits(0, 1);      // otherDataPresent
    m_writer.WriteBits(0, 1);      // crcCheckPresent
    // For a 16-bit config this is bit 69, and each frame's length info is written from here.
    m_configEndBits = m_writer.GetBitPosition();
    return true;
}

bool CAacLoasLatm::StartFrame(uint32_t size, uint8_t firstByte)
{
    if (m_header == nullptr || size > kMaxFrameSize)
        return false;
    // One 0xFF byte per full 255 payload bytes, plus one byte with the remainder: 600 bytes give
    // 0xFF, 0xFF, 90, which is 24 bits.
    uint32_t lengthInfoBits = (size / 255u + 1u) * 8u;
    uint32_t end = m_configEndBits + lengthInfoBits;
    uint32_t outputSize = (end + 8u * size + 7u) / 8u;
    // audioMuxLengthBytes counts the bytes after the 3-byte sync and length field, and it must fit
    // in its 13 bits.
    if (outputSize - 3u > 0x1FFF)
        return false;
    m_writer.Init(m_header, m_configEndBits);
    m_writer.FillBits((size / 255u) * 8u, 0xFF);
    m_writer.WriteBits(size % 255u, 8);
    m_payloadBitOffset = end & 7u;
    m_headerBytes = end / 8u;
    m_frameSize = size;
    m_sourcePosition = 0;
    // With end at bit 77, the offset is 5 and 9 bytes are whole. Byte 9 keeps its 5 header bits,
    // takes the top 3 bits of the first payload byte and becomes the tenth header byte; a 100-byte
    // frame then gives 110 output bytes.
    if (m_payloadBitOffset != 0) {
        // The first payload bits complete the last header byte.
        uint8_t& last = m_header[m_headerBytes];
        last = static_cast<uint8_t>(last & (0xFF00u >> m_payloadBitOffset));
        if (size > 0) {
            last = static_cast<uint8_t>(last | (firstByte >> m_payloadBitOffset));
            m_carry = firstByte;
            m_sourcePosition = 1;
        } else {
            m_carry = 0;
        }
        ++m_headerBytes;
    }
    m_writer.Init(m_header, 11);
    m_writer.WriteBits(outputSize - 3u, 13);
    m_outputSize = outputSize;
    m_readPosition = 0;
    return true;
}

bool CAacLoasLatm::SetFrame(uint32_t flags, const uint8_t* data, uint32_t size)
{
    (void)flags;
    m_outputSize = 0;
    if (data == nullptr && size != 0)
        return false;
    m_data = data;
    m_payload = nullptr;
    return StartFrame(size, size ? data[0] : 0);
}

bool CAacLoasLatm::SetFramePayload(uint32_t flags, CSourcePayload* payload)
{
    (void)flags;
    m_outputSize = 0;
    if (payload == nullptr || m_header == nullptr)
        return false;
    uint32_t size = payload->GetSize();
    if (size > kMaxFrameSize)
        return false;
    m_data = nullptr;
    m_payload = payload;
    uint8_t first = 0;
    // With the payload not byte-aligned the first byte merges into the header,
    // so it is taken from the sequential reader here.
    bool aligned = ((m_configEndBits + (size / 255u + 1u) * 8u) & 7u) == 0;
    if (size > 0 && !aligned)
        payload->ReadBytes(&first, 1);
    return StartFrame(size, first);
}

uint32_t CAacLoasLatm::Read(void* dst, uint32_t count)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t copied = 0;
    if (m_readPosition < m_headerBytes && count > 0) {
        uint32_t n = m_headerBytes - m_readPosition;
        if (n > count)
            n = count;
        std::memcpy(out, m_header + m_readPosition, n);
        m_readPosition += n;
        copied = n;
    }
    if (copied >= count || m_readPosition >= m_outputSize)
        return copied;
    uint32_t n = m_outputSize - m_readPosition;
    if (n > count - copied)
        n = count - copied;
    uint8_t* p = out + copied;
    if (m_payloadBitOffset == 0) {
        if (m_payload)
            m_payload->ReadBytes(p, n);
        else
            std::memcpy(p, m_data + m_sourcePosition, n);
        m_sourcePosition += n;
    } else {
        // Each output byte is the rest of the previous payload byte and the
        // start of the next one; the last one is padded with zero bits.
        uint32_t raw = m_frameSize - m_sourcePosition;
        if (raw > n)
            raw = n;
        if (m_payload)
            m_payload->ReadBytes(p, raw);
        else if (raw > 0)
            std::memcpy(p, m_data + m_sourcePosition, raw);
        uint32_t s = m_payloadBitOffset;
        // With s = 5, each output byte takes the low 5 bits of the previous payload byte and the
        // top 3 bits of the next. After the last source byte a zero is shifted in, so the final
        // byte ends in padding.
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t cur = i < raw ? p[i] : 0;
            p[i] = static_cast<uint8_t>((m_carry << (8u - s)) | (cur >> s));
            m_carry = cur;
        }
        m_sourcePosition += raw;
    }
    m_readPosition += n;
    return copied + n;
}

/*
 * Turns raw AAC access units into ADTS frames. Init reads the AudioSpecificConfig once and builds
 * a 7-byte header template, and each SetFrame or SetFramePayload patches only the frame length
 * into it. Read then streams the header and the frame bytes, from memory or from the payload,
 * resuming where the previous call stopped, so the framed output is never assembled.
 */
#include "Library/AAC/AACConverters/CAacAdts.h"

#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstring>

namespace {

const uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

bool CAacAdts::Init(const uint8_t* config, uint32_t length)
{
    m_configured = false;
    if (config == nullptr || length < 2)
        return false;
    // The config starts with a 5-bit object type, a 4-bit sampling frequency index and a 4-bit
    // channel configuration, read most significant bit first across the first two bytes.
    uint32_t objectType = config[0] >> 3;
    // Object type 0 is no codec; ADTS carries profiles 0 to 3 (types 1 to 4).
    if (objectType == 0 || objectType >= 5)
        return false;
    uint32_t index = ((config[0] & 7u) << 1) | (config[1] >> 7);
    uint32_t channels = (config[1] >> 3) & 0x0F;
    // Index 15 means an explicit 24-bit frequency follows. ADTS has no field for it, so it must
    // equal a table rate, whose index is used instead, and the channel field then sits in byte 4.
    if (index == 15) {
        if (length < 5)
            return false;
        uint32_t frequency = ((config[1] & 0x7Fu) << 17) | (static_cast<uint32_t>(config[2]) << 9) |
                             (static_cast<uint32_t>(config[3]) << 1) | (config[4] >> 7);
        index = 13;
        for (uint32_t i = 0; i < 13; ++i)
            if (kSampleRates[i] == frequency)
                index = i;
        if (index == 13)
            return false;
        channels = (config[4] >> 3) & 0x0F;
    } else if (index > 12) {
        return false;
    }
    if (channels >= 8)
        return false;
    // The fixed fields are the sync word, MPEG-4 and no CRC; the profile is the object type minus
    // one, buffer fullness is all ones, and the frame length bits stay zero until StartFrame.
    m_header[0] = 0xFF;
    m_header[1] = 0xF1;
    m_header[2] = static_cast<uint8_t>(((objectType - 1) << 6) | (index << 2) | (channels >> 2));
    m_header[3] = static_cast<uint8_t>((channels & 3u) << 6);
    m_header[4] = 0;
    m_header[5] = 0x1F;
    m_header[6] = 0xFC;
    m_outputSize = 0;
    m_readPosition = 0;
    m_data = nullptr;
    m_payload = nullptr;
    m_configured = true;
    return true;
}

bool CAacAdts::StartFrame(uint32_t size)
{
    if (!m_configured || size > kMaxFrameSize)
        return false;
    // The length counts the header. A 300-byte frame gives 307 (0x133): 0 goes in the low bits of
    // byte 3, 0x26 in byte 4 and 3 in the top bits of byte 5.
    uint32_t frameLength = size + 7;
    m_header[3] = static_cast<uint8_t>((m_header[3] & 0xFC) | (frameLength >> 11));
    m_header[4] = static_cast<uint8_t>(frameLength >> 3);
    m_header[5] = static_cast<uint8_t>(((frameLength & 7u) << 5) | 0x1F);
    m_outputSize = frameLength;
    m_readPosition = 0;
    return true;
}

bool CAacAdts::SetFrame(uint32_t flags, const uint8_t* data, uint32_t size)
{
    (void)flags;
    // Cleared first, so that after a refused frame Read returns nothing.
    m_outputSize = 0;
    if ((data == nullptr && size != 0) || !StartFrame(size))
        return false;
    m_data = data;
    m_payload = nullptr;
    return true;
}

bool CAacAdts::SetFramePayload(uint32_t flags, CSourcePayload* payload)
{
    (void)flags;
    m_outputSize = 0;
    if (payload == nullptr || !StartFrame(payload->GetSize()))
        return false;
    m_data = nullptr;
    m_payload = payload;
    return true;
}

uint32_t CAacAdts::Read(void* dst, uint32_t count)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t copied = 0;
    if (m_readPosition < 7 && copied < count && m_readPosition < m_outputSize) {
        uint32_t n = 7 - m_readPosition;
        if (n > count)
            n = count;
        std::memcpy(out, m_header + m_readPosition, n);
        m_readPosition += n;
        copied += n;
    }
    if (copied < count && m_readPosition < m_outputSize) {
        uint32_t n = m_outputSize - m_readPosition;
        if (n > count - copied)
            n = count - copied;
        if (m_payload)
            m_payload->ReadBytes(out + copied, n);
        else
            std::memcpy(out + copied, m_data + (m_readPosition - 7), n);
        m_readPosition += n;
        copied += n;
    }
    return copied;
}

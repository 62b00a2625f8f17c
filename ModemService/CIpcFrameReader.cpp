/*
 * Rebuilds frames from byte chunks that may be cut at any point. Each frame is a header, holding
 * the payload size and then the type as little-endian 32-bit words, followed by its payload.
 */
#include "ModemService/CIpcFrameReader.h"

#include <cstring>

namespace {

uint32_t ReadLe32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

// State carries across calls. m_headerBytes and m_payloadBytes count what has arrived. m_complete
// keeps a finished frame readable until the next Push starts over. m_failed makes every later call
// return kTooLarge without taking any bytes.
CIpcFrameReader::EStatus CIpcFrameReader::Push(const uint8_t* data, size_t length, size_t* consumed)
{
    *consumed = 0;
    if (m_failed)
        return kTooLarge;
    if (m_complete) {
        // The previous frame was handed out: start the next one.
        m_complete = false;
        m_headerBytes = 0;
        m_payloadBytes = 0;
        m_header = {0, 0};
    }
    size_t used = 0;
    if (m_headerBytes < sizeof(m_rawHeader)) {
        size_t take = sizeof(m_rawHeader) - m_headerBytes;
        if (take > length)
            take = length;
        if (take != 0)
            std::memcpy(m_rawHeader + m_headerBytes, data, take);
        m_headerBytes += take;
        used += take;
        if (m_headerBytes < sizeof(m_rawHeader)) {
            *consumed = used;
            return kNeedMore;
        }
        m_header.size = ReadLe32(m_rawHeader);
        m_header.type = ReadLe32(m_rawHeader + 4);
        // The size is checked before resize, so an oversized announcement never allocates
        // anything.
        if (m_header.size > kMaxIpcFramePayload) {
            m_failed = true;
            *consumed = used;
            return kTooLarge;
        }
        m_payload.resize(m_header.size);
    }
    size_t missing = m_header.size - m_payloadBytes;
    size_t take = length - used;
    if (take > missing)
        take = missing;
    if (take != 0)
        std::memcpy(m_payload.data() + m_payloadBytes, data + used, take);
    m_payloadBytes += take;
    used += take;
    *consumed = used;
    // A header announcing size 0 returns kFrame as soon as the header itself is complete.
    if (m_payloadBytes < m_header.size)
        return kNeedMore;
    m_complete = true;
    return kFrame;
}

/*
 * Stores, parses, formats and compares IP addresses with the socket library's inet_pton and
 * inet_ntop, keeping the family and the raw address bytes in one fixed 16-byte field.
 */
#include "Engine/EngineBaseClasses/SIpAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

void SIpAddress::Clear() {
    m_family = 0;
    memset(m_bytes, 0, sizeof(m_bytes));
}

void SIpAddress::SetIPv4(uint32_t address) {
    m_family = AF_INET;
    // The four bytes are copied as they lie in memory, so the value must already be in network
    // order.
    memcpy(m_bytes, &address, 4);
}

void SIpAddress::SetIPv6(const uint8_t bytes[16]) {
    m_family = AF_INET6;
    memcpy(m_bytes, bytes, 16);
}

int SIpAddress::Parse(const char* text) {
    if (text != nullptr) {
        // inet_pton writes straight into m_bytes; when the IPv4 form fails, IPv6 is tried on the
        // same bytes.
        if (inet_pton(AF_INET, text, m_bytes) == 1) {
            m_family = AF_INET;
            return 1;
        }
        if (inet_pton(AF_INET6, text, m_bytes) == 1) {
            m_family = AF_INET6;
            return 1;
        }
    }
    m_family = 0;
    return 0;
}

const char* SIpAddress::Format(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return nullptr;
    buffer[0] = '\0';
    // Clamps size so that the cast to socklen_t keeps its value.
    if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
    return inet_ntop(static_cast<int>(m_family), m_bytes, buffer, static_cast<socklen_t>(size));
}

bool SIpAddress::operator==(const SIpAddress& other) const {
    if (m_family != other.m_family) return false;
    if (m_family == AF_INET) return memcmp(m_bytes, other.m_bytes, 4) == 0;
    if (m_family == AF_INET6) return memcmp(m_bytes, other.m_bytes, 16) == 0;
    // Addresses of any other family, family 0 included, never compare equal, not even to
    // themselves.
    return false;
}

#pragma once
// SIpAddress: address family (0 none, 2 AF_INET, 10 AF_INET6) and 16 address
// bytes in network order; an IPv4 address uses the first four.

#include <cstddef>
#include <cstdint>

struct SIpAddress {
    uint32_t m_family;
    uint8_t m_bytes[16];

    SIpAddress() { Clear(); }

    void Clear();
    // address in network order.
    void SetIPv4(uint32_t address);
    void SetIPv6(const uint8_t bytes[16]);
    // IPv4 text first, then IPv6. 1 when one parsed, else 0 and family 0.
    int Parse(const char* text);
    // Writes the address text into buffer; null on failure (and for a null
    // buffer or size 0, where nothing is written).
    const char* Format(char* buffer, size_t size) const;

    bool operator==(const SIpAddress& other) const;
    bool operator!=(const SIpAddress& other) const { return !(*this == other); }
};

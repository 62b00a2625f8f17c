/*
 * Tests SIpAddress: Parse accepts IPv4 or IPv6 text, returning 1 with the family set or 0 with the
 * family cleared; Format returns the buffer, or null when there is no buffer or it is too small;
 * equality compares the family and only the bytes that family uses.
 */
#include "Engine/EngineBaseClasses/SIpAddress.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SIpAddressTest, ParseTriesIPv4ThenIPv6) {
    struct Case {
        const char* text;
        int result;
        // The expected families 2 and 10 are the Linux AF_INET and AF_INET6 values.
        uint32_t family;
        const char* formatted;
    } cases[] = {
        {"::1", 1, 10, "::1"},
        {"192.168.1.20", 1, 2, "192.168.1.20"},
        {"fe80::1:2", 1, 10, "fe80::1:2"},
        {"localhost", 0, 0, nullptr},
        {"1.2.3.256", 0, 0, nullptr},
        {"", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SIpAddress a;
        // m_family starts at 99 so a failed parse can be seen to reset it to 0.
        a.m_family = 99;
        EXPECT_EQ(a.Parse(c.text), c.result) << c.text;
        EXPECT_EQ(a.m_family, c.family) << c.text;
        if (c.formatted != nullptr) {
            char text[64];
            EXPECT_EQ(a.Format(text, sizeof(text)), text);
            EXPECT_STREQ(text, c.formatted);
        }
    }
}

TEST(SIpAddressTest, EqualityLooksOnlyAtTheFamilysBytes) {
    SIpAddress a, b;
    // Two cleared addresses compare unequal, so a default value never matches another one.
    EXPECT_FALSE(a == b);  // two cleared values are not equal
    a.Parse("10.0.0.1");
    b.Parse("10.0.0.1");
    // Byte 7 lies past the four IPv4 bytes and is ignored, while byte 3 below is part of the
    // address.
    b.m_bytes[7] = 0x55;
    EXPECT_TRUE(a == b);
    b.m_bytes[3] = 2;
    EXPECT_FALSE(a == b);
    SIpAddress c, d;
    c.Parse("2001:db8::1");
    d = c;
    EXPECT_TRUE(c == d);
    d.m_bytes[15] ^= 1;
    EXPECT_FALSE(c == d);
    d = c;
    d.m_family = 2;
    EXPECT_FALSE(c == d);
}

TEST(SIpAddressTest, FormatWithoutRoomWritesNothing) {
    SIpAddress a;
    a.Parse("127.0.0.1");
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(a.Format(nullptr, 10), nullptr);
    EXPECT_EQ(a.Format(text, 0), nullptr);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(a.Format(text, sizeof(text)), nullptr);  // too small for the text
}

}  // namespace

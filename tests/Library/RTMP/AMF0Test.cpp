/*
 * Exercises the CAMF0 writer and reader against exact AMF0 wire bytes. Each write case is compared
 * byte for byte, then replayed on an object that was only attached, which must reach the same
 * length while leaving its buffer untouched. Read tests wrap a byte vector in Reader and check
 * each call's result, the sticky read-error flag and the cursor position. Objects and ECMA arrays
 * follow Begin, then a name and exactly one value per name, then End, and the tests check what
 * happens when a value is left unread or the order is broken. Nesting depth, a cut at every byte
 * and the dump log come last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "AmfTestUtil.h"

namespace {

// Keeps the input next to the parser that points into it; bytes is declared first, so it is filled
// before Attach runs in the constructor body. An empty input attaches nullptr with length 0 rather
// than whatever data() returns for an empty vector.
struct Reader {
    explicit Reader(Bytes b) : bytes(std::move(b)) { amf.Attach(bytes.empty() ? nullptr : bytes.data(), bytes.size()); }
    Bytes bytes;
    CAMF0 amf;
};

TEST(AMF0Write, ValuesToBytes)
{
    // Number is given this double's address, so it is static to outlive the table; 3.5 makes the
    // expected bytes exact.
    static const double kPi = 3.5;
    // Every numeric property, whether Number, Int or UInt, is expected as marker 00 plus an
    // eight-byte double: 3.5 gives 40 0C ..., -2 gives C0 00 ..., and 4000000000 gives 41 ED CD 65
    // .... The object ends with an empty name (00 00) and the 09 marker.
    static const SAMFProperty kProps[] = {
        SAMFProperty::String("app", "live"),  SAMFProperty::Boolean("fpad", true),
        SAMFProperty::Number("n", &kPi),      SAMFProperty::Int("i", -2),
        SAMFProperty::UInt("u", 4000000000u), SAMFProperty::End(),
    };
    // A string is marker 02, a two-byte big-endian length, then the bytes, so "abc" gives 02 00 03
    // 61 62 63. WriteString copies the bytes as given, while WriteStringLatin1 turns each byte of
    // 0x80 or above into two UTF-8 bytes: E9 becomes C3 A9 and the length goes from 1 to 2. A null
    // object still writes the marker, an empty name and the end marker.
    struct Case {
        const char* name;
        void (*write)(IAMF&);
        const char* bytes;
    } cases[] = {
        {"number", [](IAMF& a) { a.WriteNumber(1.0); }, "00 3F F0 00 00 00 00 00 00"},
        {"int", [](IAMF& a) { a.WriteInt(-1); }, "00 BF F0 00 00 00 00 00 00"},
        {"boolean", [](IAMF& a) { a.WriteBoolean(true); a.WriteBoolean(false); }, "01 01 01 00"},
        {"string", [](IAMF& a) { a.WriteString("abc"); }, "02 00 03 61 62 63"},
        {"empty string", [](IAMF& a) { a.WriteString(""); }, "02 00 00"},
        {"string as given", [](IAMF& a) { a.WriteString("\xE9"); }, "02 00 01 E9"},
        {"latin1", [](IAMF& a) { a.WriteStringLatin1("\xE9"); }, "02 00 02 C3 A9"},
        {"latin1 mixed", [](IAMF& a) { a.WriteStringLatin1("a\xFF"); }, "02 00 03 61 C3 BF"},
        {"null", [](IAMF& a) { a.WriteNull(); }, "05"},
        {"empty object", [](IAMF& a) { a.WriteObject(nullptr); }, "03 00 00 09"},
        {"object", [](IAMF& a) { a.WriteObject(kProps); },
         "03 00 03 61 70 70 02 00 04 6C 69 76 65 "
         "00 04 66 70 61 64 01 01 "
         "00 01 6E 00 40 0C 00 00 00 00 00 00 "
         "00 01 69 00 C0 00 00 00 00 00 00 00 "
         "00 01 75 00 41 ED CD 65 00 00 00 00 "
         "00 00 09"},
    };
    for (const Case& c : cases) {
        // Starts true, so EXPECT_FALSE passes only if WriteWith stores false into it.
        bool overflow = true;
        // 256 bytes is enough room for every case's output.
        Bytes out = WriteWith<CAMF0>([&](CAMF0& a) { c.write(a); }, 256, &overflow);
        EXPECT_FALSE(overflow) << c.name;
        EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes))) << c.name;
        // Measuring gives the same length without storing anything.
        CAMF0 m;
        Bytes big(256);
        m.Attach(big.data(), 256);
        // No SetWriteMode here, unlike the write path below, so m only counts; a zeroed buffer
        // that stays zero shows nothing was stored.
        c.write(m);
        EXPECT_EQ(m.GetPosition(), out.size()) << c.name;
        EXPECT_EQ(big, Bytes(256)) << c.name;
    }
}

// A string needs one byte to spare: "abc" (6 bytes) overflows a 6-byte buffer and fits in 7, while
// a 9-byte number may end exactly at the end. After an overflow the position stays just past the
// marker (1), or at 0 when not even the marker fits. "latin1 measured converted" checks the
// converted size: E9 E9 becomes 4 bytes plus a 3-byte header, 7 > 6, though the raw 2 bytes would
// fit. In "sticky", "abcdefgh" needs 11 bytes, and the null after it does not move the position
// off 1.
TEST(AMF0Write, OverflowAtExactBufferEnd)
{
    struct Case {
        const char* name;
        uint32_t size;
        void (*write)(IAMF&);
        bool overflow;
        uint32_t position;
    } cases[] = {
        {"number ends at the end", 9, [](IAMF& a) { a.WriteNumber(2.0); }, false, 9},
        {"number one short", 8, [](IAMF& a) { a.WriteNumber(2.0); }, true, 1},
        {"string ends at the end", 6, [](IAMF& a) { a.WriteString("abc"); }, true, 1},
        {"string with a byte to spare", 7, [](IAMF& a) { a.WriteString("abc"); }, false, 6},
        {"latin1 measured converted", 6, [](IAMF& a) { a.WriteStringLatin1("\xE9\xE9"); }, true, 1},
        {"boolean at the end", 1, [](IAMF& a) { a.WriteBoolean(true); }, true, 1},
        {"sticky", 9, [](IAMF& a) { a.WriteString("abcdefgh"); a.WriteNull(); }, true, 1},
        {"null on empty", 0, [](IAMF& a) { a.WriteNull(); }, true, 0},
    };
    for (const Case& c : cases) {
        // A guard byte of 0xEE past the attached length must survive, which shows no write goes
        // beyond the size given to Attach.
        Bytes buf(c.size + 1, 0xEE);
        CAMF0 a;
        a.Attach(buf.data(), c.size);
        a.SetWriteMode();
        c.write(a);
        EXPECT_EQ(a.HasWriteError(), c.overflow) << c.name;
        EXPECT_EQ(a.GetPosition(), c.position) << c.name;
        EXPECT_EQ(buf[c.size], 0xEE) << c.name;
        // Measure mode applies the same string test.
        CAMF0 m;
        m.Attach(buf.data(), c.size);
        c.write(m);
        // Only the two cases named "string ..." match; the latin1, sticky and non-string cases are
        // not checked in measure mode.
        if (std::string(c.name).find("string") != std::string::npos) {
            EXPECT_EQ(m.HasWriteError(), c.overflow) << c.name;
        }
    }
}

// The two-byte length header limits AMF0 strings to 65535 bytes: 65536 is refused as an overflow
// despite 70000 bytes of room, and 65535 gives 3 + 65535 = 65538 bytes.
TEST(AMF0Write, StringTooLongForHeaderIsRefused)
{
    std::string big(65536, 'x');
    bool overflow = false;
    WriteWith<CAMF0>([&](CAMF0& a) { a.WriteString(big.c_str()); }, 70000, &overflow);
    EXPECT_TRUE(overflow);
    std::string fits(65535, 'x');
    Bytes out = WriteWith<CAMF0>([&](CAMF0& a) { a.WriteString(fits.c_str()); }, 70000, &overflow);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(out.size(), 65538u);
}

TEST(AMF0Read, Numbers)
{
    auto num = [](double v) { return WriteWith<CAMF0>([v](CAMF0& a) { a.WriteNumber(v); }); };
    struct Case {
        double value;
        bool uintOk;
        uint32_t uintValue;
        bool intOk;
        int32_t intValue;
    } cases[] = {
        {4294967295.0, false, 0, false, 0},
        {4294967294.0, true, 4294967294u, false, 0},
        {7.5, false, 0, false, 0},
        {2.0000000001, true, 2, true, 2},
        {1.9999999999, true, 2, true, 2},
        {-1.0, false, 0, true, -1},
        {-2147483648.0, false, 0, true, INT32_MIN},
        {2147483648.0, true, 2147483648u, false, 0},
        {NAN, false, 0, false, 0},
        {INFINITY, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // A new Reader for each call, because a read error from the first call would stay set for
        // the second.
        Reader u(num(c.value));
        EXPECT_EQ(u.amf.ReadUInt(), c.uintValue) << c.value;
        EXPECT_EQ(u.amf.HasReadError(), !c.uintOk) << c.value;
        Reader i(num(c.value));
        EXPECT_EQ(i.amf.ReadInt(), c.intValue) << c.value;
        EXPECT_EQ(i.amf.HasReadError(), !c.intOk) << c.value;
    }
    // -0.25 passes the number test but not the integer test, and reading it as a double consumes
    // all nine bytes.
    Reader r(num(-0.25));
    EXPECT_TRUE(r.amf.IsNumber());
    EXPECT_FALSE(r.amf.IsInteger());
    EXPECT_EQ(r.amf.ReadNumber(), -0.25);
    EXPECT_TRUE(r.amf.IsAtEnd());
}

TEST(AMF0Read, BoundsAndMarkers)
{
    // A lone null: the marker test wants two bytes, the skips one.
    {
        Reader r(Hex("05"));
        EXPECT_FALSE(r.amf.IsNull());
        EXPECT_TRUE(r.amf.HasReadError());
    }
    {
        Reader r(Hex("05"));
        EXPECT_TRUE(r.amf.SkipNull());
        EXPECT_TRUE(r.amf.IsAtEnd());
    }
    {
        Reader r(Hex("05"));
        EXPECT_TRUE(r.amf.SkipValue());
        EXPECT_FALSE(r.amf.HasReadError());
    }
    // A failed marker test (IsNumber on a boolean) returns false without an error, while the
    // matching read raises one. Any nonzero boolean byte, such as 07, reads as true. A read may
    // end exactly at the input end, unlike a write. SkipValue steps over 09 as a one-byte value
    // and rejects an unknown marker and the long-string marker 0C. SkipEcmaArray reads exactly
    // count entries and leaves the 00 00 09 after them. After the error on 0B, SkipNull fails even
    // though a null follows.
    struct Case {
        const char* name;
        const char* bytes;
        bool (*op)(IAMF&);
        bool result;
        bool error;
        uint32_t position;
    } cases[] = {
        {"number short", "00 3F F0 00 00 00 00 00", [](IAMF& a) { a.ReadNumber(); return true; }, true, true, 0},
        {"wrong marker is not an error for a test", "01 00", [](IAMF& a) { return a.IsNumber(); }, false, false, 0},
        {"wrong marker is an error for a read", "01 00", [](IAMF& a) { a.ReadNumber(); return true; }, true, true, 0},
        {"boolean", "01 07", [](IAMF& a) { return a.ReadBoolean(); }, true, false, 2},
        {"boolean short", "01", [](IAMF& a) { return a.ReadBoolean(); }, false, true, 0},
        {"string header short", "02 00", [](IAMF& a) { return a.SkipString(); }, false, true, 0},
        {"string body past end", "02 00 04 61 62 63", [](IAMF& a) { return a.SkipString(); }, false, true, 0},
        {"string body at end", "02 00 03 61 62 63", [](IAMF& a) { return a.SkipString(); }, true, false, 6},
        {"undefined", "06", [](IAMF& a) { return a.SkipValue(); }, true, false, 1},
        {"unknown marker", "0A 00", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"long string unsupported", "0C 00 00 00 00", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"object end as value", "09", [](IAMF& a) { return a.SkipValue(); }, true, false, 1},
        {"empty input", "", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"object empty name then value", "03 00 00 05 00 00 09", [](IAMF& a) { return a.SkipObject(); }, true, false, 7},
        {"object without end", "03 00 01 61 05", [](IAMF& a) { return a.SkipObject(); }, false, true, 5},
        {"object name past end", "03 FF FF 61", [](IAMF& a) { return a.SkipObject(); }, false, true, 1},
        {"object or null: null", "05", [](IAMF& a) { return a.SkipObjectOrNull(); }, true, false, 1},
        {"object or null: string", "02 00 00", [](IAMF& a) { return a.SkipObjectOrNull(); }, false, true, 0},
        {"ecma leaves end sequence", "08 00 00 00 01 00 01 61 05 00 00 09", [](IAMF& a) { return a.SkipEcmaArray(); }, true, false, 9},
        {"ecma huge count", "08 FF FF FF FF 00 00 05", [](IAMF& a) { return a.SkipEcmaArray(); }, false, true, 8},
        {"ecma header short", "08 00 00 00", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"sticky error", "0B 05", [](IAMF& a) { a.SkipValue(); return a.SkipNull(); }, false, true, 0},
    };
    for (const Case& c : cases) {
        Reader r(Hex(c.bytes));
        EXPECT_EQ(c.op(r.amf), c.result) << c.name;
        EXPECT_EQ(r.amf.HasReadError(), c.error) << c.name;
        // Positions are checked on success, and on failure only when the expected value is
        // nonzero, so 0 in an error case means "not checked". A nonzero error position shows where
        // the parser stopped: 5 inside an object with no end, or 8 after the one entry that fits
        // under a count of FFFFFFFF.
        if (!c.error || c.position) {
            EXPECT_EQ(r.amf.GetPosition(), c.position) << c.name;
        }
    }
}

TEST(AMF0Read, TextConversion)
{
    // The wire text is UTF-8 and ReadString returns one byte per character: C3 A9 becomes ((0xC3 &
    // 0x1F) << 6) | (0xA9 & 0x3F) = 0xE9, and any three- or four-byte sequence becomes '!'. The
    // second byte is not checked, so C2 41 gives (2 << 6) | 1 = 0x81. A stray continuation byte,
    // an F8 lead byte, or a sequence longer than the declared length is an error.
    struct Case {
        const char* bytes;
        bool ok;
        const char* text;
    } cases[] = {
        {"02 00 02 C3 A9", true, "\xE9"},
        {"02 00 04 61 E2 82 AC", true, "a!"},        // 3-byte sequence
        {"02 00 05 F0 9F 98 80 62", true, "!b"},     // 4-byte sequence
        {"02 00 02 C2 41", true, "\x81"},            // continuation not checked
        {"02 00 01 80", false, ""},                  // stray continuation byte
        {"02 00 01 F8", false, ""},                  // 11111xxx
        {"02 00 01 C3 A9", false, ""},               // sequence past the string end
        {"02 00 02 E2 82 AC", false, ""},            // 3-byte sequence past the string end
    };
    for (const Case& c : cases) {
        Reader len(Hex(c.bytes));
        // GetStringLength reports the converted length without moving the cursor and raises the
        // same errors that ReadString would.
        uint32_t n = len.amf.GetStringLength();
        EXPECT_EQ(len.amf.HasReadError(), !c.ok) << c.bytes;
        EXPECT_EQ(len.amf.GetPosition(), 0u) << c.bytes;
        Reader r(Hex(c.bytes));
        // 16 bytes is enough for every case's text plus the terminator.
        char out[16];
        EXPECT_EQ(r.amf.ReadString(out), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(n, std::strlen(c.text)) << c.bytes;
            EXPECT_STREQ(out, c.text) << c.bytes;
        }
    }
    // Round trip of every Latin-1 character.
    std::string all;
    // Bytes 1 to 255; 0 is left out because the input is a C string.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    Bytes wire = WriteWith<CAMF0>([&](CAMF0& a) { a.WriteStringLatin1(all.c_str()); }, 1024);
    // 3 header bytes, 127 one-byte characters below 0x80 and 128 two-byte ones: 386 in all.
    EXPECT_EQ(wire.size(), 3u + 127 + 2 * 128);
    Reader r(wire);
    // One extra byte for the terminator that ReadString writes; the resize drops it again.
    std::string back(r.amf.GetStringLength() + 1, '\0');
    EXPECT_TRUE(r.amf.ReadString(&back[0]));
    back.resize(back.size() - 1);
    EXPECT_EQ(back, all);
}

TEST(AMF0Read, StringComparisonAndTruncation)
{
    // IsStringEqual compares the converted text and consumes a well-formed string whether or not
    // it matches, as the IsAtEnd check below shows. A three-byte sequence does not equal "!", even
    // though ReadString converts it to that. Input too short for a header, or a value that is not
    // a string, returns false with no error; a body past the end or malformed UTF-8 raises one.
    struct Case {
        const char* bytes;
        const char* text;
        bool equal;
        bool error;
    } cases[] = {
        {"02 00 07 63 6F 6E 6E 65 63 74", "connect", true, false},
        {"02 00 07 63 6F 6E 6E 65 63 74", "connec", false, false},
        {"02 00 06 63 6F 6E 6E 65 63", "connect", false, false},
        {"02 00 02 C3 A9", "\xE9", true, false},
        {"02 00 03 E2 82 AC", "!", false, false},
        {"02 00 00", "", true, false},
        {"02 00", "", false, false},         // fewer than three bytes: no error
        {"00 00 00", "", false, false},      // not a string: no error
        {"02 00 05 61", "a", false, true},   // body past the end
        {"02 00 02 61 80", "a", false, true} // malformed text
    };
    for (const Case& c : cases) {
        Reader r(Hex(c.bytes));
        EXPECT_EQ(r.amf.IsStringEqual(c.text), c.equal) << c.bytes;
        EXPECT_EQ(r.amf.HasReadError(), c.error) << c.bytes;
        // Only cases with a string marker and a full three-byte header are expected to be
        // consumed.
        if (!c.error && Hex(c.bytes)[0] == 0x02 && Hex(c.bytes).size() >= 3) {
            EXPECT_TRUE(r.amf.IsAtEnd()) << c.bytes;
        }
    }
    Reader r(Hex("02 00 05 68 65 6C 6C 6F 05"));
    char out[4];
    // With room for three characters, ReadStringN returns 1 to flag truncation (0 means the whole
    // string fit, as used later) and writes the terminator into the fourth byte.
    EXPECT_EQ(r.amf.ReadStringN(out, 3), 1);
    EXPECT_STREQ(out, "hel");
    EXPECT_EQ(r.amf.GetPosition(), 8u); // the whole string is consumed
    // The null after the string is therefore read from the right place.
    EXPECT_TRUE(r.amf.SkipNull());
}

// "connect", 1, {app: "live", flashVer: ..., tcUrl: ..., objectEncoding: 0}
Bytes ConnectCommand()
{
    // Static because Number is given its address.
    static const double kZero = 0;
    static const SAMFProperty kProps[] = {
        SAMFProperty::String("app", "live"),
        SAMFProperty::String("flashVer", "FMLE/3.0"),
        SAMFProperty::String("tcUrl", "rtmp://127.0.0.1/live"),
        SAMFProperty::Number("objectEncoding", &kZero),
        SAMFProperty::End(),
    };
    // A command name, a transaction number and an object, written in that order into one buffer.
    return WriteWith<CAMF0>([](CAMF0& a) {
        a.WriteString("connect");
        a.WriteNumber(1);
        a.WriteObject(kProps);
    });
}

TEST(AMF0Read, ObjectProtocol)
{
    Reader r(ConnectCommand());
    IAMF& a = r.amf;
    // Matching the name also consumes it, so ReadUInt then reads the transaction number.
    EXPECT_TRUE(a.IsStringEqual("connect"));
    EXPECT_EQ(a.ReadUInt(), 1u);
    ASSERT_TRUE(a.IsObject());
    SAMFObjectContext ctx;
    ASSERT_TRUE(a.BeginObject(&ctx));
    // Holds 7 characters plus the terminator. Longer names come back cut to 7 with truncated set,
    // so "flashVer" is seen as "flashVe" and "objectEncoding" as "objectE", tagged "+" in names.
    char name[8];
    // Starts at 7, so the check for 0 shows that ReadPropertyName writes it.
    uint32_t reserved = 7;
    bool truncated = false;
    std::string app, tcUrl;
    uint32_t encoding = 99;
    std::vector<std::string> names;
    // Returns false at the empty name that ends the object; that name is consumed but the 09
    // marker is not.
    while (a.ReadPropertyName(name, 7, &reserved, &truncated)) {
        EXPECT_EQ(reserved, 0u);
        names.push_back(std::string(name) + (truncated ? "+" : ""));
        char value[64];
        // Every branch, including the SkipValue fallback, must consume exactly one value, or the
        // next ReadPropertyName fails.
        if (!std::strcmp(name, "app") && a.ReadStringN(value, 63) == 0)
            app = value;
        else if (!std::strcmp(name, "tcUrl") && a.ReadStringN(value, 63) == 0)
            tcUrl = value;
        else if (!std::strcmp(name, "objectE") && truncated)
            encoding = a.ReadUInt();
        else
            a.SkipValue();
    }
    EXPECT_FALSE(a.HasReadError());
    EXPECT_EQ(names, (std::vector<std::string>{"app", "flashVe+", "tcUrl", "objectE+"}));
    EXPECT_EQ(app, "live");
    EXPECT_EQ(tcUrl, "rtmp://127.0.0.1/live");
    EXPECT_EQ(encoding, 0u);
    // The end leaves the cursor on the end marker.
    EXPECT_EQ(r.bytes[a.GetPosition()], 0x09);
    EXPECT_EQ(a.GetPosition(), r.bytes.size() - 1);
    // The leftover 09 is then skipped as a one-byte value.
    EXPECT_TRUE(a.SkipValue());
    EXPECT_TRUE(a.IsAtEnd());
}

TEST(AMF0Read, ObjectProtocolErrors)
{
    Bytes cmd = ConnectCommand();
    // Offset of the object marker: 10 bytes for the "connect" string plus 9 for the number.
    const uint32_t objectAt = 10 + 9;
    {
        // Two names without reading the value in between.
        Reader r(cmd);
        // Re-attaching at objectAt makes the object the first value, so BeginObject finds its
        // marker.
        r.amf.Attach(r.bytes.data() + objectAt, r.bytes.size() - objectAt);
        SAMFObjectContext ctx;
        char name[16];
        ASSERT_TRUE(r.amf.BeginObject(&ctx));
        EXPECT_TRUE(r.amf.ReadPropertyName(name, 15, nullptr, nullptr));
        EXPECT_FALSE(r.amf.ReadPropertyName(name, 15, nullptr, nullptr));
        EXPECT_TRUE(r.amf.HasReadError());
    }
    {
        // EndObject from inside, with a value pending, consumes the object.
        Reader r(cmd);
        r.amf.Attach(r.bytes.data() + objectAt, r.bytes.size() - objectAt);
        SAMFObjectContext ctx;
        char name[16];
        ASSERT_TRUE(r.amf.BeginObject(&ctx));
        EXPECT_TRUE(r.amf.ReadPropertyName(name, 15, nullptr, nullptr));
        EXPECT_TRUE(r.amf.EndObject());
        EXPECT_TRUE(r.amf.IsAtEnd());
        EXPECT_FALSE(r.amf.HasReadError());
    }
    {
        // No open object: assertion line, no error.
        AmfLogCapture log;
        Reader r(cmd);
        char name[16];
        EXPECT_FALSE(r.amf.ReadPropertyName(name, 15, nullptr, nullptr));
        EXPECT_FALSE(r.amf.HasReadError());
        // AmfLogCapture collects the log, so the single assertion line can be compared word for
        // word.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0], "STRONG_ASSERT \"0\" failed in file \"Library/RTMP/AMF0.cpp\"  line 502\r\n");
    }
    {
        // An empty name followed by a value is a property; with nothing after it, an error.
        Reader r(Hex("03 00 00 05 00 00"));
        SAMFObjectContext ctx;
        char name[4] = "x";
        ASSERT_TRUE(r.amf.BeginObject(&ctx));
        EXPECT_TRUE(r.amf.ReadPropertyName(name, 3, nullptr, nullptr));
        EXPECT_STREQ(name, "");
        EXPECT_TRUE(r.amf.SkipNull());
        EXPECT_FALSE(r.amf.ReadPropertyName(name, 3, nullptr, nullptr));
        EXPECT_TRUE(r.amf.HasReadError());
    }
}

TEST(AMF0Read, EcmaArrayProtocol)
{
    // onMetaData as encoders send it: count, entries, then an end sequence.
    Bytes meta = Hex("08 00 00 00 03 "
                     "00 05 77 69 64 74 68 00 40 94 00 00 00 00 00 00 "
                     "00 06 73 74 65 72 65 6F 01 01 "
                     "00 07 65 6E 63 6F 64 65 72 02 00 03 6F 62 73 "
                     "00 00 09");
    {
        // The entries are width as the number 1280, stereo as true, and a three-character string.
        // After the third entry the count is used up, so ReadEcmaKey returns false with no error
        // and leaves the 00 00 09 unread.
        Reader r(meta);
        SAMFEcmaArrayContext ctx;
        ASSERT_TRUE(r.amf.IsEcmaArray());
        ASSERT_TRUE(r.amf.BeginEcmaArray(&ctx));
        char key[16];
        ASSERT_TRUE(r.amf.ReadEcmaKey(key, 15, nullptr));
        EXPECT_STREQ(key, "width");
        EXPECT_EQ(r.amf.ReadUInt(), 1280u);
        ASSERT_TRUE(r.amf.ReadEcmaKey(key, 15, nullptr));
        EXPECT_STREQ(key, "stereo");
        EXPECT_TRUE(r.amf.ReadBoolean());
        ASSERT_TRUE(r.amf.ReadEcmaKey(key, 15, nullptr));
        EXPECT_TRUE(r.amf.SkipValue());
        EXPECT_FALSE(r.amf.ReadEcmaKey(key, 15, nullptr));
        EXPECT_FALSE(r.amf.HasReadError());
        EXPECT_EQ(r.amf.GetPosition(), meta.size() - 3); // end sequence not consumed
    }
    {
        Reader r(meta);
        SAMFEcmaArrayContext ctx;
        char key[16];
        ASSERT_TRUE(r.amf.BeginEcmaArray(&ctx));
        ASSERT_TRUE(r.amf.ReadEcmaKey(key, 15, nullptr));
        EXPECT_FALSE(r.amf.ReadEcmaKey(key, 15, nullptr)); // value not read
        EXPECT_TRUE(r.amf.HasReadError());
    }
    {
        Reader r(meta);
        SAMFEcmaArrayContext ctx;
        char key[16];
        ASSERT_TRUE(r.amf.BeginEcmaArray(&ctx));
        ASSERT_TRUE(r.amf.ReadEcmaKey(key, 15, nullptr));
        // EndEcmaArray skips the pending value and any remaining entries, and stops before the end
        // sequence, as ReadEcmaKey does.
        EXPECT_TRUE(r.amf.EndEcmaArray());
        EXPECT_EQ(r.amf.GetPosition(), meta.size() - 3);
    }
    {
        // Count 0 with entries behind: nothing pushed, entries left unread.
        Reader r(Hex("08 00 00 00 00 00 01 61 05"));
        SAMFEcmaArrayContext ctx;
        EXPECT_FALSE(r.amf.BeginEcmaArray(&ctx));
        EXPECT_FALSE(r.amf.HasReadError());
        // 5 is just past the marker and the four-byte count.
        EXPECT_EQ(r.amf.GetPosition(), 5u);
        char key[4];
        // BeginEcmaArray opened nothing, so there is no array for ReadEcmaKey to continue.
        EXPECT_FALSE(r.amf.ReadEcmaKey(key, 3, nullptr));
    }
}

// Builds depth levels, each a container with one property named "a", with a null as the innermost
// value. Each object level (03) needs its own closing empty name and 09; an ECMA array level (08,
// count 1) gets none, because skipping stops after count entries.
Bytes Nested(int depth, uint8_t marker)
{
    Bytes b;
    for (int i = 0; i < depth; ++i) {
        if (marker == 0x03)
            b.insert(b.end(), {0x03, 0x00, 0x01, 0x61});
        else
            b.insert(b.end(), {0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x61});
    }
    b.push_back(0x05);
    for (int i = 0; i < depth; ++i) {
        if (marker == 0x03)
            b.insert(b.end(), {0x00, 0x00, 0x09});
    }
    return b;
}

// MAX_NESTING levels are accepted and one more is a read error; 100000 levels must also fail.
TEST(AMF0Read, NestingIsBounded)
{
    for (uint8_t marker : {uint8_t(0x03), uint8_t(0x08)}) {
        Reader ok(Nested(CAMFCommon::MAX_NESTING, marker));
        EXPECT_TRUE(ok.amf.SkipValue()) << int(marker);
        EXPECT_TRUE(ok.amf.IsAtEnd()) << int(marker);
        Reader deep(Nested(CAMFCommon::MAX_NESTING + 1, marker));
        EXPECT_FALSE(deep.amf.SkipValue()) << int(marker);
        EXPECT_TRUE(deep.amf.HasReadError()) << int(marker);
        Reader huge(Nested(100000, marker));
        EXPECT_FALSE(huge.amf.SkipValue()) << int(marker);
        // The depth count starts again after an error and an Attach.
        ok.amf.Attach(ok.bytes.data(), ok.bytes.size());
        EXPECT_TRUE(ok.amf.SkipValue());
    }
}

TEST(AMF0Read, EveryTruncationIsAReadError)
{
    // The connect command, then an ECMA array of count 1 whose value is an object holding an
    // undefined (06), then the array's 00 00 09.
    Bytes full = Concat({ConnectCommand(), Hex("08 00 00 00 01 00 01 61 03 00 01 62 06 00 00 09 00 00 09")});
    for (size_t n = 0; n < full.size(); ++n) {
        // Every prefix of full, from empty to one byte short.
        Reader r(Bytes(full.begin(), full.begin() + n));
        // Skips values until the prefix is used up or an error is raised.
        while (!r.amf.HasReadError() && !r.amf.IsAtEnd())
            r.amf.SkipValue();
        // Only cuts between values end cleanly.
        if (!r.amf.HasReadError()) {
            // A prefix with no error must end at one of these offsets: empty, after the command
            // name (10), after the number (19), after the object, just after the array's entry
            // (size - 3), or at size - 1.
            EXPECT_TRUE(n == 0 || n == 10 || n == 19 || n == ConnectCommand().size() ||
                        n == full.size() - 3 || n == full.size() - 1)
                << n;
        }
    }
}

TEST(AMF0Dump, LogsEachProperty)
{
    AmfLogCapture log;
    Reader r(Hex("03 00 01 6E 00 3F F8 00 00 00 00 00 00 "
                 "00 01 62 01 01 "
                 "00 01 73 02 00 02 C3 A9 "
                 "00 01 6F 03 00 01 7A 05 00 00 09 "
                 "00 01 65 08 00 00 00 01 00 01 75 06 "
                 "00 00 09"));
    // DumpObject walks and consumes the whole object. It logs a heading and separators for each
    // nested object or array, and one line per property with its value and type. The C3 A9 string
    // appears converted to E9, and 1.5 prints with six decimals.
    r.amf.DumpObject();
    EXPECT_FALSE(r.amf.HasReadError());
    EXPECT_TRUE(r.amf.IsAtEnd());
    std::vector<std::string> expected = {
        " Object", "------------------------", "n  : 1.500000 (Number)", "b  : 1 (Boolean)", "s  : \"\xE9\" (String)",
        "o Object", "------------------------", "z  : Null", "------------------------", "e Array",
        "------------------------", "u  : Undefined", "------------------------", "------------------------",
    };
    EXPECT_EQ(log.Lines(), expected);
}

} // namespace

/*
 * Exercises CAMF3: integers in a variable-length 29-bit form, the choice between that form and an
 * eight-byte double, strings whose length header carries a low flag bit, and objects split into
 * sealed and dynamic member sections. Read tests use the same Reader wrapper and check results,
 * the sticky read error and cursor position. String and traits references, externalizable traits
 * and several markers are refused; an object reference can be skipped but not opened. The object
 * protocol, the nesting bound, a cut at every byte and the dump output follow the AMF0 tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "AmfTestUtil.h"

namespace {

// Same wrapper as in the AMF0 tests: the vector outlives the attached parser, and an empty vector
// attaches nullptr.
struct Reader {
    explicit Reader(Bytes b) : bytes(std::move(b)) { amf.Attach(bytes.empty() ? nullptr : bytes.data(), bytes.size()); }
    Bytes bytes;
    CAMF3 amf;
};

TEST(AMF3Integer, WrittenInShortestSignedFormAndReadBack)
{
    // Each byte carries 7 bits under a continuation flag (0x80), a fourth byte carries a full 8,
    // and the top payload bit is a sign, so one byte covers -64..63. 64 therefore needs 80 40,
    // 8191 splits into 3F and 7F to give BF 7F, and -65 in 14-bit two's complement is 0x3FBF,
    // giving FF 3F. Four bytes reach 268435455 and -268435456.
    struct Case {
        int32_t value;
        const char* bytes;
    } cases[] = {
        {0, "04 00"},
        {63, "04 3F"},
        {-1, "04 7F"},
        {-64, "04 40"},
        {64, "04 80 40"},
        {100, "04 80 64"},
        {-65, "04 FF 3F"},
        {8191, "04 BF 7F"},
        {-8192, "04 C0 00"},
        {8192, "04 80 C0 00"},
        {-1048576, "04 C0 80 00"},
        {1048576, "04 80 A0 80 00"},
        {268435455, "04 BF FF FF FF"},
        {-268435456, "04 C0 80 80 00"},
    };
    for (const Case& c : cases) {
        Bytes out = WriteWith<CAMF3>([&](CAMF3& a) { a.WriteInt(c.value); });
        EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes))) << c.value;
        Reader r(out);
        EXPECT_TRUE(r.amf.IsInteger());
        EXPECT_EQ(r.amf.ReadInt(), c.value);
        EXPECT_TRUE(r.amf.IsAtEnd()) << c.value;
        Reader n(out);
        // ReadNumber accepts the integer form as its exact double, and ReadUInt refuses negatives
        // with 0 and a read error.
        EXPECT_EQ(n.amf.ReadNumber(), static_cast<double>(c.value));
        Reader u(out);
        EXPECT_EQ(u.amf.ReadUInt(), c.value < 0 ? 0u : static_cast<uint32_t>(c.value));
        EXPECT_EQ(u.amf.HasReadError(), c.value < 0) << c.value;
    }
}

TEST(AMF3Number, IntegerOrDouble)
{
    // WriteNumber uses the integer form when the value is close to an integer within the 29-bit
    // range, so 2.0000000001 gives 04 02 and -0.0 gives 04 00; otherwise it writes marker 05 and
    // eight bytes. WriteInt also falls back to a double outside that range, as 268435456 and
    // INT32_MIN show. Booleans and null are a single marker. A string header is the length shifted
    // left with the low bit set: 0 gives 01, 3 gives 07, and the two-byte Latin-1 conversion gives
    // 05.
    struct Case {
        void (*write)(IAMF&);
        const char* bytes;
    } cases[] = {
        {[](IAMF& a) { a.WriteNumber(3.0); }, "04 03"},
        {[](IAMF& a) { a.WriteNumber(2.0000000001); }, "04 02"},
        {[](IAMF& a) { a.WriteNumber(-0.0); }, "04 00"},
        {[](IAMF& a) { a.WriteNumber(3.5); }, "05 40 0C 00 00 00 00 00 00"},
        {[](IAMF& a) { a.WriteNumber(268435456.0); }, "05 41 B0 00 00 00 00 00 00"},
        {[](IAMF& a) { a.WriteNumber(-268435457.0); }, "05 C1 B0 00 00 01 00 00 00"},
        {[](IAMF& a) { a.WriteNumber(NAN); }, "05 7F F8 00 00 00 00 00 00"},
        {[](IAMF& a) { a.WriteInt(268435456); }, "05 41 B0 00 00 00 00 00 00"},
        {[](IAMF& a) { a.WriteInt(INT32_MIN); }, "05 C1 E0 00 00 00 00 00 00"},
        {[](IAMF& a) { a.WriteBoolean(true); a.WriteBoolean(false); a.WriteNull(); }, "03 02 01"},
        {[](IAMF& a) { a.WriteString(""); }, "06 01"},
        {[](IAMF& a) { a.WriteString("abc"); }, "06 07 61 62 63"},
        {[](IAMF& a) { a.WriteStringLatin1("\xE9"); }, "06 05 C3 A9"},
        {[](IAMF& a) { a.WriteObject(nullptr); }, "0A 03 01"},
    };
    for (const Case& c : cases) {
        Bytes out = WriteWith<CAMF3>([&](CAMF3& a) { c.write(a); });
        EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes)));
    }
    // The four-byte FF FF FF FF form of -1 is also read, though the writer would use 7F;
    // 4294967295 is refused as unsigned, as in AMF0.
    struct ReadCase {
        const char* bytes;
        bool uintOk;
        uint32_t uintValue;
        bool intOk;
        int32_t intValue;
    } reads[] = {
        {"05 41 EF FF FF FF E0 00 00", false, 0, false, 0},               // 4294967295.0
        {"05 40 1E 00 00 00 00 00 00", false, 0, false, 0},               // 7.5
        {"05 41 E0 00 00 00 00 00 00", true, 2147483648u, false, 0},      // 2^31
        {"05 C1 E0 00 00 00 00 00 00", false, 0, true, INT32_MIN},        // -2^31
        {"04 FF FF FF FF", false, 0, true, -1},                           // 29-bit form of -1
    };
    for (const ReadCase& c : reads) {
        Reader u(Hex(c.bytes));
        EXPECT_EQ(u.amf.ReadUInt(), c.uintValue) << c.bytes;
        EXPECT_EQ(u.amf.HasReadError(), !c.uintOk) << c.bytes;
        Reader i(Hex(c.bytes));
        EXPECT_EQ(i.amf.ReadInt(), c.intValue) << c.bytes;
        EXPECT_EQ(i.amf.HasReadError(), !c.intOk) << c.bytes;
    }
}

TEST(AMF3Read, BoundsMarkersAndReferences)
{
    // Unlike AMF0, null, boolean and object tests need only the marker byte, and a boolean read
    // takes one byte because the marker is the value. A string header with the low bit clear is a
    // reference and is refused, as are markers 00 and 09. Object header 02 is a reference that
    // SkipObject steps over; 01 and 07 are errors. Traits 0x13 declare one sealed member, skipped
    // along with the class name. 0x0B is dynamic with no sealed members, read as name-value pairs
    // up to the empty name 01. SkipObjectOrNull leaves a non-object in place with no error.
    struct Case {
        const char* name;
        const char* bytes;
        bool (*op)(IAMF&);
        bool result;
        bool error;
        uint32_t position;
    } cases[] = {
        {"null test on one byte", "01", [](IAMF& a) { return a.IsNull(); }, true, false, 0},
        {"boolean test on one byte", "03", [](IAMF& a) { return a.IsBoolean(); }, true, false, 0},
        {"object test on one byte", "0A", [](IAMF& a) { return a.IsObject(); }, true, false, 0},
        {"number test needs two bytes", "04", [](IAMF& a) { return a.IsNumber(); }, false, true, 0},
        {"read boolean", "03", [](IAMF& a) { return a.ReadBoolean(); }, true, false, 1},
        {"integer U29 cut", "04 80 80", [](IAMF& a) { return a.SkipNumber(); }, false, true, 0},
        {"double cut", "05 00 00 00 00 00 00 00", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"string reference", "06 00", [](IAMF& a) { return a.SkipString(); }, false, true, 0},
        {"string reference read", "06 02", [](IAMF& a) { char s[4]; return a.ReadString(s); }, false, true, 0},
        {"string past end", "06 09 61 62 63", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"string at end", "06 07 61 62 63", [](IAMF& a) { return a.SkipValue(); }, true, false, 5},
        {"undefined unsupported", "00", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"array unsupported", "09 01 01", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"object reference skipped", "0A 02", [](IAMF& a) { return a.SkipObject(); }, true, false, 2},
        {"traits reference", "0A 01", [](IAMF& a) { return a.SkipObject(); }, false, true, 0},
        {"externalizable", "0A 07 01", [](IAMF& a) { return a.SkipObject(); }, false, true, 0},
        {"class name skipped", "0A 13 07 46 6F 6F 03 78 04 05", [](IAMF& a) { return a.SkipObject(); }, true, false, 10},
        {"dynamic members", "0A 0B 01 03 61 02 03 62 01 01", [](IAMF& a) { return a.SkipValue(); }, true, false, 10},
        {"dynamic without end", "0A 0B 01 03 61 02", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"huge sealed count", "0A FF FF FF F3 01", [](IAMF& a) { return a.SkipValue(); }, false, true, 0},
        {"object or null: null", "01", [](IAMF& a) { return a.SkipObjectOrNull(); }, true, false, 1},
        {"object or null: other left", "04 05", [](IAMF& a) { return a.SkipObjectOrNull(); }, false, false, 0},
        {"ecma arrays unsupported", "08 00", [](IAMF& a) { return a.IsEcmaArray(); }, false, false, 0},
    };
    for (const Case& c : cases) {
        Reader r(Hex(c.bytes));
        EXPECT_EQ(c.op(r.amf), c.result) << c.name;
        EXPECT_EQ(r.amf.HasReadError(), c.error) << c.name;
        // Positions are checked only for cases without an error.
        if (!c.error) {
            EXPECT_EQ(r.amf.GetPosition(), c.position) << c.name;
        }
    }
}

TEST(AMF3Read, BeginObjectRefusesReferences)
{
    // The object reference that SkipObject steps over, the traits reference, externalizable traits
    // and cut headers all make BeginObject fail with a read error.
    for (const char* bytes : {"0A 02", "0A 01", "0A 07 01", "0A", "0A 0B"}) {
        Reader r(Hex(bytes));
        SAMFObjectContext ctx;
        EXPECT_FALSE(r.amf.BeginObject(&ctx)) << bytes;
        EXPECT_TRUE(r.amf.HasReadError()) << bytes;
    }
}

TEST(AMF3Object, SealedAndDynamicMembersRoundTrip)
{
    // Static because Number is given its address.
    static const double kRate = 29.97;
    SAMFProperty props[] = {
        SAMFProperty::String("app", "live\xE9"),
        SAMFProperty::Int("n", 100),
        SAMFProperty::Number("rate", &kRate),
        SAMFProperty::Boolean("ok", true),
        SAMFProperty::UInt("big", 4000000000u),
        SAMFProperty::End(),
    };
    props[2].used = 0; // the dynamic part starts here
    Bytes out = WriteWith<CAMF3>([&](CAMF3& a) { a.WriteObject(props); });
    // Two sealed members and a dynamic part: traits 0x2B, empty class name.
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 3)), "0A 2B 01");
    // The empty name 01 ends the dynamic section and with it the object.
    EXPECT_EQ(out.back(), 0x01);

    Reader r(out);
    IAMF& a = r.amf;
    SAMFObjectContext ctx;
    ASSERT_TRUE(a.BeginObject(&ctx));
    char name[16];
    char text[16];
    // ReadPropertyName moves on from the sealed names to the dynamic ones without any separate
    // call.
    ASSERT_TRUE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_STREQ(name, "app");
    EXPECT_TRUE(a.ReadString(text));
    EXPECT_STREQ(text, "live\xE9");
    ASSERT_TRUE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_STREQ(name, "n");
    EXPECT_EQ(a.ReadInt(), 100);
    ASSERT_TRUE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_STREQ(name, "rate");
    EXPECT_DOUBLE_EQ(a.ReadNumber(), kRate);
    ASSERT_TRUE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_STREQ(name, "ok");
    EXPECT_TRUE(a.ReadBoolean());
    ASSERT_TRUE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_STREQ(name, "big");
    // 4000000000 is beyond int range yet comes back exactly through ReadUInt.
    EXPECT_EQ(a.ReadUInt(), 4000000000u);
    EXPECT_FALSE(a.ReadPropertyName(name, 15, nullptr, nullptr));
    EXPECT_FALSE(a.HasReadError());
    EXPECT_TRUE(a.IsAtEnd());

    // With skipDynamic, ReadPropertyName stops after the sealed names and leaves the cursor past
    // the object. Otherwise a case reads namesBeforeEnd names and skips every value but the last,
    // then calls EndObject with that value pending; EndObject must still consume the whole object.
    // The -1 case reads names back to back, so the second one fails.
    struct Case {
        const char* name;
        bool skipDynamic;
        int namesBeforeEnd; // -1: read all names without values (error expected)
        std::vector<std::string> names;
        bool error;
    } cases[] = {
        {"dynamic skipped", true, 99, {"app", "n"}, false},
        {"end after one name", false, 1, {"app"}, false},
        {"end before any name", false, 0, {}, false},
        {"value not consumed", false, -1, {"app"}, true},
    };
    for (const Case& c : cases) {
        Reader rr(out);
        SAMFObjectContext cx;
        ASSERT_TRUE(rr.amf.BeginObject(&cx, false, c.skipDynamic));
        std::vector<std::string> names;
        if (c.namesBeforeEnd < 0) {
            while (rr.amf.ReadPropertyName(name, 15, nullptr, nullptr))
                names.push_back(name);
        } else {
            while ((int)names.size() < c.namesBeforeEnd && rr.amf.ReadPropertyName(name, 15, nullptr, nullptr)) {
                names.push_back(name);
                if ((int)names.size() < c.namesBeforeEnd)
                    rr.amf.SkipValue();
            }
            // EndObject is called only when the loop got exactly the number of names asked for;
            // with 99 the loop runs out at the object's end instead.
            if ((int)names.size() == c.namesBeforeEnd) {
                EXPECT_TRUE(rr.amf.EndObject()) << c.name;
            }
        }
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_EQ(rr.amf.HasReadError(), c.error) << c.name;
        if (!c.error) {
            EXPECT_TRUE(rr.amf.IsAtEnd()) << c.name;
        }
    }
}

TEST(AMF3Write, OverflowAndRefusedLengths)
{
    bool overflow = false;
    Bytes buf(7);
    CAMF3 a;
    // Only 5 of the 7 bytes are attached.
    a.Attach(buf.data(), 5);
    a.SetWriteMode();
    a.WriteString("abc"); // 06 07 61 62 63 ends exactly at the end
    EXPECT_TRUE(a.HasWriteError());
    // A double (1.5, nine bytes) may fill its buffer exactly, but a boolean cannot be written into
    // zero bytes.
    WriteWith<CAMF3>([](CAMF3& w) { w.WriteNumber(1.5); }, 9, &overflow);
    EXPECT_FALSE(overflow);
    WriteWith<CAMF3>([](CAMF3& w) { w.WriteBoolean(true); }, 0, &overflow);
    EXPECT_TRUE(overflow);

    AmfLogCapture log;
    uint8_t header[4];
    // Returns the header size: the largest length 0x0FFFFFFF, shifted with the flag bit, is
    // 0x1FFFFFFF, which takes four FF bytes. One more is refused with 0 and a logged assertion.
    EXPECT_EQ(a.WriteStringHeader(header, 0x0FFFFFFF), 4u);
    EXPECT_EQ(ToHex(Bytes(header, header + 4)), "FF FF FF FF");
    EXPECT_EQ(a.WriteStringHeader(header, 0x10000000), 0u);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "STRONG_ASSERT \"0\" failed in file \"Library/RTMP/AMF3.cpp\"  line 395\r\n");
}

TEST(AMF3Read, NestingIsBounded)
{
    // Each level is an object with traits 0x13 (one sealed member), an empty class name and the
    // member name "a"; the innermost value is null. Sealed-only objects have no end marker, so
    // nothing closes the levels.
    auto nested = [](uint32_t depth) {
        Bytes b;
        for (uint32_t i = 0; i < depth; ++i)
            b.insert(b.end(), {0x0A, 0x13, 0x01, 0x03, 0x61});
        b.push_back(0x01);
        return b;
    };
    Reader ok(nested(CAMFCommon::MAX_NESTING));
    EXPECT_TRUE(ok.amf.SkipValue());
    EXPECT_TRUE(ok.amf.IsAtEnd());
    Reader deep(nested(CAMFCommon::MAX_NESTING + 1));
    EXPECT_FALSE(deep.amf.SkipValue());
    EXPECT_TRUE(deep.amf.HasReadError());
    Reader huge(nested(100000));
    EXPECT_FALSE(huge.amf.SkipValue());
}

TEST(AMF3Read, EveryTruncationIsAReadError)
{
    SAMFProperty props[] = {SAMFProperty::String("app", "live"), SAMFProperty::Int("x", 300),
                            SAMFProperty::Boolean("d", false), SAMFProperty::End()};
    props[2].used = 0;
    // "connect" takes 9 bytes (06, then 0F, then 7 characters) and 1 takes 04 01, which puts the
    // clean cuts at 9 and 11.
    Bytes full = WriteWith<CAMF3>([&](CAMF3& a) {
        a.WriteString("connect");
        a.WriteNumber(1);
        a.WriteObject(props);
    });
    // Starts at 1 because an empty prefix has no error; every other cut must raise one.
    for (size_t n = 1; n < full.size(); ++n) {
        if (n == 9 || n == 11)
            continue; // cuts between values
        Reader r(Bytes(full.begin(), full.begin() + n));
        while (!r.amf.HasReadError() && !r.amf.IsAtEnd())
            r.amf.SkipValue();
        EXPECT_TRUE(r.amf.HasReadError()) << n;
    }
}

TEST(AMF3Dump, LogsSections)
{
    AmfLogCapture log;
    SAMFProperty props[] = {SAMFProperty::String("s", "x"), SAMFProperty::Int("i", -3),
                            SAMFProperty::Boolean("t", true), SAMFProperty::End()};
    props[2].used = 0;
    Bytes out = WriteWith<CAMF3>([&](CAMF3& a) { a.WriteObject(props); });
    Reader r(out);
    // DumpObject consumes the object and logs sealed and dynamic members under separate headings;
    // integers are labelled "integer" and the dynamic boolean shows as TRUE.
    r.amf.DumpObject();
    EXPECT_TRUE(r.amf.IsAtEnd());
    std::vector<std::string> expected = {" Object",   "------------------------", "Sealed section:", "s  : \"x\" (String)",
                                         "i  : -3 (integer)", "Dynamic section:", "t  : TRUE", "------------------------"};
    EXPECT_EQ(log.Lines(), expected);
    // Clears the captured lines so the second dump is compared on its own.
    log.Lines().clear();
    // Traits 03 (no members, not dynamic) and an empty class name, logged as an empty object.
    Reader e(Hex("0A 03 01"));
    e.amf.DumpObject();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{" Object", "------------------------", "Empty object",
                                                     "------------------------"}));
}

} // namespace

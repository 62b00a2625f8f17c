/*
 * Tests the box header writer and reader of the ISO base media helpers against an in-memory file.
 * Writer cases check the byte layout of compact and large headers with and without a version and
 * flags word. They also check that size patching rewrites the size field and then returns the
 * position to the end, and that a writer with writes suppressed leaves the file untouched. Reader
 * cases check when a header fits the remaining range, which error codes reach a CErrorReporting
 * subclass, the nesting depth limit, and a walk over sibling boxes driven by an overridden
 * HandleBox.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"

#include "BoxTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps only the code of the last SetError call, so 0 after a call means nothing was reported.
class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t) override { this->code = code; }
    uint32_t code = 0;
};

// Sets the inherited m_suppressWrites in the constructor; the tests build it with 1 and expect
// every write and patch call to return true without changing the file.
class CSilentWriter : public CBaseMediaBoxBasicWriter
{
public:
    explicit CSilentWriter(uint32_t suppress) { m_suppressWrites = suppress; }
};

// Big-endian bytes, as box sizes are stored: Be32(108) is {0, 0, 0, 108}.
Bytes Be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
    {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes Text(const char* s)
{
    // Copies the characters without the terminating NUL, so Text("free") is exactly four bytes.
    return Bytes(s, s + std::string(s).size());
}

TEST(BoxWriterTest, HeaderForms)
{
    // Version 0xFF rows expect no version and flags word after the type. Other rows expect one
    // version byte followed by the low 24 bits of flags. The large rows expect size 1 in the
    // compact field and the real 64-bit size after the type.
    struct Case
    {
        bool large;
        uint64_t size;
        uint8_t version;
        uint32_t flags;
        Bytes expected;
    } cases[] = {
        {false, 8, 0xFF, 0, Cat({Be32(8), Text("free")})},
        {false, 12, 0, 1, Cat({Be32(12), Text("free"), {0, 0, 0, 1}})},
        {false, 12, 2, 0xFF123456, Cat({Be32(12), Text("free"), {2, 0x12, 0x34, 0x56}})},  // flags keep 24 bits
        {true, 0x100000010ull, 0xFF, 0, Cat({Be32(1), Text("free"), Be32(1), Be32(0x10)})},
        {true, 20, 1, 7, Cat({Be32(1), Text("free"), Be32(0), Be32(20), {1, 0, 0, 7}})},
    };
    for (const Case& c : cases)
    {
        MMFTest::CTestFile io;
        // Two bytes go in first so the reported start must be 2, the header's offset; presetting
        // start to 99 shows the call overwrites it.
        io.Write("xy", 2);
        CBaseMediaBoxBasicWriter writer;
        uint64_t start = 99;
        bool ok = c.large ? writer.WriteLargeBoxHeader(io, "free", c.size, &start, c.version, c.flags)
                          : writer.WriteBoxHeader(io, "free", static_cast<uint32_t>(c.size), &start, c.version, c.flags);
        ASSERT_TRUE(ok);
        EXPECT_EQ(2u, start);
        EXPECT_EQ(Cat({Text("xy"), c.expected}), io.Bytes()) << c.expected.size() << " bytes";
    }
}

TEST(BoxWriterTest, PatchesReturnToTheEnd)
{
    MMFTest::CTestFile io;
    CBaseMediaBoxBasicWriter writer;
    uint64_t start = 0;
    // A size of 0 is written as a placeholder. After 100 payload bytes, PatchBoxSize must store 8
    // + 100 = 108 at start and leave the position back at 108.
    ASSERT_TRUE(writer.WriteBoxHeader(io, "moov", 0, &start));
    io.Write(Bytes(100, 0xAA).data(), 100);
    ASSERT_TRUE(writer.PatchBoxSize(io, start));
    Bytes all = io.Bytes();
    EXPECT_EQ(Be32(108), Bytes(all.begin(), all.begin() + 4));
    uint64_t position = 0;
    io.GetPosition(position);
    EXPECT_EQ(108u, position);

    uint64_t largeStart = 0;
    // The large header is 16 bytes plus 4 payload bytes, giving a patched size of 20 in bytes 108
    // to 124 and an end position of 128.
    ASSERT_TRUE(writer.WriteLargeBoxHeader(io, "mdat", 0, &largeStart));
    io.Write(Bytes(4, 0xBB).data(), 4);
    ASSERT_TRUE(writer.PatchLargeBoxSize(io, largeStart));
    all = io.Bytes();
    EXPECT_EQ(Cat({Be32(1), Text("mdat"), Be32(0), Be32(20)}), Bytes(all.begin() + 108, all.begin() + 124));
    io.GetPosition(position);
    EXPECT_EQ(128u, position);

    // The silent writer accepts a null start pointer and any offsets. The file must then equal the
    // snapshot taken just before, with no bytes changed or appended.
    CSilentWriter silent(1);
    ASSERT_TRUE(silent.WriteBoxHeader(io, "free", 8, nullptr, 0, 0));
    ASSERT_TRUE(silent.WriteLargeBoxHeader(io, "free", 16, nullptr));
    ASSERT_TRUE(silent.PatchBoxSize(io, 0));
    ASSERT_TRUE(silent.PatchLargeBoxSize(io, 108));
    EXPECT_EQ(all, io.Bytes());
}

TEST(BoxWriterTest, PascalStringNeedsRoomForItsLength)
{
    uint8_t out[33] = {};
    const std::string text(31, 'c');
    // Thirty-one characters in a 33-byte buffer fit: length byte 31, characters at 1 to 31, and
    // byte 32 left at zero.
    WritePascalString(out, 33, text.c_str());
    EXPECT_EQ(31, out[0]);
    EXPECT_EQ('c', out[31]);
    EXPECT_EQ(0, out[32]);
    // With 32 bytes, 31 + 1 < 32 fails, so the call must abort with that assertion text.
    EXPECT_DEATH(WritePascalString(out, 32, text.c_str()), "slen \\+ 1 < bufferSize");
}

// A header needs 8 bytes left, or 16 when the compact size is 1. Its size must be nonzero, at
// least its header length, and no more than what remains.
TEST(BoxReaderTest, HeaderFitsOrNot)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        uint64_t remaining;
        bool fits;
        uint64_t size;
        uint32_t headerSize;
    } cases[] = {
        {"plain", Cat({Be32(8), Text("free")}), 8, true, 8, 8},
        {"under 8 left", Cat({Be32(8), Text("free")}), 7, false, 0, 0},
        {"size 0", Cat({Be32(0), Text("mdat")}), 100, false, 0, 0},
        {"below the header", Cat({Be32(7), Text("free")}), 100, false, 0, 0},
        {"above what is left", Cat({Be32(9), Text("free"), {0}}), 8, false, 0, 0},
        {"large, payload 0", Cat({Be32(1), Text("mdat"), Be32(0), Be32(16)}), 16, true, 16, 16},
        {"large, under 16 left", Cat({Be32(1), Text("mdat"), Be32(0), Be32(16)}), 15, false, 0, 0},
        {"large, below its header", Cat({Be32(1), Text("mdat"), Be32(0), Be32(15)}), 100, false, 0, 0},
        {"large, above what is left", Cat({Be32(1), Text("mdat"), Be32(1), Be32(0)}), 1000, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool withFlag : {false, true})
        {
            MMFTest::CTestFile io;
            io.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
            io.SetPosition(0);
            CErrors errors;
            CBaseMediaBoxBasicReader reader(&errors);
            char type[4];
            uint64_t size = 0;
            uint32_t headerSize = 0;
            // Starts at the value the Ex form is expected to leave for this case.
            bool tooShort = !c.fits;
            bool ok = withFlag ? reader.ReadBoxHeaderEx(io, type, &size, &headerSize, c.remaining, &tooShort)
                               : reader.ReadBoxHeader(io, type, &size, &headerSize, c.remaining);
            EXPECT_EQ(c.fits, ok);
            if (c.fits)
            {
                EXPECT_EQ(c.size, size);
                EXPECT_EQ(c.headerSize, headerSize);
            }
            // Only the Ex form's flag is compared; without it both sides are false.
            EXPECT_EQ(withFlag ? !c.fits : false, withFlag ? tooShort : false);
            // Plain ReadBoxHeader reports 400 for every refused header, while ReadBoxHeaderEx
            // reports nothing and signals through tooShort instead.
            EXPECT_EQ(c.fits || withFlag ? 0u : 400u, errors.code);
        }
    }
}

// Depth 20 is allowed and 21 is refused with code 17. A reader built without an error reporter
// still refuses.
TEST(BoxReaderTest, DepthLimit)
{
    CErrors errors;
    CBaseMediaBoxBasicReader reader(&errors);
    EXPECT_TRUE(reader.CheckDepth(20));
    EXPECT_EQ(0u, errors.code);
    EXPECT_FALSE(reader.CheckDepth(21));
    EXPECT_EQ(17u, errors.code);
    CBaseMediaBoxBasicReader silent;
    EXPECT_FALSE(silent.CheckDepth(21));
}

// Records each box and moves to its end, as the library's readers do.
class CRecordingReader : public CBaseMediaBoxBasicReader
{
public:
    // Holds the file by reference, so the file must outlive the reader.
    CRecordingReader(IO::CFileIO& io, CErrorReporting* errors) : CBaseMediaBoxBasicReader(errors), m_io(io) {}
    // Logs "type@payloadPosition+payloadSize" and seeks to the payload's end. Returning false for
    // type "stop" ends the walk and makes ReadBoxes return false.
    bool HandleBox(void*, const SBoxPathElement& box, uint32_t) override
    {
        seen.push_back(std::string(box.type, 4) + "@" + std::to_string(box.payloadPosition) + "+" +
                       std::to_string(box.payloadSize));
        return m_io.SetPosition(box.payloadPosition + box.payloadSize) && std::string(box.type, 4) != "stop";
    }
    std::vector<std::string> seen;

private:
    IO::CFileIO& m_io;
};

TEST(BoxReaderTest, Walks)
{
    // Twenty bytes: an 8-byte header and 12 payload bytes, logged as "ftyp@8+12".
    const Bytes ftyp = Cat({Be32(20), Text("ftyp"), Text("iso6"), Be32(0), Text("iso6")});
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool lenient;
        bool result;
        std::vector<std::string> seen;
        uint64_t endPosition;
    } cases[] = {
        {"three stray bytes, lenient", Cat({ftyp, {1, 2, 3}}), true, true, {"ftyp@8+12"}, 23},
        {"three stray bytes, strict", Cat({ftyp, {1, 2, 3}}), false, false, {"ftyp@8+12"}, 20},
        {"size 0 ends a lenient walk", Cat({ftyp, Be32(0), Text("mdat"), Be32(7)}), true, true, {"ftyp@8+12"}, 32},
        {"large box", Cat({Be32(1), Text("mdat"), Be32(0), Be32(18), {9, 9}, Be32(8), Text("free")}), true, true,
         {"mdat@16+2", "free@26+0"}, 26},
        {"handler stops", Cat({Be32(8), Text("stop"), Be32(8), Text("free")}), true, false, {"stop@8+0"}, 8},
        {"empty range", {}, true, true, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MMFTest::CTestFile io;
        if (!c.bytes.empty())
        {
            io.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        }
        io.SetPosition(0);
        CErrors errors;
        CRecordingReader reader(io, &errors);
        reader.SetLenient(c.lenient);
        // The last argument is the depth, checked as CheckDepth does.
        EXPECT_EQ(c.result, reader.ReadBoxes(io, nullptr, 0, c.bytes.size(), 1));
        EXPECT_EQ(c.seen, reader.seen);
        EXPECT_EQ(0u, errors.code);  // a box that does not fit ends the walk without a code
        uint64_t position = 0;
        io.GetPosition(position);
        EXPECT_EQ(c.endPosition, position);
    }
}

TEST(BoxReaderTest, WalkErrorsAreTheFilesOrTheDepths)
{
    // The range claims more bytes than the file has: the read fails and the
    // file keeps its error, the walk adds none.
    MMFTest::CTestFile io;
    const Bytes bytes = Cat({Be32(8), Text("free"), Be32(8)});
    io.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    io.SetPosition(0);
    CErrors errors;
    CRecordingReader reader(io, &errors);
    // The range claims 16 bytes but the file holds 12, so the second header read fails inside the
    // file with code 100.
    EXPECT_FALSE(reader.ReadBoxes(io, nullptr, 0, 16, 1));
    EXPECT_EQ(0u, errors.code);
    EXPECT_TRUE(io.HasError());
    uint32_t code = 0;
    io.GetLastError(&code, nullptr);
    EXPECT_EQ(100u, code);

    MMFTest::CTestFile deep;
    CRecordingReader deepReader(deep, &errors);
    // An empty range at depth 20 succeeds. At 21 the walk fails before reading and reports 17
    // through the shared errors object, which is still 0 from the first check.
    EXPECT_TRUE(deepReader.ReadBoxes(deep, nullptr, 0, 0, 20));
    EXPECT_FALSE(deepReader.ReadBoxes(deep, nullptr, 0, 0, 21));
    EXPECT_EQ(17u, errors.code);
}

} // namespace

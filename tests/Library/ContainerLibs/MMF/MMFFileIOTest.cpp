// The file interface's typed access and chain walks, the in-memory file and
// the buffered file over a file object that logs what reaches it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "MMFFileIOTestSupport.h"
#include "MMFTestSupport.h"

using namespace MMF;
using namespace MMF::IO;
using MMFTest::CLoggingFile;
using MMFTest::CRecordingErrors;
using MMFTest::SCall;

namespace
{
// One allocator serves every memory and logging file here.
CBasicAllocator g_allocator(0, nullptr);

// Reads the whole file from position 0, leaving the position at the end; an empty file skips the
// read.
std::string Bytes(CMemoryFileIO& file)
{
    uint64_t size = 0;
    file.GetSize(size);
    std::string out(size, '\0');
    file.SetPosition(0);
    if (size != 0) file.Read(&out[0], static_cast<uint32_t>(size));
    return out;
}
} // namespace

TEST(MMFFileIOTest, TypedWritesAndReadsKeepTheirByteOrderAndSigns)
{
    // Each case writes one value into a fresh memory file and checks the exact bytes: 24-bit
    // writes keep the low three bytes, so 0x11223344 becomes 22 33 44 and -2 little-endian becomes
    // FE FF FF; a fill of length 0 succeeds and writes nothing.
    struct Case
    {
        const char* what;
        bool (*write)(CFileIO&);
        std::string bytes;
    } cases[] = {
        {"u16 BE", [](CFileIO& f) { return f.WriteUInt16BE(0x1122); }, "\x11\x22"},
        {"u16 LE", [](CFileIO& f) { return f.WriteUInt16LE(0x1122); }, "\x22\x11"},
        {"u24 BE", [](CFileIO& f) { return f.WriteUInt24BE(0x11223344); }, "\x22\x33\x44"},
        {"i24 LE", [](CFileIO& f) { return f.WriteInt24LE(-2); }, "\xFE\xFF\xFF"},
        {"u32 BE", [](CFileIO& f) { return f.WriteUInt32BE(0x11223344); }, "\x11\x22\x33\x44"},
        {"u32 LE", [](CFileIO& f) { return f.WriteUInt32LE(0x11223344); }, "\x44\x33\x22\x11"},
        {"i64 BE", [](CFileIO& f) { return f.WriteInt64BE(-2); }, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8)},
        {"u64 LE", [](CFileIO& f) { return f.WriteUInt64LE(0x0102030405060708ull); },
         "\x08\x07\x06\x05\x04\x03\x02\x01"},
        {"fill 0", [](CFileIO& f) { return f.WriteFill(0xAB, 0); }, ""},
    };
    for (const Case& c : cases)
    {
        CMemoryFileIO file(16, &g_allocator, nullptr);
        EXPECT_TRUE(c.write(file)) << c.what;
        EXPECT_EQ(c.bytes, Bytes(file)) << c.what;
    }

    CMemoryFileIO file(16, &g_allocator, nullptr);
    // Three 24-bit groups: FF FF FE, FE FF FF and 7F FF FF.
    file.Write("\xFF\xFF\xFE\xFE\xFF\xFF\x7F\xFF\xFF", 9);
    file.SetPosition(0);
    int32_t i24 = 0;
    uint32_t u24 = 0;
    // Big-endian FF FF FE is 0xFFFFFE; bit 23 is set, so it sign-extends to -2.
    EXPECT_TRUE(file.ReadInt24BE(i24));
    EXPECT_EQ(-2, i24);
    // Little-endian FE FF FF is the same 0xFFFFFE, again -2.
    EXPECT_TRUE(file.ReadInt24LE(i24));
    EXPECT_EQ(-2, i24);
    EXPECT_TRUE(file.ReadInt24BE(i24));  // 7F FF FF: bit 23 clear
    EXPECT_EQ(0x7FFFFF, i24);
    file.SetPosition(0);
    // The unsigned read of the first group keeps 0xFFFFFE without sign extension.
    EXPECT_TRUE(file.ReadUInt24BE(u24));
    EXPECT_EQ(0xFFFFFEu, u24);
}

TEST(MMFFileIOTest, WriteFillWritesWholeBlocksThenTheRest)
{
    CLoggingFile file(&g_allocator);
    // 13 bytes of 0x5A reach the logging file as a block of 8 and a rest of 5, and the content is
    // 13 'Z's.
    EXPECT_TRUE(file.WriteFill(0x5A, 13));
    EXPECT_EQ((std::vector<SCall>{{'W', 0, 8}, {'W', 8, 5}}), file.Transfers());
    EXPECT_EQ(std::string(13, 'Z'), file.Content());
}

TEST(MMFFileIOTest, ChainWalksFindTheFailingObject)
{
    CRecordingErrors errors;
    // The POSIX file is never opened, so any write through it fails.
    CFsFileIO* fs = MMF_NEW(CFsFileIO, 0, &errors);
    CFileBufferIOObject buffered(nullptr, 1024, &g_allocator, 512, false, &errors, fs);
    ASSERT_TRUE(buffered.EnsureBuffer());
    // FindByKind walks from the buffered object down the chain: it finds itself for the buffer
    // kind, the POSIX file for the file-system kind, and nothing for the memory kind, which is not
    // in the chain.
    EXPECT_EQ(fs, buffered.FindByKind(FILE_IO_KIND_FS));
    EXPECT_EQ(nullptr, buffered.FindByKind(FILE_IO_KIND_MEMORY));
    EXPECT_EQ(&buffered, buffered.FindByKind(FILE_IO_KIND_BUFFER));

    uint32_t code = 7, kind = 7;
    int32_t detail = 7;
    buffered.GetLastError(&code, &detail);
    EXPECT_EQ(0u, code);  // no error anywhere: the innermost object's

    // The POSIX file was never opened: the write fails there, with EBADF.
    EXPECT_FALSE(buffered.Write("x", 1));
    EXPECT_TRUE(buffered.HasError());
    buffered.GetLastError(&code, &detail);
    // The failure raised in the POSIX file shows through the buffered object: code 300, detail
    // EBADF, kind 1, and the recorder saw 300.
    EXPECT_EQ(300u, code);
    EXPECT_EQ(EBADF, detail);
    buffered.GetErrorInfo(&kind, nullptr, nullptr);
    EXPECT_EQ(1u, kind);
    EXPECT_EQ(300u, errors.LastCode());

    // Clearing only the inner object clears the code the chain reports, while its detail remains.
    fs->ClearError();
    buffered.GetLastError(&code, &detail);
    EXPECT_EQ(0u, code);
    EXPECT_EQ(EBADF, detail);  // the detail stays
}

// ------------------------------------------------------------ in-memory

TEST(MMFMemoryFileTest, BlocksGrowShrinkAndCopyOut)
{
    // Blocks of 4 bytes.
    CMemoryFileIO file(4, &g_allocator, nullptr);
    ASSERT_TRUE(file.Write("01234567", 8));
    EXPECT_EQ(2u, file.GetBlockCount());  // the position waits at a block boundary
    ASSERT_TRUE(file.Write("89", 2));
    // 10 bytes need three blocks of 4.
    EXPECT_EQ(3u, file.GetBlockCount());
    char out[5];
    ASSERT_TRUE(file.SetPosition(6));
    uint32_t code = 0;
    // From 6, five bytes would end at 11, past the size 10, so the read fails with 100.
    EXPECT_FALSE(file.Read(out, 5));
    file.GetLastError(&code, nullptr);
    EXPECT_EQ(100u, code);
    file.ClearError();
    // The size itself, 10, is a valid position; 11 fails with 101.
    EXPECT_FALSE(file.SetPosition(11));
    file.GetLastError(&code, nullptr);
    EXPECT_EQ(101u, code);
    file.ClearError();
    EXPECT_TRUE(file.SetPosition(10));

    CLoggingFile target(&g_allocator);
    // The copy goes out block by block: 4, 4, then the 2 bytes of the last block.
    ASSERT_TRUE(file.WriteToFileIOObject(target));
    EXPECT_EQ((std::vector<SCall>{{'W', 0, 4}, {'W', 4, 4}, {'W', 8, 2}}), target.Transfers());

    ASSERT_TRUE(file.SetPosition(8));
    EXPECT_TRUE(file.SetSize(12));  // larger: nothing
    // Five bytes fit in two blocks of 4, so the third is dropped and the position at 8 is pulled
    // back to the new end, 5.
    EXPECT_TRUE(file.SetSize(5));
    EXPECT_EQ(2u, file.GetBlockCount());
    uint64_t position = 0;
    file.GetPosition(position);
    EXPECT_EQ(5u, position);
    EXPECT_EQ("01234", Bytes(file));
    ASSERT_TRUE(file.SetPosition(5));
    ASSERT_TRUE(file.Write("abcd", 4));  // into the kept block, then a new one
    EXPECT_EQ("01234abcd", Bytes(file));

    // A reload into a file whose position stands past the loaded range keeps
    // writing at that position, not at the first block.
    CMemoryFileIO source(16, &g_allocator, nullptr);
    source.Write("ABCD", 4);
    source.SetPosition(0);
    ASSERT_TRUE(file.SetPosition(9));
    ASSERT_TRUE(file.ReadFromFileIOObject(source, 4));
    ASSERT_TRUE(file.Write("!", 1));
    // The four loaded bytes replace the first four, the rest 4abcd stays, and the '!' lands at 9,
    // where the position stood.
    EXPECT_EQ("ABCD4abcd!", Bytes(file));
}

TEST(MMFMemoryFileTest, CloseEmptiesTheFile)
{
    CMemoryFileIO file(4, &g_allocator, nullptr);
    ASSERT_TRUE(file.Write("0123456789", 10));
    // Close drops the content: size and position both read 0 afterwards.
    ASSERT_TRUE(file.Close());
    uint64_t size = 1, position = 1;
    EXPECT_TRUE(file.GetSize(size));
    EXPECT_TRUE(file.GetPosition(position));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0u, position);
    char c;
    EXPECT_FALSE(file.Read(&c, 1));  // not a walk into a freed block
    file.ClearError();
    // After ClearError the closed file takes new writes from the start.
    ASSERT_TRUE(file.Write("xy", 2));
    EXPECT_EQ("xy", Bytes(file));
}

TEST(MMFMemoryFileTest, CallersBufferIsNeverOutgrownNorFreed)
{
    // A caller's buffer must hold at least a pointer's size.
    EXPECT_EQ(sizeof(void*), CMemoryFileIO::GetMinimumBufferSize());
    // The first pointer-sized bytes are not part of the content; only the 16 bytes after them are,
    // which is why the size reads 16 and the first read gives 0123.
    alignas(8) uint8_t buffer[sizeof(void*) + 16];
    memcpy(buffer + sizeof(void*), "0123456789abcdef", 16);
    CRecordingErrors errors;
    CMemoryFileIO file(buffer, sizeof(buffer), &errors);
    uint64_t size = 0;
    file.GetSize(size);
    EXPECT_EQ(16u, size);
    char head[4];
    ASSERT_TRUE(file.Read(head, 4));
    EXPECT_EQ(0, memcmp(head, "0123", 4));
    ASSERT_TRUE(file.SetPosition(14));
    EXPECT_FALSE(file.Write("XYZ", 3));  // one byte past the block
    // 14 plus 3 ends at 17, past the 16 bytes, and the caller's buffer is not grown, so the write
    // fails with code 1.
    EXPECT_EQ(1u, errors.LastCode());
    file.ClearError();
    EXPECT_TRUE(file.SetSize(4));  // cut, not freed
    ASSERT_TRUE(file.SetPosition(4));
    // Writing inside the cut-down buffer works again.
    ASSERT_TRUE(file.Write("ab", 2));
    CMemoryFileIO source(16, &g_allocator, nullptr);
    source.Write(std::string(20, 's').data(), 20);
    source.SetPosition(0);
    // Twenty bytes cannot fit in a 16-byte buffer, so the load fails with code 1.
    EXPECT_FALSE(file.ReadFromFileIOObject(source, 20));
    EXPECT_EQ(1u, errors.LastCode());
}

TEST(MMFMemoryFileTest, TooSmallCallersBufferStops)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // Three bytes are below the pointer-sized minimum, so construction itself stops.
    EXPECT_EXIT(
        {
            uint8_t small[3];
            CMemoryFileIO file(small, sizeof(small), nullptr);
        },
        ::testing::ExitedWithCode(1), "StrongAssert failed");
}

TEST(MMFMemoryFileTest, EveryFailedBlockAllocationIsCode1AndLeavesNothing)
{
    // Ten bytes into 4-byte blocks make the walk report 3, and a failure at any point turns the
    // write down with code 1.
    uint32_t walked = MMFTest::WalkAllocationFailures([](MMFTest::CFailingAllocations& hook) {
        CRecordingErrors errors;
        CMemoryFileIO file(4, &g_allocator, &errors);
        hook.Arm();
        bool ok = file.Write("0123456789", 10);
        EXPECT_EQ(!hook.Failed(), ok);
        if (!ok)
        {
            EXPECT_EQ(1u, errors.LastCode());
        }
    });
    EXPECT_EQ(3u, walked);
}

// --------------------------------------------------------------- buffered

namespace
{
// A buffered object (32768 bytes, align 512) over a logging file of size
// bytes positioned at position, with buffering switched on.
struct SBufferedFixture
{
    // Writes size bytes of repeating a to z into the logging file, then positions it.
    SBufferedFixture(uint32_t size, uint64_t position, uint32_t bufferSize = 32768)
        : next(MMF_NEW(CLoggingFile, 0, &g_allocator)),
          buffered(nullptr, bufferSize, &g_allocator, 512, false, &errors, next)
    {
        std::string content(size, '\0');
        for (uint32_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        if (size != 0) next->Write(content.data(), size);
        next->SetPosition(position);
        // The log is cleared after the fill and again after setup, so Transfers shows only what
        // each test's own calls cause.
        next->m_calls.clear();
        // The buffer must exist before bypass can be switched off.
        EXPECT_TRUE(buffered.EnsureBuffer());
        EXPECT_TRUE(buffered.SetBypass(false));
        next->m_calls.clear();
    }
    // Declared before buffered, whose constructor takes &errors and next; members are built in
    // declaration order, so this order is needed.
    CRecordingErrors errors;
    CLoggingFile* next;
    CFileBufferIOObject buffered;
};
} // namespace

TEST(MMFBufferedFileTest, BufferingStartsAtTheNextObjectsPosition)
{
    // The next object stands at 1000, its end.
    SBufferedFixture f(1000, 1000);
    uint64_t position = 0;
    ASSERT_TRUE(f.buffered.GetPosition(position));
    EXPECT_EQ(1000u, position);
    // Only the written byte reaches the next object, at 1000.
    ASSERT_TRUE(f.buffered.Write("x", 1));
    ASSERT_TRUE(f.buffered.Flush());
    // The window starts at 512: the byte lands at 512 + 488.
    EXPECT_EQ((std::vector<SCall>{{'W', 1000, 1}}), f.next->Transfers());
}

TEST(MMFBufferedFileTest, LargeWritesGoStraightInWholeBuffers)
{
    // Whole buffers of 32768 go straight to the next object and the last buffer or less stays in
    // memory until Flush: 100000 sends 98304, three buffers, and keeps 1696; 65536 sends one and
    // keeps one; 32768 sends nothing.
    struct Case
    {
        uint32_t length;
        std::vector<SCall> direct;
        uint32_t kept;
    } cases[] = {
        {100000, {{'W', 0, 98304}}, 1696},
        {65536, {{'W', 0, 32768}}, 32768},
        {32768, {}, 32768},
    };
    for (const Case& c : cases)
    {
        SBufferedFixture f(0, 0);
        std::string data(c.length, 'd');
        ASSERT_TRUE(f.buffered.Write(data.data(), c.length));
        EXPECT_EQ(c.direct, f.next->Transfers()) << c.length;
        f.next->m_calls.clear();
        ASSERT_TRUE(f.buffered.Flush());
        // Flush writes the kept tail at length minus kept, so the next object ends up holding the
        // whole data.
        EXPECT_EQ((std::vector<SCall>{{'W', c.length - c.kept, c.kept}}), f.next->Transfers()) << c.length;
        EXPECT_EQ(data, f.next->Content());
    }
}

TEST(MMFBufferedFileTest, SmallWritesWaitForAFullWindowOrAnExplicitStep)
{
    struct Case
    {
        const char* what;
        bool (*step)(CFileBufferIOObject&);
    } cases[] = {
        {"seek out of the dirty range", [](CFileBufferIOObject& b) { return b.SetPosition(0); }},
        {"flush", [](CFileBufferIOObject& b) { return b.Flush(); }},
        {"close", [](CFileBufferIOObject& b) { return b.Close(); }},
        {"bypass", [](CFileBufferIOObject& b) { return b.SetBypass(true); }},
    };
    for (const Case& c : cases)
    {
        // A 100-byte file with the position at its end; fifty writes of 10 fill the dirty range
        // from 100 to 600.
        SBufferedFixture f(100, 100);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.buffered.Write("0123456789", 10));
        EXPECT_TRUE(f.next->Transfers().empty()) << c.what;
        ASSERT_TRUE(f.buffered.SetPosition(300)) << c.what;  // inside the dirty range: nothing moves
        EXPECT_TRUE(f.next->Transfers().empty()) << c.what;
        ASSERT_TRUE(c.step(f.buffered)) << c.what;
        // Each step sends the dirty range once, 500 bytes at 100.
        EXPECT_EQ((std::vector<SCall>{{'W', 100, 500}}), f.next->Transfers()) << c.what;
    }

    SBufferedFixture f(0, 0);
    std::string chunk(10, 'z');
    // 3276 writes of 10 make 32760 bytes, still short of the 32768 window.
    for (int i = 0; i < 3276; ++i) ASSERT_TRUE(f.buffered.Write(chunk.data(), 10));
    EXPECT_TRUE(f.next->Transfers().empty());
    ASSERT_TRUE(f.buffered.Write(chunk.data(), 10));  // 32760 + 10: the window fills
    ASSERT_TRUE(f.buffered.Write(chunk.data(), 10));
    // Two more writes push past the window, and by then one full window of 32768 at 0 has gone
    // out.
    EXPECT_EQ((std::vector<SCall>{{'W', 0, 32768}}), f.next->Transfers());
}

TEST(MMFBufferedFileTest, PositioningAndReadingPastTheSizeFail)
{
    SBufferedFixture f(1000, 0);
    // The size 1000 is the furthest position; 1001 fails with 101.
    EXPECT_FALSE(f.buffered.SetPosition(1001));
    EXPECT_EQ(101u, f.errors.LastCode());
    char c;
    EXPECT_FALSE(f.buffered.Read(&c, 1));  // failed state: guarded
    // Close succeeds even in the failed state, and positioning works again afterwards.
    EXPECT_TRUE(f.buffered.Close());
    EXPECT_TRUE(f.buffered.SetPosition(999));
    char two[2];
    // From 999 two bytes would end past 1000, so the read fails with 100 and sets the error state.
    EXPECT_FALSE(f.buffered.Read(two, 2));
    EXPECT_EQ(100u, f.errors.LastCode());
    EXPECT_TRUE(f.buffered.HasError());
    f.buffered.ClearError();
    // After ClearError the one byte at 999 reads as the content pattern gives.
    EXPECT_TRUE(f.buffered.Read(&c, 1));
    EXPECT_EQ('a' + 999 % 26, c);
    // From 1000, a step back of 1001 would reach -1, which fails with 101.
    EXPECT_FALSE(f.buffered.Skip(-1001));
    EXPECT_EQ(101u, f.errors.LastCode());
}

TEST(MMFBufferedFileTest, BackwardReadFillsTheWindowBelowThePosition)
{
    SBufferedFixture f(100000, 0);
    // Reading backward, the window ends at the read's end rounded up to 512 and reaches 32768
    // below that.
    f.buffered.SetForwardReading(false);
    const uint64_t p = 70000;
    ASSERT_TRUE(f.buffered.SetPosition(p));
    char eight[8];
    ASSERT_TRUE(f.buffered.Read(eight, 8));
    // For 70000: 70008 rounds up to 70144, minus 32768 is 37376, and the read asks for 70008 -
    // 37376 = 32632 bytes, stopping at the read's end rather than the window's.
    uint64_t start = (p + 8 + 511) / 512 * 512 - 32768;
    EXPECT_EQ((std::vector<SCall>{{'R', start, static_cast<uint32_t>(p + 8 - start)}}), f.next->Transfers());
    for (int i = 0; i < 8; ++i) EXPECT_EQ('a' + (p + i) % 26, eight[i]);
    // Eight bytes below lie inside the window, so no second transfer happens.
    ASSERT_TRUE(f.buffered.SetPosition(p - 8));  // just below: from memory
    ASSERT_TRUE(f.buffered.Read(eight, 8));
    EXPECT_EQ(1u, f.next->Transfers().size());
    EXPECT_EQ('a' + (p - 8) % 26, eight[0]);
}

TEST(MMFBufferedFileTest, HttpFailureInBypassLeavesTheObjectUsable)
{
    CLoggingFile* next = MMF_NEW(CLoggingFile, 0, &g_allocator);
    next->Write("abc", 3);
    next->SetPosition(0);
    // No EnsureBuffer call, so the object starts without a buffer and passes reads to the next
    // object.
    CFileBufferIOObject buffered(nullptr, 512, &g_allocator, 512, false, nullptr, next);
    next->m_failReadsWith = 666;
    char c;
    // A read failing with 666 fails the call but leaves no error state, so the object stays
    // usable.
    EXPECT_FALSE(buffered.Read(&c, 1));
    EXPECT_FALSE(buffered.HasError());
    next->m_failReadsWith = 300;
    // A read failing with 300 does set the error state.
    EXPECT_FALSE(buffered.Read(&c, 1));
    EXPECT_TRUE(buffered.HasError());
}

TEST(MMFBufferedFileTest, NoBufferMeansNoBuffering)
{
    CLoggingFile* next = MMF_NEW(CLoggingFile, 0, &g_allocator);
    CRecordingErrors errors;
    CFileBufferIOObject buffered(nullptr, 1024, &g_allocator, 512, false, &errors, next);
    {
        MMFTest::CFailingAllocations hook(1);
        // Without memory the buffer stays missing, which does not put the object in the error
        // state.
        EXPECT_FALSE(buffered.EnsureBuffer());
    }
    EXPECT_FALSE(buffered.HasError());
    EXPECT_FALSE(buffered.SetBypass(false));  // refused, not a write through a null buffer
    // Switching bypass off is refused with code 1, and bypass stays on.
    EXPECT_EQ(1u, errors.LastCode());
    EXPECT_TRUE(buffered.IsBypass());
    buffered.ClearError();
    ASSERT_TRUE(buffered.EnsureBuffer());
    ASSERT_TRUE(buffered.SetBypass(false));
    ASSERT_TRUE(buffered.Write("abc", 3));
    {
        MMFTest::CFailingAllocations hook(1);  // the new buffer, asked for before anything moves
        EXPECT_FALSE(buffered.ChangeBufferSize(2048));
    }
    // Without memory for the new buffer the old one stays and buffering goes on.
    EXPECT_FALSE(buffered.HasError());
    EXPECT_FALSE(buffered.IsBypass());
    EXPECT_TRUE(buffered.HasBuffer());
    ASSERT_TRUE(buffered.Write("de", 2));
    ASSERT_TRUE(buffered.Flush());
    // Both writes, before and after the failed resize, reach the next object.
    EXPECT_EQ("abcde", next->Content());
    ASSERT_TRUE(buffered.ChangeBufferSize(512));  // while buffering: the window is laid anew
    ASSERT_TRUE(buffered.Write("f", 1));
    ASSERT_TRUE(buffered.Flush());
    EXPECT_EQ("abcdef", next->Content());

    alignas(8) static uint8_t borrowed[512];
    ASSERT_TRUE(buffered.SetBuffer(borrowed, 512));  // the owned buffer is freed, this one borrowed
    EXPECT_FALSE(buffered.SetBuffer(nullptr, 1024));  // the kept buffer is not that large
    ASSERT_TRUE(buffered.Write("g", 1));
    ASSERT_TRUE(buffered.Flush());
    EXPECT_EQ("abcdefg", next->Content());
}

TEST(MMFBufferedFileTest, SetSizeInBypassCutsTheNextObject)
{
    CLoggingFile* next = MMF_NEW(CLoggingFile, 0, &g_allocator);
    next->Write("0123456789", 10);
    CFileBufferIOObject buffered(nullptr, 512, &g_allocator, 512, false, nullptr, next);
    // In bypass SetSize goes straight to the next object, cutting it to 4 bytes.
    ASSERT_TRUE(buffered.SetSize(4));
    EXPECT_EQ("0123", next->Content());
    ASSERT_TRUE(buffered.EnsureBuffer());
    ASSERT_TRUE(buffered.SetBypass(false));
    ASSERT_TRUE(buffered.Write("ab", 2));
    ASSERT_TRUE(buffered.SetSize(5));  // cuts the dirty range, which lies past the next object's end
    ASSERT_TRUE(buffered.Flush());
    // The 'a' survives, the 'b' is cut, and the size reads 5.
    EXPECT_EQ("0123a", next->Content());
    uint64_t size = 0;
    ASSERT_TRUE(buffered.GetSize(size));
    EXPECT_EQ(5u, size);
}

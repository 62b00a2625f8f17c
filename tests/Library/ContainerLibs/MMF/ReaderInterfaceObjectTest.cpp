// The reader interface object over small files on disk: names, open
// parameters, failed opens, one parse per file for several readers (also
// from two threads at once), the loaded and windowed sample tables, and the
// codes of its operations.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "MMFTestSupport.h"
#include "ReaderTestSupport.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace ReaderTest;

namespace
{
// Every test starts from an initialized API and a fresh movie.mp4 in its own temporary directory,
// and ends with the API deinitialized.
class ReaderInterfaceObjectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, MMFApiInitialize());
        m_path = m_dir.File("movie.mp4");
        // A movie without tracks and a free box large enough for the table
        // tests to read from.
        ASSERT_TRUE(WriteFile(m_path, Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000)) + Box("free", std::string(70000, 'f'))));
        // Reset prepares the shared streams object that each Open fills with descriptions.
        ASSERT_TRUE(m_streams.Reset());
    }
    void TearDown() override { MMFApiDeinitialize(); }

    // Opens the fixture file with 2 and the given mode, mode 1 unless told otherwise, and hands
    // back the reader's code unchanged.
    uint32_t Open(CBaseMediaReaderInterfaceObject& reader, CParamsContainer* params = nullptr, uint32_t mode = 1)
    {
        return reader.Open(m_path.c_str(), 2, mode, &m_streams, params);
    }

    MMFTest::CTempDir m_dir;
    std::string m_path;
    CBasicStreamsInfo m_streams;
};
} // namespace

TEST_F(ReaderInterfaceObjectTest, NamesChooseTheFileObject)
{
    struct Case
    {
        const char* name;
        uint32_t code;  // 666 from the HTTP file, 300 from a missing POSIX file
    } cases[] = {
        {"http://x", 666},
        {"https://", 666},
        {"http://", 300},
        {"https:/", 300},
        {"HTTP://server/a.mp4", 300},
        {"/tmp/http://a.mp4", 300},
    };
    for (const Case& c : cases)
    {
        // The live block count taken before the reader is made must be met again after it is
        // deleted, so a failed open may leave no allocation, no file object and no cache entry
        // behind.
        uint32_t blocks = MMFGetLiveBlockCount();
        CBaseMediaReaderInterfaceObject* reader = MMF_NEW(CBaseMediaReaderInterfaceObject, 0);
        ASSERT_NE(nullptr, reader);
        EXPECT_EQ(c.code, reader->Open(c.name, 2, 1, &m_streams, nullptr)) << c.name;
        EXPECT_EQ(c.code, reader->GetLastError()) << c.name;
        EXPECT_EQ(nullptr, reader->GetFileIo()) << c.name;
        EXPECT_EQ(0u, MMFApiGetSharedFileCache()->GetEntryCount()) << c.name;
        MMF_DELETE(reader);
        EXPECT_EQ(blocks, MMFGetLiveBlockCount()) << c.name;
    }
}

// Parameter 15 sets the packet buffer size: none gives 32768, 1000 gives 1024, 512 stays 512, and
// with 15 given twice the later 1000 wins over 100000; parameter 14 leaves the default.
TEST_F(ReaderInterfaceObjectTest, PacketBufferSizeIsTheLastParameter15)
{
    struct Case
    {
        std::vector<std::pair<uint32_t, uint32_t>> params;
        uint32_t size;
    } cases[] = {
        {{}, 32768},
        {{{15, 1000}}, 1024},
        {{{15, 512}}, 512},
        {{{15, 100000}, {9, 3}, {15, 1000}}, 1024},
        {{{14, 4096}}, 32768},
    };
    for (const Case& c : cases)
    {
        CBasicParamsContainer params;
        // Room is reserved before the Add calls, each of which must return 0.
        ASSERT_TRUE(params.Reserve(10));
        for (const auto& p : c.params) ASSERT_EQ(0u, params.Add(p.first, p.second));
        CBaseMediaReaderInterfaceObject reader;
        ASSERT_EQ(0u, Open(reader, &params));
        EXPECT_EQ(c.size, reader.GetPacketBufferSize());
        // Whatever size was chosen, StartReading must still succeed.
        EXPECT_EQ(0u, reader.StartReading(0, 1));
    }
}

TEST_F(ReaderInterfaceObjectTest, AFailedOpenLeavesNothingAndDropsItsReference)
{
    // An mvhd of version 2 makes the open fail with 411.
    ASSERT_TRUE(WriteFile(m_path, Ftyp() + Box("moov", Box("mvhd", U32(2u << 24) + std::string(100, '\0')))));
    CBasicMMFApi& api = *static_cast<CBasicMMFApi*>(MMFApiGetInstance());
    uint32_t blocks = MMFGetLiveBlockCount();
    CMMFFileAccessObject* out = nullptr;
    // On failure OpenFile leaves the out pointer null, adds no cache entry and frees every block
    // it took.
    EXPECT_EQ(411u, api.OpenFile(m_path.c_str(), 1, &m_streams, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, MMFApiGetSharedFileCache()->GetEntryCount());
    EXPECT_EQ(blocks, MMFGetLiveBlockCount());

    // A second reader of a file another reader holds fails on its own and
    // leaves the first one's reference alone.
    ASSERT_TRUE(WriteFile(m_path, Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000))));
    CBaseMediaReaderInterfaceObject first;
    ASSERT_EQ(0u, Open(first));
    CFileContext* context = first.GetFileContext();
    {
        CBaseMediaReaderInterfaceObject second;
        // With this hook in place the second open returns 1; once it and the second reader go out
        // of scope, the first reader's context must still be counted exactly once.
        MMFTest::CFailingAllocations hook(1, true);
        EXPECT_EQ(1u, Open(second));
    }
    EXPECT_EQ(1u, MMFApiGetSharedFileCache()->GetReferenceCount(context));
}

TEST_F(ReaderInterfaceObjectTest, EveryFailedAllocationOfAnOpenLeavesNothing)
{
    // The reader is made before Arm, so only allocations of Open can be failed; Open must return 1
    // exactly when the hook failed one and 0 otherwise, and deleting the reader must leave the
    // cache empty either way.
    uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CBaseMediaReaderInterfaceObject* reader = MMF_NEW(CBaseMediaReaderInterfaceObject, 0);
        ASSERT_NE(nullptr, reader);
        hook.Arm();
        uint32_t code = Open(*reader);
        EXPECT_EQ(hook.Failed() ? 1u : 0u, code) << "allocation " << hook.Calls();
        MMF_DELETE(reader);
        EXPECT_EQ(0u, MMFApiGetSharedFileCache()->GetEntryCount());
    });
    EXPECT_GE(walked, 10u);
}

// The second open must succeed on bytes that hold no boxes, report the scale 1000 of the first
// parse and share the first reader's context, counted twice.
TEST_F(ReaderInterfaceObjectTest, SecondReaderTakesTheParsedContext)
{
    CBaseMediaReaderInterfaceObject first;
    ASSERT_EQ(0u, Open(first));
    // Whatever the file holds now, the second reader does not parse it.
    ASSERT_TRUE(WriteFile(m_path, std::string(64, 'x')));
    CBaseMediaReaderInterfaceObject second;
    ASSERT_EQ(0u, Open(second));
    EXPECT_EQ(first.GetFileContext(), second.GetFileContext());
    EXPECT_EQ(2u, MMFApiGetSharedFileCache()->GetReferenceCount(first.GetFileContext()));
    EXPECT_EQ(1000u, second.GetMovieTimeScale());
    // Closing twice returns 0 both times yet drops only one reference, leaving the first reader's
    // count at 1.
    EXPECT_EQ(0u, second.Close(0));
    EXPECT_EQ(0u, second.Close(0));
    EXPECT_EQ(1u, MMFApiGetSharedFileCache()->GetReferenceCount(first.GetFileContext()));
}

// A lone read of the file gives the expected packet count and byte total; then ten rounds run two
// readers at once, one passing 0 and one 1 as StartReading's first argument, and each must match
// the lone read.
TEST_F(ReaderInterfaceObjectTest, TwoThreadsOpenOneFileOnce)
{
    // A small H.264 + AAC file of ffmpeg's (the fuzz seeds are made by
    // tests/Library/ContainerLibs/MMF/make_iso_reader_seeds.sh).
    const std::string path = std::string(TAVO_SOURCE_DIR) + "/fuzz/corpus/iso_reader/h264_bframes_aac.mp4";
    struct SRead
    {
        uint32_t code = 1;
        uint64_t packets = 0;
        uint64_t bytes = 0;
        CFileContext* context = nullptr;
    };
    // Each call uses its own streams object, so the two threads share only the file and the cache.
    auto read = [&](SRead* out, uint32_t largeTables) {
        CBasicStreamsInfo streams;
        streams.Reset();
        CBaseMediaReaderInterfaceObject reader;
        out->code = reader.Open(path.c_str(), 2, 1, &streams, nullptr);
        if (out->code != 0) return;
        out->context = reader.GetFileContext();
        for (uint32_t t = 0; t < 2; ++t)
        {
            STrackReadingParams params{0, t, 0, nullptr, nullptr, nullptr};
            reader.SetTrackReadingParams(t, &params);
        }
        out->code = reader.StartReading(largeTables, 1);
        // The loop starts from StartReading's code and goes on while MovePosition(1) returns 0;
        // out->code takes only ReadPacket's codes inside it, so a walk that ends on a failed move
        // still leaves 0.
        for (uint32_t code = out->code; code == 0; code = reader.MovePosition(1))
        {
            SMediaPacketInfo info{};
            out->code = reader.ReadPacket(&info);
            if (out->code != 0) return;
            ++out->packets;
            out->bytes += info.unit.size;
            // Each packet is released before the next move.
            reader.ReleasePacket(&info);
        }
    };
    SRead alone;
    read(&alone, 0);
    ASSERT_EQ(0u, alone.code);
    ASSERT_GT(alone.packets, 10u);
    for (int round = 0; round < 10; ++round)
    {
        SRead a, b;
        std::thread one([&] { read(&a, 0); });
        std::thread two([&] { read(&b, 1); });
        one.join();
        two.join();
        EXPECT_EQ(0u, a.code);
        EXPECT_EQ(0u, b.code);
        EXPECT_EQ(alone.packets, a.packets);
        EXPECT_EQ(alone.packets, b.packets);
        EXPECT_EQ(alone.bytes, a.bytes);
        EXPECT_EQ(alone.bytes, b.bytes);
        // Once both readers are destroyed at the end of their thread, the cache must hold no
        // entry.
        EXPECT_EQ(0u, MMFApiGetSharedFileCache()->GetEntryCount());
    }
    // Two readers that are open at the same time share one context.
    CBaseMediaReaderInterfaceObject first, second;
    ASSERT_EQ(0u, first.Open(path.c_str(), 2, 1, &m_streams, nullptr));
    ASSERT_EQ(0u, second.Open(path.c_str(), 2, 1, &m_streams, nullptr));
    EXPECT_EQ(first.GetFileContext(), second.GetFileContext());
    // One cache entry backs both readers while both are open.
    EXPECT_EQ(1u, MMFApiGetSharedFileCache()->GetEntryCount());
}

// A table of 32767 bytes is read into memory and kept in the context; one of 32768 bytes is read
// through a buffered window on the file instead, both for plain and for enumerator readers.
TEST_F(ReaderInterfaceObjectTest, SmallTablesAreLoadedOnceLargeOnesReadThroughAWindow)
{
    CBaseMediaReaderInterfaceObject reader;
    ASSERT_EQ(0u, Open(reader));
    ASSERT_EQ(0u, reader.StartReading(1, 1));
    CBaseMediaReaderInterfaceObjectFileContext* context = reader.GetFileContext();
    // io first holds a non-null value taken from the reader's address, so the null after the call
    // proves GetTableReader wrote it: track 0 with size 0 succeeds without a reader.
    IO::CFileIO* io = reinterpret_cast<IO::CFileIO*>(&reader);
    EXPECT_TRUE(reader.GetTableReader(0, STTS_TABLE, 0, 0, &io));
    EXPECT_EQ(nullptr, io);

    struct Case
    {
        EBaseMediaTableId id;
        uint32_t size;
        bool enumerator;
        bool inMemory;
    } cases[] = {
        {STTS_TABLE, 32767, false, true},
        {STSZ_TABLE, 32768, false, false},
        {STCO_TABLE, 32767, true, true},
        {STSS_TABLE, 32768, true, false},
    };
    // Offset 1000 lies inside the 70000 'f' bytes of the free box, so every reader must start with
    // "ffff".
    const uint64_t offset = 1000;
    for (const Case& c : cases)
    {
        io = nullptr;
        bool ok = c.enumerator ? reader.GetEnumeratorTableReader(1, c.id, offset, c.size, &io)
                               : reader.GetTableReader(1, c.id, offset, c.size, &io);
        ASSERT_TRUE(ok) << c.id;
        ASSERT_NE(nullptr, io) << c.id;
        EXPECT_EQ(c.inMemory ? IO::FILE_IO_KIND_MEMORY : IO::FILE_IO_KIND_BUFFER, io->GetKind()) << c.id;
        EXPECT_EQ(c.inMemory, context->TableExists(1, c.id)) << c.id;
        uint64_t position = 1;
        ASSERT_TRUE(io->GetPosition(position));
        // A loaded table is read from its own start, position 0, while a window stands at the
        // table's file offset.
        EXPECT_EQ(c.inMemory ? 0u : offset, position) << c.id;
        char bytes[4] = {};
        ASSERT_TRUE(io->Read(bytes, 4));
        EXPECT_EQ(std::string("ffff"), std::string(bytes, 4)) << c.id;
        // The caller owns each returned reader and deletes it.
        MMF_DELETE(io);
    }
    // A loaded table is not loaded again, and once loaded it is used even
    // where a window would have been made.
    STableInfo* info = nullptr;
    ASSERT_EQ(0u, context->GetTableInfo(1, STTS_TABLE, info));
    // The data pointer kept before the second request must be the same after it.
    uint8_t* block = info->data;
    ASSERT_TRUE(reader.GetTableReader(1, STTS_TABLE, offset, 32767, &io));
    EXPECT_EQ(block, info->data);
    MMF_DELETE(io);

    // A table that does not lie inside the file gets no memory.
    uint32_t blocks = MMFGetLiveBlockCount();
    // An offset of 2^40 - 16 lies far past the file end; the call fails and leaves io null.
    EXPECT_FALSE(reader.GetTableReader(2, STTS_TABLE, 0xFFFFFFFFF0ull, 16, &io));
    EXPECT_EQ(nullptr, io);
    // Bytes 60000 to 80000 run past the end of the file, so the table fails with 400 and is not
    // kept.
    EXPECT_FALSE(reader.GetTableReader(2, CTTS_TABLE, 60000, 20000, &io));
    EXPECT_EQ(400u, reader.GetLastError());
    EXPECT_FALSE(context->TableExists(2, CTTS_TABLE));
    EXPECT_LE(MMFGetLiveBlockCount(), blocks + 1);  // at most the new track's table array
}

TEST_F(ReaderInterfaceObjectTest, OperationCodes)
{
    CBaseMediaReaderInterfaceObject closed;
    // An object that was never opened reports type 49, is of kinds 0, 1, 3 and 4 among 0 to 7, and
    // answers 29 to SetParameter and StartReading.
    EXPECT_EQ(49u, closed.GetObjectType());
    for (uint32_t kind = 0; kind < 8; ++kind)
        EXPECT_EQ(kind == 0 || kind == 1 || kind == 3 || kind == 4, closed.IsKindOf(kind)) << kind;
    EXPECT_EQ(29u, closed.SetParameter(9, 1));
    EXPECT_EQ(29u, closed.StartReading(0, 1));

    CBaseMediaReaderInterfaceObject reader;
    ASSERT_EQ(0u, Open(reader));
    EXPECT_EQ(2u, reader.GetInterfaceVersion());
    // Once open, parameter 8 is refused with 200 while 9 and 17 are taken.
    EXPECT_EQ(200u, reader.SetParameter(8, 1));
    EXPECT_EQ(0u, reader.SetParameter(9, 4));
    EXPECT_EQ(0u, reader.SetParameter(17, 1));  // no AVC track to take it
    EXPECT_EQ(-1, reader.GetTrackIndexByStreamId(0));
    STrackReadingParams params{1000, 7, 0, nullptr, nullptr, nullptr};
    // Track 0 does not exist, so its reading parameters are refused with 9 and stream id 7 maps to
    // no track.
    EXPECT_EQ(9u, reader.SetTrackReadingParams(0, &params));
    EXPECT_EQ(-1, reader.GetTrackIndexByStreamId(7));
    // The 64-bit count reports 9 for the missing track, the 32-bit form just 0.
    EXPECT_EQ(9u, reader.GetTrackPacketCount(0, nullptr));
    EXPECT_EQ(0u, reader.GetTrackPacketCount32(0));

    uint32_t length = reader.GetFileNameLength();
    // The length counts the terminating null, so a copy into one byte less is refused with 30, the
    // same code as a short user-data buffer.
    EXPECT_EQ(m_path.size() + 1, length);
    std::string name(length, '#');
    EXPECT_EQ(30u, reader.GetFileNameCopy(&name[0], length - 1));
    EXPECT_EQ(0u, reader.GetFileNameCopy(&name[0], length));
    EXPECT_EQ(m_path, std::string(name.c_str()));
    uint64_t size = 0;
    EXPECT_EQ(0u, reader.GetFileSize(&size));
    // The size includes the 70000-byte free box.
    EXPECT_GT(size, 70000u);

    SMediaPacketInfo packet{};
    // The codes follow the file-level reader on a file without packets: 19 and 18 before
    // StartReading, 20 for a second start, 9 for a seek on track 0; GetCurrentTrack overwrites the
    // 5 with -1.
    EXPECT_EQ(19u, reader.ReadPacket(&packet));
    EXPECT_EQ(18u, reader.SetPosition(0));
    int32_t track = 5;
    EXPECT_EQ(0u, reader.GetCurrentTrack(&track));
    EXPECT_EQ(-1, track);
    EXPECT_EQ(0u, reader.StartReading(0, 0));
    EXPECT_EQ(20u, reader.StartReading(0, 0));
    EXPECT_EQ(0u, reader.GetPacketCount64());
    EXPECT_EQ(9u, reader.SeekToTime(0, 0, 0));

    SBaseMediaBoxInfo info{};
    const char* moovMvhd[] = {"moov", "mvhd"};
    SBaseMediaBoxPath path{moovMvhd, 2, 0};
    // Index 0 of moov/mvhd is found and reported with track -1; index 1 does not exist and gives
    // 16.
    EXPECT_EQ(0u, reader.GetBoxInfo(&path, -1, 0, &info));
    EXPECT_EQ(0, memcmp(info.type, "mvhd", 4));
    EXPECT_EQ(-1, info.track);
    EXPECT_EQ(16u, reader.GetBoxInfo(&path, -1, 1, &info));
    IO::CFileIO* io = nullptr;
    // The box reader starts at the payload, so the first word read is the version and flags.
    ASSERT_EQ(0u, reader.GetBoxReader(&path, -1, 0, &info, &io));
    ASSERT_NE(nullptr, io);
    uint32_t word = 1;
    EXPECT_TRUE(io->ReadUInt32BE(word));
    EXPECT_EQ(0u, word);  // version 0, no flags
    MMF_DELETE(io);
    EXPECT_EQ(9u, reader.GetTrackBoxInfo(0, 0x6D766864, 0, &info));  // there is no track 0
    EXPECT_FALSE(reader.IsMdatAfterWide());
    EXPECT_EQ(0u, reader.GetTrackEditOffset(3));
}

namespace
{
// Records what the callbacks saw; one global instance, reset before each case, because ReadBox
// gets no user pointer.
struct SCustomBoxCalls
{
    int reads = 0;
    int releases = 0;
    bool keep = true;
    std::string bytes;
    uintptr_t argument = 0;
    int32_t track = 0;
};
SCustomBoxCalls g_calls;

// Copies the box bytes and notes its track, then returns keep; the refused case shows that false
// keeps the release callback from running.
bool ReadBox(const void* data, uint32_t size, const SBaseMediaBoxInfo* box)
{
    ++g_calls.reads;
    g_calls.bytes.assign(static_cast<const char*>(data), size);
    g_calls.track = box->track;
    return g_calls.keep;
}

// user must be the releaseUserData set in the configuration, and argument arrives as its
// userWord2, 42.
void ReleaseBox(void* user, uintptr_t argument, const SBaseMediaBoxInfo*, const void*, uint32_t)
{
    ++g_calls.releases;
    g_calls.argument = argument;
    EXPECT_EQ(&g_calls, user);
}

// Resolver that sets the track to 0xFFFFFFFF and returns 1; the read callback then sees track -1.
uint32_t FileLevel(void*, uint32_t, uint32_t* track)
{
    *track = 0xFFFFFFFFu;
    return 1;
}
} // namespace

TEST_F(ReaderInterfaceObjectTest, CustomBoxesOfTheConfigurations)
{
    std::string udta = Box("udta", Box("meta", "abc"));
    ASSERT_TRUE(WriteFile(m_path, Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000) + udta)));
    CCustomBoxConfigurations* configurations = MMFApiGetInstance()->GetCustomBoxConfigurations();
    static const char* const kPath[] = {"moov", "udta"};
    CCustomBoxConfiguration c{};
    c.configurationId = 7;
    c.usageFlags = CUSTOM_BOX_FOR_READING;
    c.boxPath = SBaseMediaBoxPath{const_cast<const char**>(kPath), 2, 0};
    c.readCallback = ReadBox;
    c.releaseCallback = ReleaseBox;
    c.releaseUserData = &g_calls;
    c.userWord2 = 42;
    // Configuration 7 asks for moov/udta when reading and is used by every case below.
    ASSERT_EQ(0u, configurations->Add(c));

    // Mode 0x8001 differs from mode 1 only by bit 0x8000, and only with it is the box read;
    // parameter 9 with the configuration id 7 excludes it; without a resolver the open fails with
    // 31 and nothing is read. A read hands over the whole udta box, header included.
    struct Case
    {
        const char* what;
        uint32_t mode;
        bool resolver;
        bool exclude;
        bool keep;
        uint32_t code;
        int reads;
        int releases;
    } cases[] = {
        {"read and handed back", 0x8001, true, false, true, 0, 1, 1},
        {"refused by its callback", 0x8001, true, false, false, 0, 1, 0},
        {"excluded by parameter 9", 0x8001, true, true, true, 0, 0, 0},
        {"not asked for", 1, true, false, true, 0, 0, 0},
        {"no resolver", 0x8001, false, false, true, 31, 0, 0},
    };
    for (const Case& k : cases)
    {
        g_calls = SCustomBoxCalls{};
        g_calls.keep = k.keep;
        configurations->SetTrackSelectCallback(k.resolver ? FileLevel : nullptr);
        CBasicParamsContainer params;
        ASSERT_TRUE(params.Reserve(10));
        if (k.exclude)
        {
            ASSERT_EQ(0u, params.Add(9, 7));
        }
        // The live block count must be back to this value once the reader is closed and destroyed,
        // whatever the case.
        uint32_t blocks = MMFGetLiveBlockCount();
        {
            CBaseMediaReaderInterfaceObject reader;
            EXPECT_EQ(k.code, Open(reader, &params, k.mode)) << k.what;
            if (k.code == 0)
            {
                // Close must return 0 after every open that succeeded.
                EXPECT_EQ(0u, reader.Close(0)) << k.what;
            }
        }
        EXPECT_EQ(blocks, MMFGetLiveBlockCount()) << k.what;
        EXPECT_EQ(k.reads, g_calls.reads) << k.what;
        EXPECT_EQ(k.releases, g_calls.releases) << k.what;
        if (k.reads != 0)
        {
            EXPECT_EQ(udta, g_calls.bytes) << k.what;
            EXPECT_EQ(-1, g_calls.track) << k.what;
        }
        if (k.releases != 0)
        {
            EXPECT_EQ(42u, g_calls.argument) << k.what;
        }
    }
    // The resolver is cleared so later tests do not run with it.
    configurations->SetTrackSelectCallback(nullptr);
}

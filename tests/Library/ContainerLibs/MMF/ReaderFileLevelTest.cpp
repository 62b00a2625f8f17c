// The file-level reader over files held in memory: the movie header, what
// stays in the box tree, the wide box before mdat, the values it answers
// itself and its packet walk on a file without packets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Reader/CBaseMediaReader.h"
#include "MMFTestSupport.h"
#include "ReaderTestSupport.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace ReaderTest;

namespace
{
// One reader over one memory file with its own context.
struct SLoaded
{
    // Members are built in declaration order, so errors and context already exist when file and
    // reader are handed them; moving a member above the ones it takes would pass an unbuilt
    // object.
    explicit SLoaded(const std::string& bytes, uint32_t mode = 0)
        : file(bytes, &errors), reader(mode, context, errors)
    {
        // The && keeps LoadFromFileIO from running after a failed Initialize, leaving loaded false
        // while initialized tells which step failed.
        initialized = reader.Initialize(nullptr);
        loaded = initialized && reader.LoadFromFileIO(&file.Io(), nullptr);
    }
    MMFTest::CRecordingErrors errors;
    CMemoryFile file;
    CBaseMediaReaderFileContext context;
    CBaseMediaReader reader;
    bool initialized = false;
    bool loaded = false;
};
} // namespace

// Each moov variant is wrapped as ftyp, moov, then a three-byte mdat, and must either load or fail
// with its listed code; two well-formed files then have their header values read back.
TEST(ReaderFileLevelTest, MovieHeaderVersionsAndSizes)
{
    // Arguments run version, creation time, modification time, scale, as the reads below show: 7,
    // 9 and 600 come back from the version 0 file.
    std::string v0 = Mvhd(0, 7, 9, 600);
    // Both times exceed 32 bits, so only the 64-bit fields of version 1 can carry them;
    // 0x100000009 must come back whole.
    std::string v1 = Mvhd(1, 0x100000007ull, 0x100000009ull, 90000);
    // Payload lengths include the four-byte version word: version 0 puts its scale at bytes 12 to
    // 15, so 11 bytes end inside the modification time and 12 bytes stop right before the scale;
    // version 1 puts it at bytes 20 to 23 after two 8-byte times, so 23 bytes leave it one byte
    // short.
    struct Case
    {
        const char* what;
        std::string moov;
        uint32_t code;  // 0: loads
    } cases[] = {
        {"version 0", Box("moov", v0), 0},
        {"version 1", Box("moov", v1), 0},
        {"version 2", Box("moov", Box("mvhd", U32(2u << 24) + std::string(100, '\0'))), 411},
        {"version 0 of 11 bytes", Box("moov", Box("mvhd", U32(0) + std::string(7, '\0'))), 400},
        // The scale would lie past the box: nothing is read beyond it.
        {"version 0 without its scale", Box("moov", Box("mvhd", U32(0) + std::string(8, '\0'))), 400},
        {"version 1 without its scale", Box("moov", Box("mvhd", U32(1u << 24) + std::string(19, '\0'))), 400},
        {"scale 0", Box("moov", Mvhd(0, 1, 2, 0)), 406},
        {"no mvhd", Box("moov", Box("free", "")), 406},
        {"no moov", Box("free", v0), 406},
        {"moov cut short", Box("moov", v0).substr(0, 40), 406},
    };
    // A fresh file per case keeps one case's recorded codes out of the next.
    for (const Case& c : cases)
    {
        SLoaded file(Ftyp() + c.moov + Box("mdat", "xyz"));
        ASSERT_TRUE(file.initialized) << c.what;
        EXPECT_EQ(c.code == 0, file.loaded) << c.what;
        if (c.code != 0)
        {
            EXPECT_EQ(c.code, file.errors.LastCode()) << c.what;
            continue;
        }
        // A moov holding only an mvhd gives no tracks and adds no stream description to the
        // context.
        EXPECT_EQ(0u, file.reader.GetTrackCount()) << c.what;
        EXPECT_EQ(0u, file.context.m_streams.GetCount()) << c.what;
    }
    SLoaded zero(Ftyp() + Box("moov", v0));
    uint64_t value = 0;
    EXPECT_TRUE(zero.reader.GetValue(READER_VALUE_CREATION_TIME, 0, &value));
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(zero.reader.GetValue(READER_VALUE_MODIFICATION_TIME, 0, &value));
    EXPECT_EQ(9u, value);
    EXPECT_EQ(600u, zero.reader.GetMovieTimeScale());
    SLoaded one(Ftyp() + Box("moov", v1));
    EXPECT_TRUE(one.reader.GetValue(READER_VALUE_MODIFICATION_TIME, 0, &value));
    EXPECT_EQ(0x100000009ull, value);
    EXPECT_EQ(90000u, one.reader.GetMovieTimeScale());
}

// The mdat payload is a moov whose mvhd has version 2, which fails a load with 411 above; the
// successful load shows that payload is never parsed.
TEST(ReaderFileLevelTest, MdatBeforeMoovIsOnlyRecorded)
{
    // An mdat whose bytes look like boxes is not entered.
    std::string mdat = Box("mdat", Box("moov", Mvhd(2, 0, 0, 1)));
    SLoaded file(Ftyp() + mdat + Box("moov", Mvhd(0, 0, 0, 1000)));
    ASSERT_TRUE(file.loaded) << file.errors.LastCode();
    const char* mdatPath[] = {"mdat"};
    // The one-element path names the top-level mdat, looked up with -1 as the track.
    const SBoxPathElement* box = file.reader.FindBox(-1, SBaseMediaBoxPath{mdatPath, 1, 0}, 0);
    ASSERT_NE(nullptr, box);
    // The payload starts right after ftyp and the mdat's 8-byte header.
    EXPECT_EQ(Ftyp().size() + 8, box->payloadPosition);
    const char* inner[] = {"mdat", "moov"};
    // The moov inside mdat is not in the tree; the miss records 16.
    EXPECT_EQ(nullptr, file.reader.FindBox(-1, SBaseMediaBoxPath{inner, 2, 0}, 0));
    EXPECT_EQ(16u, file.errors.LastCode());
    // The same path asked with track 0, which this trackless movie lacks, records 9 instead.
    EXPECT_EQ(nullptr, file.reader.FindBox(0, SBaseMediaBoxPath{mdatPath, 1, 0}, 0));
    EXPECT_EQ(9u, file.errors.LastCode());
}

// Only an 8-byte wide followed at once by mdat counts; a longer wide, a wide with a 64-bit size, a
// box between them or a missing mdat all answer false. Each layout is tried both ahead of moov and
// behind it, and the answer must not change with that place.
TEST(ReaderFileLevelTest, MdatAfterWide)
{
    std::string moov = Box("moov", Mvhd(0, 0, 0, 1000));
    struct Case
    {
        const char* what;
        std::string middle;
        bool after;
    } cases[] = {
        {"8-byte wide", Box("wide", "") + Box("mdat", "ab"), true},
        {"16-byte wide", Box("wide", std::string(8, '\0')) + Box("mdat", "ab"), false},
        {"wide with a 64-bit size", LargeBox("wide", "") + Box("mdat", "ab"), false},
        {"free between", Box("wide", "") + Box("free", "") + Box("mdat", "ab"), false},
        {"no wide", Box("free", "") + Box("mdat", "ab"), false},
        {"wide without mdat", Box("wide", ""), false},
    };
    for (const Case& c : cases)
    {
        SLoaded before(Ftyp() + c.middle + moov);
        ASSERT_TRUE(before.loaded) << c.what;
        EXPECT_EQ(c.after, before.reader.IsMdatAfterWide()) << c.what;
        SLoaded behind(Ftyp() + moov + c.middle);
        ASSERT_TRUE(behind.loaded) << c.what;
        EXPECT_EQ(c.after, behind.reader.IsMdatAfterWide()) << c.what;
    }
}

TEST(ReaderFileLevelTest, UserDataValues)
{
    std::string udta = Box("udta", Box("\xA9" "too", "Lavf"));
    SLoaded file(Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000) + udta));
    ASSERT_TRUE(file.loaded);
    uint64_t size = 0;
    // The size reported is that of the whole udta box, its 8-byte header included.
    ASSERT_TRUE(file.reader.GetValue(READER_VALUE_USER_DATA_SIZE, 0, &size));
    EXPECT_EQ(udta.size(), size);

    // The buffer comes through the out pointer, its capacity in the track
    // argument; a buffer one byte short is refused and stays untouched.
    std::string buffer(udta.size() + 8, '#');
    // The out pointer of GetValue carries a byte buffer here; it is 8 bytes longer than the box
    // and filled with '#', so any write past the box shows.
    uint64_t* out = reinterpret_cast<uint64_t*>(&buffer[0]);
    // A capacity one byte below the box size is refused with 30.
    EXPECT_FALSE(file.reader.GetValue(READER_VALUE_USER_DATA, static_cast<uint32_t>(udta.size() - 1), out));
    EXPECT_EQ(30u, file.errors.LastCode());
    EXPECT_EQ(std::string(buffer.size(), '#'), buffer);
    // With exactly the box size the whole udta box is copied and the 8 extra bytes stay '#'.
    ASSERT_TRUE(file.reader.GetValue(READER_VALUE_USER_DATA, static_cast<uint32_t>(udta.size()), out));
    EXPECT_EQ(udta, buffer.substr(0, udta.size()));
    EXPECT_EQ(std::string(8, '#'), buffer.substr(udta.size()));

    SLoaded without(Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000)));
    ASSERT_TRUE(without.loaded);
    // Without a udta the size query fails with 16, the same code as a missing box in FindBox.
    EXPECT_FALSE(without.reader.GetValue(READER_VALUE_USER_DATA_SIZE, 0, &size));
    EXPECT_EQ(16u, without.errors.LastCode());
}

// Value types 3 and 21 are refused with 12; types 6, 10, 17 and 20 asked for track 0 of a
// trackless movie give 9, the missing-track code.
TEST(ReaderFileLevelTest, ValueTypesAndTrackIndexes)
{
    SLoaded file(Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000)));
    ASSERT_TRUE(file.loaded);
    uint64_t value = 0;
    struct Case
    {
        uint32_t type;
        uint32_t code;
    } cases[] = {{3, 12}, {21, 12}, {6, 9}, {10, 9}, {17, 9}, {20, 9}};
    for (const Case& c : cases)
    {
        EXPECT_FALSE(file.reader.GetValue(c.type, 0, &value)) << c.type;
        EXPECT_EQ(c.code, file.errors.LastCode()) << c.type;
    }
    // Track indexes out of range, 0xFFFFFFFF included, give 0 instead of failing.
    EXPECT_EQ(0u, file.reader.GetTrackEditOffset(5));
    EXPECT_EQ(0u, file.reader.GetTrackEmptyEditTotal(0xFFFFFFFFu));
    EXPECT_FALSE(file.reader.SetParameter(17, 1));
    EXPECT_EQ(200u, file.errors.LastCode());
}

// Before StartReading, ReadPacket records 19 and SetPosition 18; a second StartReading records 20.
// With no packets, ReadPacket records 8, SetPosition(0) records 6, MovePosition(0) still succeeds,
// and a seek on the absent track 0 records 9.
TEST(ReaderFileLevelTest, WalkOfAFileWithoutPackets)
{
    SLoaded file(Ftyp() + Box("moov", Mvhd(0, 0, 0, 1000)));
    ASSERT_TRUE(file.loaded);
    SMediaPacketInfo packet{};
    EXPECT_FALSE(file.reader.ReadPacket(&packet));
    EXPECT_EQ(19u, file.errors.LastCode());
    EXPECT_FALSE(file.reader.SetPosition(0));
    EXPECT_EQ(18u, file.errors.LastCode());
    ASSERT_TRUE(file.reader.StartReading(ORDER_BY_DECODING_TIME, &file.file.Io()));
    EXPECT_FALSE(file.reader.StartReading(ORDER_BY_DECODING_TIME, &file.file.Io()));
    EXPECT_EQ(20u, file.errors.LastCode());
    uint64_t count = 1;
    EXPECT_TRUE(file.reader.GetPacketCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(-1, file.reader.GetCurrentTrack());
    EXPECT_FALSE(file.reader.ReadPacket(&packet));
    EXPECT_EQ(8u, file.errors.LastCode());
    EXPECT_FALSE(file.reader.SetPosition(0));
    EXPECT_EQ(6u, file.errors.LastCode());
    EXPECT_TRUE(file.reader.MovePosition(0));
    EXPECT_FALSE(file.reader.SeekToTime(0, 0, 0));
    EXPECT_EQ(9u, file.errors.LastCode());
}

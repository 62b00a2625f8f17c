// Data threads: units across block boundaries, cancel rewinding, the three
// block sources, reader bounds, and closed units read and released on
// another thread.
#include "Engine/MemoryManagement/CDataThreadObject.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"

namespace {

// The size of every block CountingParent hands out, also used as the data thread's block size.
const uint64_t kSmallBlock = 4072;

// A parent allocator that counts what is out.
class CountingParent : public CParentBlockAllocator {
public:
    void* AllocBlock(uint32_t* sizeOut) override
    {
        // While failNext is set, every request fails; this is how a block shortage in the middle
        // of a write is simulated.
        if (failNext)
            return nullptr;
        void* block = new uint8_t[kSmallBlock];
        out.insert(block);
        if (sizeOut != nullptr)
            *sizeOut = kSmallBlock;
        return block;
    }
    void FreeBlock(void* block) override
    {
        // erase returns 1 only for a block that was handed out and not yet freed, so a double or
        // foreign free fails the test.
        EXPECT_EQ(1u, out.erase(block));
        delete[] static_cast<uint8_t*>(block);
    }
    std::set<void*> out;
    bool failNext = false;
};

// Deterministic bytes whose seed differs per unit, so swapped or shifted data shows; for example
// Pattern(3, 1) is 1, 8, 15.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

TEST(CDataThreadObjectTest, UnitSpillsOverBlocksAndReadsBackWhole)
{
    CountingParent parent;
    {
        CDataThreadObject thread(0, kSmallBlock, &parent);
        SDataUnit* unit = nullptr;
        uint8_t* data = nullptr;
        ASSERT_TRUE(thread.NewBlock(0, &unit, &data));
        const std::vector<uint8_t> bytes = Pattern(10000, 3);
        ASSERT_TRUE(thread.Write(bytes.data(), bytes.size()));
        // Ten thousand bytes do not fit in two blocks of 4072 bytes, so the write spills into a
        // third block.
        EXPECT_EQ(3u, parent.out.size());
        ASSERT_EQ(unit, thread.CloseUnit());

        CBlockReader reader;
        reader.Init(&thread, unit);
        ASSERT_EQ(10000u, reader.GetSize());
        std::vector<uint8_t> back(10000);
        ASSERT_TRUE(reader.Read(back.data(), back.size()));
        EXPECT_EQ(bytes, back);
        // Backward across a boundary and a read over both sides of it.
        ASSERT_TRUE(reader.SeekTo(3900));
        ASSERT_TRUE(reader.Read(back.data(), 200));
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 200, bytes.begin() + 3900));
        uint64_t walked = 0;
        const uint8_t* segment = nullptr;
        uint64_t length = 0;
        // The segments together must cover the whole unit, one run of bytes per block.
        for (bool more = reader.FirstSegment(&segment, &length); more; more = reader.NextSegment(&segment, &length))
            walked += length;
        EXPECT_EQ(10000u, walked);
        thread.ReleaseUnit(unit);
    }
    // Releasing the unit and destroying the thread object must give every block back to the
    // parent.
    EXPECT_TRUE(parent.out.empty());
}

TEST(CDataThreadObjectTest, CancelReleasesSpilledBlocksAndRewinds)
{
    CountingParent parent;
    CDataThreadObject thread(8, kSmallBlock, &parent);
    SDataUnit* first = nullptr;
    uint8_t* data = nullptr;
    ASSERT_TRUE(thread.NewBlock(0, &first, &data));
    ASSERT_TRUE(thread.Write("abcd", 4));
    ASSERT_EQ(first, thread.CloseUnit());

    SDataUnit* cancelled = nullptr;
    uint8_t* cancelledData = nullptr;
    // By the comment on the 96-byte object below, the first argument is a header size; here 16
    // bytes.
    ASSERT_TRUE(thread.NewBlock(16, &cancelled, &cancelledData));
    const std::vector<uint8_t> big = Pattern(6000, 9);
    ASSERT_TRUE(thread.Write(big.data(), big.size()));
    EXPECT_EQ(2u, parent.out.size());
    // Cancelling gives back the block the 6000-byte write spilled into and leaves no unit open, so
    // CancelUnit finds nothing.
    EXPECT_TRUE(thread.CancelCurrentBlock());
    EXPECT_EQ(1u, parent.out.size());
    EXPECT_FALSE(thread.CancelUnit());

    SDataUnit* next = nullptr;
    ASSERT_TRUE(thread.NewBlock(16, &next, &data));
    // The rewind makes the next unit start at the same unit address and data pointer as the
    // cancelled one.
    EXPECT_EQ(cancelled, next);
    EXPECT_EQ(cancelledData, data);

    // A unit that began right behind its block's header leaves no block.
    thread.ReleaseUnit(first);
    thread.ReleaseUnit(next);  // open: cancelled
    EXPECT_EQ(nullptr, thread.GetOpenUnit());
}

TEST(CDataThreadObjectTest, OperationsWithoutAnOpenUnitOrBlockFailCleanly)
{
    CountingParent parent;
    CDataThreadObject thread(0, kSmallBlock, &parent);
    uint8_t* p = nullptr;
    EXPECT_FALSE(thread.Write("x", 1));
    EXPECT_FALSE(thread.Reserve(1, &p));
    EXPECT_FALSE(thread.Advance(1));
    EXPECT_FALSE(thread.NextBlock());
    EXPECT_EQ(nullptr, thread.CloseUnit());

    SDataUnit* unit = nullptr;
    uint8_t* data = nullptr;
    ASSERT_TRUE(thread.NewBlock(0, &unit, &data));
    SDataUnit* other = nullptr;
    // A second NewBlock while a unit is open fails and leaves the open unit unchanged.
    EXPECT_FALSE(thread.NewBlock(0, &other, &data));  // already open: nothing changes
    EXPECT_EQ(unit, thread.GetOpenUnit());
    ASSERT_TRUE(thread.Write("12345678", 8));
    parent.failNext = true;
    const std::vector<uint8_t> big = Pattern(5000, 1);
    // A 5000-byte write needs a new block, which the parent refuses, so the write fails and the 8
    // bytes already written stay readable.
    EXPECT_FALSE(thread.Write(big.data(), big.size()));
    EXPECT_FALSE(thread.NextBlock());
    parent.failNext = false;
    ASSERT_EQ(unit, thread.CloseUnit());
    CBlockReader reader;
    reader.Init(&thread, unit);
    uint8_t head[8];
    ASSERT_TRUE(reader.Read(head, 8));
    EXPECT_EQ(0, memcmp(head, "12345678", 8));
    thread.ReleaseUnit(unit);

    // Headers that do not fit any block are refused, not written.
    CDataThreadObject tiny(0, 96, &parent);
    EXPECT_FALSE(tiny.NewBlock(64, &unit, &data));
}

TEST(CDataThreadObjectTest, ReaderBoundsAndWritesThroughAnOpenUnit)
{
    // The casts on nullptr and on the allocator below choose between the constructor overloads for
    // the block source.
    CDataThreadObject thread(0, kSmallBlock, static_cast<CParentBlockAllocator*>(nullptr));
    SDataUnit* unit = nullptr;
    uint8_t* data = nullptr;
    ASSERT_TRUE(thread.NewBlock(0, &unit, &data));
    const std::vector<uint8_t> bytes = Pattern(5000, 5);
    ASSERT_TRUE(thread.Write(bytes.data(), bytes.size()));
    CBlockReader* reader = CBlockReader::Create(&thread, unit);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(5000u, reader->GetSize());
    uint8_t byte = 0;
    // Positions run from 0 to GetSize() inclusive: seeking before 0 or past the end fails without
    // moving, and a read at the end fails.
    EXPECT_FALSE(reader->SeekBy(-1));
    EXPECT_TRUE(reader->SeekTo(5000));
    EXPECT_FALSE(reader->Read(&byte, 1));
    EXPECT_FALSE(reader->SeekTo(5001));
    EXPECT_EQ(5000u, reader->Tell());
    // Overwrite across the block boundary and append past the end.
    ASSERT_TRUE(reader->SeekTo(3990));
    const std::vector<uint8_t> patch = Pattern(2000, 77);
    // Writing 2000 bytes at 3990 overwrites the last 1010 bytes and appends 990, so the size grows
    // to 5990.
    ASSERT_TRUE(reader->Write(patch.data(), patch.size()));
    EXPECT_EQ(5990u, reader->GetSize());
    EXPECT_EQ(5990u, reader->Tell());
    ASSERT_TRUE(reader->SeekBy(-2000));
    std::vector<uint8_t> back(2000);
    ASSERT_TRUE(reader->Read(back.data(), back.size()));
    EXPECT_EQ(patch, back);
    ASSERT_EQ(unit, thread.CloseUnit());
    // After CloseUnit the unit cannot grow, so a write at its end fails.
    EXPECT_FALSE(reader->Write(patch.data(), 1));  // closed: no growth
    CBlockReader::Destroy(reader);
    thread.ReleaseUnit(unit);
}

// Closed units are read and released on another thread while the writer goes
// on; every chunk of the chunk allocator comes back (the allocator's count).
TEST(CDataThreadObjectTest, ClosedUnitsAreReadAndReleasedOnAnotherThread)
{
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    ASSERT_NE(nullptr, allocator);
    {
        CDataThreadObject thread(0, kSmallBlock, static_cast<CAllocator*>(allocator));
        std::vector<SDataUnit*> units;
        for (int i = 0; i < 40; i++) {
            SDataUnit* unit = nullptr;
            uint8_t* data = nullptr;
            ASSERT_TRUE(thread.NewBlock(0, &unit, &data));
            const std::vector<uint8_t> bytes = Pattern(1500 + i * 100, static_cast<uint8_t>(i));
            ASSERT_TRUE(thread.Write(bytes.data(), bytes.size()));
            thread.CloseUnit();
            // AddRefUnit gives each unit a second reference: the main thread releases one and the
            // reader the other, in either order.
            thread.AddRefUnit(unit);
            units.push_back(unit);
        }
        std::thread reader([&] {
            for (size_t i = 0; i < units.size(); i++) {
                CBlockReader r;
                // The reader reads the closed unit without the data thread object, which is passed
                // as nullptr.
                r.Init(nullptr, units[i]);
                std::vector<uint8_t> back(r.GetSize());
                EXPECT_TRUE(r.Read(back.data(), back.size()));
                EXPECT_EQ(Pattern(1500 + i * 100, static_cast<uint8_t>(i)), back);
                thread.ReleaseUnit(units[i]);
            }
        });
        for (SDataUnit* unit : units)
            thread.ReleaseUnit(unit);
        reader.join();
    }
    // A count of 1 means every reference the data thread and its units held on the allocator was
    // returned, leaving only the one taken by Create.
    EXPECT_EQ(1, allocator->GetRefCount());
    allocator->Release();
}

}  // namespace

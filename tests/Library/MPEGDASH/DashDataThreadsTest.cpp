// The data threads that DASH output is written into and the segment
// packages made of them: reference counts across holders, sizes and the
// payload cursor over blocks that span several engine blocks, cursor
// bounds, copies, and a writer that stops making handles and ids once it
// runs steadily.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Library/MPEGDASH/DashDataThreads.h"

namespace
{
class DashDataThreadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(CreateSmallBlocksAllocator(), 0);
        m_threads = CMMFDataThreadsObjectImlp::Create();
        ASSERT_NE(nullptr, m_threads);
    }
    void TearDown() override
    {
        m_threads->Destroy();
        DestroySmallBlocksAllocator();
    }

    // A committed block of the thread holding bytes; its id.
    uint32_t Block(MMF::CMMFDataThreadObject* thread, const std::string& bytes)
    {
        MMF::CMMFBlockObject* block = nullptr;
        uint32_t id = 0;
        EXPECT_EQ(0u, thread->NewBlock(&block, &id));
        EXPECT_EQ(0u, block->Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(0u, thread->CommitBlock(block));
        block->Release();
        return id;
    }
    void Link(uint32_t from, uint32_t to) { MMF::MMFSetNextBlockId(m_threads->GetBlockData(from), to); }

    static std::string Served(const SegmentPackage* package, bool withHead)
    {
        std::string out;
        SSegmentPackageCursor cursor;
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &size); more;
             more = SegmentPackageCursorNext(cursor, &data, &size))
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        return out;
    }

    CMMFDataThreadsObjectImlp* m_threads = nullptr;
};

std::string Pattern(size_t size, char first)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

// A package held by the headers table and by the sink is freed by
// whichever lets go last, after the writer's thread and ids are gone; ASan
// reports a block read after it went or a block never freed.
TEST_F(DashDataThreadsTest, PackageOutlivesEitherHolderAndTheThreads)
{
    for (int sinkFirst = 0; sinkFirst < 2; ++sinkFirst) {
        MMF::CMMFDataThreadObject* thread = nullptr;
        ASSERT_EQ(0u, m_threads->CreateDataThread(MMF::kMMFBlockReserve, &thread));
        const uint32_t head = Block(thread, "");
        const uint32_t body = Block(thread, Pattern(9000, 'a'));  // spans three small blocks
        Link(head, body);
        SegmentPackage* package = m_threads->TakePackage(head);
        ASSERT_NE(nullptr, package);
        EXPECT_EQ(0u, m_threads->GetBlockIdCount());
        thread->Release();
        CMpegDashStreamsHeaders* headers = CMpegDashStreamsHeaders::Create(2);
        ASSERT_NE(nullptr, headers);
        ASSERT_TRUE(headers->Allocate());
        EXPECT_FALSE(headers->Set(2, package));
        ASSERT_TRUE(headers->Set(1, package));
        EXPECT_EQ(nullptr, headers->Get(0));
        EXPECT_EQ(nullptr, headers->Get(2));
        SegmentPackageAddRef(package);  // the sink's reference
        if (sinkFirst)
            SegmentPackageRelease(package);
        else
            headers->Release();
        EXPECT_EQ(Pattern(9000, 'a'), Served(package, false)) << sinkFirst;
        if (sinkFirst)
            headers->Release();
        else
            SegmentPackageRelease(package);
    }
}

TEST_F(DashDataThreadsTest, SizesAndCursorWalkEveryPieceInOrder)
{
    struct Case {
        std::vector<size_t> sizes;  // head block first
    };
    const Case cases[] = {
        {{0, 10}},
        {{0, 4072, 1, 70000}},   // pieces that end exactly at and far past an engine block
        {{300, 0, 5}},           // an initialization chain: every block served, empty ones skipped
    };
    for (const Case& c : cases) {
        MMF::CMMFDataThreadObject* small = nullptr;
        MMF::CMMFDataThreadObject* large = nullptr;
        ASSERT_EQ(0u, m_threads->CreateDataThread(MMF::kMMFBlockReserve, &small));
        ASSERT_EQ(0u, m_threads->CreateLargeBlocksDataThread(MMF::kMMFBlockReserve, &large));
        std::vector<uint32_t> ids;
        std::string all, body;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string bytes = Pattern(c.sizes[i], static_cast<char>('A' + i));
            ids.push_back(Block(i % 2 == 0 ? small : large, bytes));
            all += bytes;
            if (i != 0)
                body += bytes;
        }
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            Link(ids[i], ids[i + 1]);
        SegmentPackage* package = m_threads->TakePackage(ids[0]);
        ASSERT_NE(nullptr, package);
        EXPECT_EQ(all.size(), SegmentPackageGetSize(package, true));
        EXPECT_EQ(body.size(), SegmentPackageGetSize(package, false));
        EXPECT_EQ(all, Served(package, true));
        EXPECT_EQ(body, Served(package, false));
        SegmentPackageRelease(package);
        small->Release();
        large->Release();
    }
}

TEST_F(DashDataThreadsTest, HandleBoundsPatchesAndCopies)
{
    MMF::CMMFDataThreadObject* thread = nullptr;
    ASSERT_EQ(0u, m_threads->CreateDataThread(MMF::kMMFBlockReserve, &thread));
    MMF::CMMFBlockObject* moof = nullptr;
    MMF::CMMFBlockObject* table = nullptr;
    uint32_t moofId = 0, tableId = 0;
    // Two blocks open at once on one thread, as the fragment writer keeps them.
    ASSERT_EQ(0u, thread->NewBlock(&moof, &moofId));
    ASSERT_EQ(0u, thread->NewBlock(&table, &tableId));
    uint64_t value = 0;
    ASSERT_EQ(0u, moof->GetPosition(&value));
    EXPECT_EQ(MMF::kMMFBlockReserve, value);  // after the reserve
    ASSERT_EQ(0u, moof->GetSize(&value));
    EXPECT_EQ(MMF::kMMFBlockReserve, value);
    const std::string tail = Pattern(5000, 't');
    ASSERT_EQ(0u, moof->Write("moof", 4));
    ASSERT_EQ(0u, table->Write(tail.data(), static_cast<uint32_t>(tail.size())));
    // The open table is copied behind what 'moof' holds.
    ASSERT_EQ(0u, table->CopyTo(moof));
    ASSERT_EQ(0u, moof->GetSize(&value));
    EXPECT_EQ(MMF::kMMFBlockReserve + 4 + tail.size(), value);
    EXPECT_NE(0u, moof->SetPosition(value + 1));
    EXPECT_NE(0u, moof->Skip(1));
    ASSERT_EQ(0u, moof->SetPosition(0));
    EXPECT_NE(0u, moof->Skip(-1));  // never into the record before the reserve
    char four[4];
    ASSERT_EQ(0u, moof->SetPosition(value - 2));
    EXPECT_NE(0u, moof->Read(four, 4));
    ASSERT_EQ(0u, thread->DiscardBlock(table));
    ASSERT_EQ(0u, thread->CommitBlock(moof));
    // A committed block is patched in place and not extended.
    ASSERT_EQ(0u, moof->SetPosition(MMF::kMMFBlockReserve));
    ASSERT_EQ(0u, moof->Write("MOOF", 4));
    ASSERT_EQ(0u, moof->SetPosition(value));
    EXPECT_NE(0u, moof->Write("x", 1));
    moof->Release();
    MMF::CMMFBlockObject* released = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(0u, thread->NewBlock(&released, &id));
    MMF::CMMFBlockObject* target = nullptr;
    ASSERT_EQ(0u, thread->GetBlock(moofId, &target));
    ASSERT_EQ(0u, thread->DiscardBlock(released));
    EXPECT_EQ(50u, released->CopyTo(target));  // a handle given back holds no block
    target->Release();
    SegmentPackage* package = m_threads->TakePackage(moofId);
    ASSERT_NE(nullptr, package);
    EXPECT_EQ(4 + tail.size(), SegmentPackageGetSize(package, true));
    EXPECT_EQ("MOOF" + tail, Served(package, true));
    SegmentPackageRelease(package);
    EXPECT_EQ(0u, m_threads->GetBlockIdCount());
    thread->Release();
}

TEST_F(DashDataThreadsTest, UnknownAndOpenBlocksAreRefused)
{
    MMF::CMMFDataThreadObject* thread = nullptr;
    ASSERT_EQ(0u, m_threads->CreateDataThread(MMF::kMMFBlockReserve, &thread));
    MMF::CMMFBlockObject* open = nullptr;
    uint32_t openId = 0;
    ASSERT_EQ(0u, thread->NewBlock(&open, &openId));
    EXPECT_EQ(29u, m_threads->Retain(0));
    EXPECT_EQ(29u, m_threads->Retain(openId + 100));
    EXPECT_EQ(29u, m_threads->Retain(openId));  // not committed yet
    EXPECT_EQ(nullptr, m_threads->TakePackage(openId));
    EXPECT_EQ(nullptr, m_threads->GetBlockData(openId + 100));
    MMF::CMMFBlockObject* none = nullptr;
    EXPECT_EQ(29u, thread->GetBlock(openId + 100, &none));
    // A chain whose next block is unknown is left as it was.
    ASSERT_EQ(0u, thread->CommitBlock(open));
    open->Release();
    Link(openId, openId + 100);
    EXPECT_EQ(nullptr, m_threads->TakePackage(openId));
    EXPECT_EQ(1u, m_threads->GetBlockIdCount());
    Link(openId, 0);
    EXPECT_EQ(0u, m_threads->Release(openId));
    EXPECT_EQ(0u, m_threads->GetBlockIdCount());
    thread->Release();
}

} // namespace

// The shared reader-file cache with readers on two threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "MMFTestSupport.h"

using namespace MMF;

namespace
{
// The key is the raw bytes of the name, and each CreateFileContext call is counted. A nonzero
// createCode makes creation fail with that code and a null context. A null allocation gives 1.
class CFakeReader : public CFileContextsReaderInterface
{
public:
    explicit CFakeReader(std::string name, uint32_t createCode = 0) : m_name(std::move(name)), m_code(createCode) {}
    void GetFileContextKey(const char** key, uint32_t* length) override
    {
        *key = m_name.data();
        *length = static_cast<uint32_t>(m_name.size());
    }
    uint32_t CreateFileContext(CFileContext** context) override
    {
        ++m_creates;
        if (m_code != 0)
        {
            *context = nullptr;
            return m_code;
        }
        *context = MMF_NEW(CFileContext, 0);
        return *context != nullptr ? 0 : 1;
    }
    std::string m_name;
    uint32_t m_code;
    int m_creates = 0;
};

struct SCacheFixture
{
    // Start must return 0 before any Open is made on the cache.
    SCacheFixture() { EXPECT_EQ(0u, cache.Start()); }
    CSharedFileCache cache;
};

// Opens on another thread; done tells whether Open has returned.
struct SWaiter
{
    // The thread is the last member declared, so m_cache, done, code and handle are set up before
    // the lambda can write to them. The start value 0xFFFF tells an untouched result apart from
    // any real return.
    SWaiter(CSharedFileCache& cache, CFakeReader& reader)
        : m_cache(cache),
          thread([this, &cache, &reader] {
              code = cache.Open(&reader, &handle);
              done = true;
          })
    {
    }
    ~SWaiter()
    {
        // The thread is joined in the destructor so it never outlives the fixture objects it
        // writes to. Tests that already joined it skip this.
        if (thread.joinable()) thread.join();
    }
    // True once the waiter holds its reference on the entry of context and
    // has not returned: it waits for the first reader.
    bool Blocked(CFileContext* context)
    {
        // This polls for up to 2000 × 5 ms until the count reaches 2, meaning the first reader
        // plus the waiter. The extra sleep gives the waiter time to reach its wait.
        for (int i = 0; i < 2000 && m_cache.GetReferenceCount(context) < 2 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_cache.GetReferenceCount(context) == 2 && !done;
    }
    CSharedFileCache& m_cache;
    std::atomic<bool> done{false};
    uint32_t code = 0xFFFF;
    CFileContext* handle = nullptr;
    std::thread thread;
};
} // namespace

TEST(CSharedFileCacheTest, BucketIsTheMiddleOfTheWordSum)
{
    EXPECT_EQ(14u, CSharedFileCache::BucketOf("abc", 3));
    // Four bytes are one little-endian word: 0x64636261 >> 11 & 1023.
    EXPECT_EQ((0x64636261u >> 11) & 1023u, CSharedFileCache::BucketOf("abcd", 4));
    char unaligned[8] = {0, 'a', 'b', 'c', 'd', 'e'};  // words read wherever the name lies
    EXPECT_EQ(CSharedFileCache::BucketOf("abcde", 5), CSharedFileCache::BucketOf(unaligned + 1, 5));
}

TEST(CSharedFileCacheTest, SecondReaderWaitsForTheFirstAndSharesItsContext)
{
    SCacheFixture f;
    CFakeReader first("/rec/a.mp4"), second("/rec/a.mp4");
    CFileContext* context = nullptr;
    // The first Open creates the entry and holds one reference. Its context still needs loading.
    ASSERT_EQ(0u, f.cache.Open(&first, &context));
    ASSERT_NE(nullptr, context);
    EXPECT_TRUE(context->NeedsLoading());  // this reader parses
    {
        SWaiter waiter(f.cache, second);
        EXPECT_TRUE(waiter.Blocked(context));
        // A successful completion wakes the waiter. The waiter gets the same context, already
        // loaded, and never calls CreateFileContext.
        f.cache.CompleteOpen(context, true);
        waiter.thread.join();
        EXPECT_EQ(0u, waiter.code);
        EXPECT_EQ(context, waiter.handle);
        EXPECT_FALSE(waiter.handle->NeedsLoading());
        EXPECT_EQ(2u, f.cache.GetReferenceCount(context));
    }
    EXPECT_EQ(0, second.m_creates);
    f.cache.CompleteOpen(context, true);  // again: nothing changes
    EXPECT_EQ(1u, f.cache.GetEntryCount());
    // The entry stays while any reference is held and goes away with the last Release.
    f.cache.Release(context);
    EXPECT_EQ(1u, f.cache.GetEntryCount());
    f.cache.Release(context);
    EXPECT_EQ(0u, f.cache.GetEntryCount());
}

TEST(CSharedFileCacheTest, FailedFirstOpenGives29ToEveryWaiter)
{
    SCacheFixture f;
    CFakeReader first("/rec/b.mp4"), second("/rec/b.mp4"), later("/rec/b.mp4");
    CFileContext* context = nullptr;
    ASSERT_EQ(0u, f.cache.Open(&first, &context));
    {
        SWaiter waiter(f.cache, second);
        EXPECT_TRUE(waiter.Blocked(context));
        // After a failed load the waiter gets 29 and a null handle. The first reader's reference
        // is dropped with the failure, so no entry remains and no Release is needed.
        f.cache.CompleteOpen(context, false);
        waiter.thread.join();
        EXPECT_EQ(29u, waiter.code);
        EXPECT_EQ(nullptr, waiter.handle);
    }
    EXPECT_EQ(0u, f.cache.GetEntryCount());
    // The name can be opened afresh afterwards.
    ASSERT_EQ(0u, f.cache.Open(&later, &context));
    EXPECT_TRUE(context->NeedsLoading());
    f.cache.CompleteOpen(context, false);
    EXPECT_EQ(0u, f.cache.GetEntryCount());
}

TEST(CSharedFileCacheTest, NamesThatDifferByOneByteAreDifferentEntries)
{
    SCacheFixture f;
    // Find a name and the same name with one byte more in one bucket.
    std::string shorter, longer;
    // This searches names, each with one extra byte appended, until both land in the same bucket.
    // Different contexts then show that the lookup compares the whole key, length included, and
    // not just the bucket.
    for (int n = 0; n < 1000 && longer.empty(); ++n)
    {
        std::string name = "/rec/" + std::to_string(n) + ".mp4";
        for (int c = 1; c < 256 && longer.empty(); ++c)
        {
            std::string more = name + static_cast<char>(c);
            if (CSharedFileCache::BucketOf(name.data(), name.size()) ==
                CSharedFileCache::BucketOf(more.data(), more.size()))
            {
                shorter = name;
                longer = more;
            }
        }
    }
    ASSERT_FALSE(longer.empty());
    CFakeReader a(shorter), b(longer);
    CFileContext *ca = nullptr, *cb = nullptr;
    ASSERT_EQ(0u, f.cache.Open(&a, &ca));
    ASSERT_EQ(0u, f.cache.Open(&b, &cb));
    EXPECT_NE(ca, cb);
    EXPECT_EQ(1, b.m_creates);
    f.cache.CompleteOpen(ca, true);
    f.cache.CompleteOpen(cb, true);
    EXPECT_EQ(2u, f.cache.GetEntryCount());
    f.cache.Release(ca);
    f.cache.Release(cb);
}

TEST(CSharedFileCacheTest, FailedEntryBuildingLeavesNothing)
{
    SCacheFixture f;
    CFakeReader refusing("/rec/c.mp4", 400);
    // The handle starts out non-null so the test can check that a failing Open writes nullptr.
    CFileContext* context = reinterpret_cast<CFileContext*>(&f);
    EXPECT_EQ(400u, f.cache.Open(&refusing, &context));
    EXPECT_EQ(nullptr, context);
    EXPECT_EQ(0u, f.cache.GetEntryCount());

    // Every allocation failure inside Open must return 1 and leave no entry behind. The count
    // returned by the walk is expected to be 4.
    uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CFakeReader reader("/rec/d.mp4");
        CFileContext* handle = nullptr;
        hook.Arm();
        uint32_t code = f.cache.Open(&reader, &handle);
        if (hook.Failed())
        {
            EXPECT_EQ(1u, code);
            EXPECT_EQ(0u, f.cache.GetEntryCount());
        }
        else
        {
            ASSERT_EQ(0u, code);
            f.cache.CompleteOpen(handle, true);
            f.cache.Release(handle);
        }
    });
    EXPECT_EQ(4u, walked);  // entry, key, context, list node
}

TEST(CSharedFileCacheTest, DestructionTakesEntriesStillHeld)
{
    // The entry is still referenced when the fixture goes out of scope. Equal live-block counts
    // show the cache's destructor freed it.
    uint32_t before = MMFGetLiveBlockCount();
    {
        SCacheFixture f;
        CFakeReader reader("/rec/e.mp4");
        CFileContext* context = nullptr;
        ASSERT_EQ(0u, f.cache.Open(&reader, &context));
        f.cache.CompleteOpen(context, true);
    }
    EXPECT_EQ(before, MMFGetLiveBlockCount());
}

TEST(CSharedFileCacheTest, ManyReadersOfFewFilesOnTwoThreads)
{
    SCacheFixture f;
    // Each thread makes 200 opens across 3 names, and whichever caller gets NeedsLoading decides
    // the outcome. When i % 7 == 0 the load fails, which already gives the reference back. A zero
    // entry count at the end shows every reference was balanced.
    auto run = [&f](int seed) {
        for (int i = 0; i < 200; ++i)
        {
            CFakeReader reader("/rec/" + std::to_string((i + seed) % 3) + ".mp4");
            CFileContext* context = nullptr;
            // A failed Open, such as 29 after another thread's failed load, returns no handle, so
            // there is nothing to release.
            if (f.cache.Open(&reader, &context) != 0) continue;
            if (context->NeedsLoading())
            {
                bool parsed = i % 7 != 0;
                f.cache.CompleteOpen(context, parsed);
                if (!parsed) continue;  // the failed open gave its reference back
            }
            f.cache.Release(context);
        }
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_EQ(0u, f.cache.GetEntryCount());
}

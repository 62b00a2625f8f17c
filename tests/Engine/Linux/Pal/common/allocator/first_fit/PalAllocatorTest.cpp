/*
 * Tests the first-fit byte pool through the Pal memory calls. Each test builds a pool in a heap
 * block of its own through the Pool wrapper, then allocates, frees and reallocates. It checks
 * placement, coalescing and sizes by walking the chunk list directly through CBytePool. Printouts
 * and fatal errors are checked in a child process through RunInChild and ExpectFatal, so an abort
 * never ends the test process. Expected sizes come from Chunk() and WholeFreeSpace(), which the
 * assertions treat as the pool's header size and eight-byte rounding.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Linux/Pal/PalTestSupport.h"
#include "Engine/Linux/Pal/common/allocator/first_fit/FirstFit.h"

using palmem::kChunkHeaderSize;
using palmem::kMinPoolSize;
using palmem::kPoolOverhead;
using palmem::MIN_CHUNK_SIZE;
using paltest::Background;
using paltest::ExpectFatal;
using paltest::FatalText;
using paltest::RunInChild;
using testing::HasSubstr;

#if UINTPTR_MAX == 0xFFFFFFFFu
// The device's figures.
static_assert(kChunkHeaderSize == 24, "24-byte chunk header");
static_assert(MIN_CHUNK_SIZE == 32, "32-byte smallest chunk");
static_assert(kPoolOverhead == 312, "record and sentinels take 312 bytes");
// The smallest pool is the overhead plus one smallest chunk: 312 + 32 = 344.
static_assert(kMinPoolSize == 344, "344-byte smallest pool");
#endif

namespace {

// A pool in a heap block of its own.
struct Pool {
    // 64-bit elements give the pool an 8-byte-aligned address.
    std::vector<uint64_t> block;
    ICommonPool* pool;
    // Rounds size up to whole 8-byte words and adds one spare word: size 2048 gives 257 words.
    explicit Pool(size_t size, uint32_t flags = 0) : block((size + 7) / 8 + 1) {
        pool = PalMemCreatePoolAt(block.data(), size, PAL_MEM_POOL_BYTE, flags);
    }
    ~Pool() {
        if (pool != nullptr) PalMemDestroyPool(pool);
    }
    void* Alloc(size_t size, uint32_t alignment = 0, uint32_t flags = 0, uint32_t timeout = 0) {
        SPalMemAllocInfo info = {alignment, flags, timeout};
        // Every block made here is marked "test.c", 12, which is the "Called from" text the
        // printout tests expect.
        return PalMemAllocImpl(pool, size, &info, "test.c", 12);
    }
    void* Realloc(void* p, size_t size, uint32_t flags = 0) {
        SPalMemAllocInfo info = {0, flags, 0};
        return PalMemReallocImpl(pool, p, size, &info, "test.c", 34);
    }
    void Free(void* p) { PalMemFree(pool, p); }

    CBytePool* Bytes() const { return static_cast<CBytePool*>(pool); }
    uint8_t* End() const { return reinterpret_cast<uint8_t*>(Bytes()->m_lastChunk); }
    // Sizes of the free chunks, low end first.
    std::vector<size_t> FreeChunks() const {
        std::vector<size_t> sizes;
        // Walks chunk by chunk from the first header, stepping by each chunk's size, up to the end
        // sentinel m_lastChunk.
        for (auto* c = Bytes()->GetFirstChunk(); c != Bytes()->m_lastChunk;) {
            // The low three bits of size hold flags such as kChunkInUse, so they are masked off to
            // get the byte count.
            size_t size = c->size & ~static_cast<size_t>(7);
            if ((c->size & palmem::kChunkInUse) == 0) sizes.push_back(size);
            c = reinterpret_cast<palmem::SChunkHeader*>(reinterpret_cast<uint8_t*>(c) + size);
        }
        return sizes;
    }
    // The whole block less its spare word, rounded down to 8, less the record and sentinels. Size
    // 2048 gives (2056 - 8) / 8 * 8 - kPoolOverhead = 2048 - kPoolOverhead.
    size_t WholeFreeSpace() const { return (block.size() * 8 - 8) / 8 * 8 - kPoolOverhead; }
};

// The chunk a request of n bytes takes: the payload is rounded up to 8 with a minimum of 8, then
// the header is added. Chunk(20) = 24 + kChunkHeaderSize, and Chunk(1) = Chunk(8) = 8 +
// kChunkHeaderSize.
size_t Chunk(size_t n) { return std::max<size_t>((n + 7) / 8 * 8, 8) + kChunkHeaderSize; }

}  // namespace

TEST(PalMemPool, EdgeCases) {
    struct Case {
        const char* name;
        size_t size;
        uint32_t flags;
        std::function<void(Pool&)> run;
    };
    // Each case runs on a fresh pool of its own size and flags, built by the loop below.
    const Case cases[] = {
        {"the smallest pool holds one 8-byte block", kMinPoolSize, 0,
         [](Pool& p) {
             void* a = p.Alloc(8);
             ASSERT_NE(a, nullptr);
             uint32_t t0 = PalGetMonotonicMs();
             // The pool has room for exactly one Chunk(8). A 1-byte request needs the same chunk,
             // so it fails as well.
             EXPECT_EQ(p.Alloc(8), nullptr);
             EXPECT_EQ(p.Alloc(1), nullptr);
             EXPECT_LT(PalGetMonotonicMs() - t0, 1000u);  // timeout 0 does not wait
             p.Free(a);
             // Freeing the single chunk makes the whole pool usable again.
             EXPECT_NE(a = p.Alloc(8), nullptr);
             p.Free(a);
         }},
        {"alignment 64 from both ends", 4096, 0,
         [](Pool& p) {
             // OTHER_END takes the high one of the two 64-byte-aligned blocks, so low must lie
             // below high.
             void* low = p.Alloc(40, 64);
             void* high = p.Alloc(40, 64, PAL_MEM_ALLOC_OTHER_END);
             void* small = p.Alloc(8);
             ASSERT_TRUE(low && high && small);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(low) % 64, 0u);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(high) % 64, 0u);
             EXPECT_LT(low, high);
             PalMemPoolCheck(p.pool);
             p.Free(high);
             p.Free(small);
             p.Free(low);
             PalMemPoolCheck(p.pool);
         }},
        {"the low end fills in ascending order", 4096, 0,
         [](Pool& p) {
             uint8_t* a = static_cast<uint8_t*>(p.Alloc(20));
             uint8_t* b = static_cast<uint8_t*>(p.Alloc(20));
             ASSERT_TRUE(a && b);
             // Consecutive low-end blocks are one chunk apart: Chunk(20) bytes from payload to
             // payload.
             EXPECT_EQ(b - a, static_cast<ptrdiff_t>(Chunk(20)));
             EXPECT_EQ(a - kChunkHeaderSize,
                       reinterpret_cast<uint8_t*>(p.Bytes()->GetFirstChunk()));
             // Flags bit 0 takes the other end: the block ends at the end sentinel.
             uint8_t* top = static_cast<uint8_t*>(p.Alloc(16, 0, PAL_MEM_ALLOC_OTHER_END));
             ASSERT_NE(top, nullptr);
             EXPECT_EQ(top + 16, p.End());
             p.Free(a);
             p.Free(top);
             p.Free(b);
         }},
        {"a pool made from the top fills downward", 4096, PAL_MEM_POOL_FROM_TOP,
         [](Pool& p) {
             uint8_t* a = static_cast<uint8_t*>(p.Alloc(24));
             uint8_t* b = static_cast<uint8_t*>(p.Alloc(24));
             ASSERT_TRUE(a && b);
             // From the top, the first block ends right at the end sentinel, and the second lies
             // one chunk below it.
             EXPECT_EQ(a + 24, p.End());
             EXPECT_EQ(a - b, static_cast<ptrdiff_t>(Chunk(24)));
             uint8_t* low = static_cast<uint8_t*>(p.Alloc(8, 0, PAL_MEM_ALLOC_OTHER_END));
             EXPECT_EQ(low - kChunkHeaderSize,
                       reinterpret_cast<uint8_t*>(p.Bytes()->GetFirstChunk()));
             p.Free(low);
             p.Free(a);
             p.Free(b);
         }},
        {"three neighbours freed in any order coalesce", 2048, 0,
         [](Pool& p) {
             int order[] = {0, 1, 2};
             // next_permutation visits all six freeing orders. After each order, the three chunks
             // and the tail must merge back into one chunk holding the whole free space.
             do {
                 void* blocks[3] = {p.Alloc(40), p.Alloc(8), p.Alloc(100)};
                 for (int i : order) p.Free(blocks[i]);
                 EXPECT_EQ(p.FreeChunks(), std::vector<size_t>{p.WholeFreeSpace()})
                     << order[0] << order[1] << order[2];
             } while (std::next_permutation(order, order + 3));
             // Neighbours of a middle block that stays: free, free around it.
             void* a = p.Alloc(8);
             void* b = p.Alloc(8);
             void* c = p.Alloc(8);
             p.Free(a);
             p.Free(c);
             // a and c stay apart because b separates them, while c merges with the free tail, so
             // two free chunks remain.
             EXPECT_EQ(p.FreeChunks().size(), 2u);
             p.Free(b);
             EXPECT_EQ(p.FreeChunks().size(), 1u);
         }},
        {"reallocation stays in place when it can", 4096, 0,
         [](Pool& p) {
             char* a = static_cast<char*>(p.Alloc(200));
             memset(a, 'x', 200);
             // With 200 bytes, a's chunk is Chunk(200). Shrinking to 16 frees the rest, which
             // joins the free tail, so one free chunk remains.
             EXPECT_EQ(p.Realloc(a, 16), a);                 // shrink: the rest is freed
             EXPECT_EQ(p.FreeChunks().size(), 1u);
             EXPECT_EQ(p.Realloc(a, 300), a);                // grow into the free successor
             EXPECT_EQ(a[15], 'x');
             void* wall = p.Alloc(8);                        // nothing free right behind a
             void* far = p.Alloc(64);
             // NO_MOVE refuses, because wall sits right behind a. The call returns NULL and leaves
             // a and its bytes as they were.
             EXPECT_EQ(p.Realloc(a, 400, PAL_MEM_ALLOC_NO_MOVE), nullptr);
             EXPECT_EQ(a[0], 'x');
             p.Free(far);
             char* moved = static_cast<char*>(p.Realloc(a, 400));
             ASSERT_NE(moved, nullptr);
             EXPECT_NE(moved, a);
             // Only the first 16 bytes are compared, since the shrink to 16 bytes kept only those.
             EXPECT_EQ(std::string(moved, 16), std::string(16, 'x'));
             EXPECT_EQ(p.Realloc(moved, 0), nullptr);        // size 0 frees
             void* fresh = p.Realloc(nullptr, 8);            // NULL allocates
             EXPECT_NE(fresh, nullptr);
             p.Free(fresh);
             p.Free(wall);
             // After all blocks are freed, the pool is back to one chunk of the whole free space.
             EXPECT_EQ(p.FreeChunks(), std::vector<size_t>{p.WholeFreeSpace()});
         }},
        {"zero-filled allocation", 4096, 0,
         [](Pool& p) {
             void* dirty = p.Alloc(64);
             memset(dirty, 0xAB, 64);
             p.Free(dirty);
             uint8_t* z = static_cast<uint8_t*>(
                 PalMemCallocImpl(p.pool, 4, 16, nullptr, "test.c", 56));
             // First fit hands the 64-byte zeroed block the chunk freed just before, the one
             // filled with 0xAB. The count of zeros therefore proves the calloc cleared it.
             ASSERT_EQ(static_cast<void*>(z), dirty);
             EXPECT_EQ(std::count(z, z + 64, 0), 64);
             EXPECT_EQ(PalMemCallocImpl(p.pool, 0, 16, nullptr, "t", 1), nullptr);
             EXPECT_EQ(PalMemCallocImpl(p.pool, 16, 0, nullptr, "t", 1), nullptr);
             // 0x10000 * 0x10000 is 2^32. That wraps a 32-bit size_t, and it is larger than the
             // pool either way, so NULL is expected.
             EXPECT_EQ(PalMemCallocImpl(p.pool, 0x10000, 0x10000, nullptr, "t", 1), nullptr);
             p.Free(z);
         }},
        {"leak marks count what came after the reset", 4096, 0,
         [](Pool& p) {
             void* a = p.Alloc(8);
             void* b = p.Alloc(8);
             // Before any reset, every live block counts as a leak.
             EXPECT_EQ(PalMemGetLeaksAmount(p.pool), 2u);
             PalMemResetLeakDetection(p.pool);
             EXPECT_EQ(PalMemGetLeaksAmount(p.pool), 0u);
             void* c = p.Alloc(8);
             EXPECT_EQ(PalMemGetLeaksAmount(p.pool), 1u);
             // A moved block keeps the mark of the old one.
             void* a2 = p.Realloc(a, 500);
             ASSERT_NE(a2, a);
             // a came before the reset, so its moved copy a2 is still not counted. Only c is.
             EXPECT_EQ(PalMemGetLeaksAmount(p.pool), 1u);
             p.Free(a2);
             p.Free(b);
             p.Free(c);
             EXPECT_EQ(PalMemGetLeaksAmount(p.pool), 0u);
         }},
    };
    // SCOPED_TRACE names the case in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool p(c.size, c.flags);
        c.run(p);
    }
}

TEST(PalMemPool, CalculatedSizeHoldsItsList) {
    EXPECT_EQ(PalMemCalculatePoolSize(PAL_MEM_POOL_BYTE, 0, nullptr), kMinPoolSize);
    const SPalMemAllocCalculationEntry list[] = {
        {24, 3, 0}, {100, 2, 64}, {1, 5, 8}, {0, 9, 0}, {300, 1, 256}};
    size_t size = PalMemCalculatePoolSize(PAL_MEM_POOL_BYTE, 5, list);
    ASSERT_GT(size, kMinPoolSize);
    // The calculated size must hold the list when filling from either end.
    for (uint32_t fromTop : {0u, PAL_MEM_POOL_FROM_TOP}) {
        Pool p(size, fromTop);
        std::vector<void*> blocks;
        for (const auto& e : list) {
            for (uint32_t i = 0; i < e.count && e.size > 0; ++i) {
                void* b = p.Alloc(e.size, e.alignment);
                ASSERT_NE(b, nullptr) << e.size << " #" << i;
                if (e.alignment) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % e.alignment, 0u);
                }
                blocks.push_back(b);
            }
        }
        PalMemPoolCheck(p.pool);
        for (void* b : blocks) p.Free(b);
    }
    const SPalMemAllocCalculationEntry huge[] = {{0x7FFFFFF0u, 3, 0}};
    // A size of 0 is taken as the answer when the list does not fit in a pool size.
    EXPECT_EQ(PalMemCalculatePoolSize(PAL_MEM_POOL_BYTE, 1, huge), 0u);
}

TEST(PalMemPool, ChildPoolTakesItsBlockFromTheParent) {
    Pool parent(8192);
    // The child's block is requested with 64-byte alignment, which the pointer check below
    // verifies.
    SPalMemAllocInfo info = {64, 0, 0};
    ICommonPool* child = PalMemCreatePool(parent.pool, 2048, PAL_MEM_POOL_BYTE, &info, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child) % 64, 0u);
    EXPECT_EQ(child->m_parent, parent.pool);
    // A child as large as the whole parent cannot fit beside the parent's own overhead.
    EXPECT_EQ(PalMemCreatePool(parent.pool, 8192, PAL_MEM_POOL_BYTE, nullptr, 0), nullptr);
    void* b = PalMemAllocImpl(child, 100, nullptr, "t", 1);
    ASSERT_NE(b, nullptr);
    PalMemFree(child, b);
    PalMemDestroyPool(child);
    // The block went back (a small alignment gap stays with the head sentinel).
    ASSERT_EQ(parent.FreeChunks().size(), 1u);
    // The freed space may fall short of the whole free space, but by less than one smallest chunk.
    EXPECT_GT(parent.FreeChunks()[0] + MIN_CHUNK_SIZE, parent.WholeFreeSpace());
    PalMemPoolCheck(parent.pool);
}

TEST(PalMemPool, WaitForSpace) {
    Pool p(kMinPoolSize);
    void* held = p.Alloc(8);
    ASSERT_NE(held, nullptr);
    // Nobody frees: NULL once the time is up.
    uint32_t t0 = PalGetMonotonicMs();
    // Nobody frees the held block, so the 50 ms wait ends with NULL. The check allows 49 ms for
    // rounding of the millisecond clock.
    EXPECT_EQ(p.Alloc(8, 0, 0, 50), nullptr);
    EXPECT_GE(PalGetMonotonicMs() - t0, 49u);
    // A free on another thread within 500 ms satisfies the wait.
    std::atomic<void*> got{nullptr};
    Background waiter([&] {
        got = p.Alloc(8, 0, 0, 500);
        return 0u;
    });
    // The free comes only after the waiter is seen blocked, so the test really checks the wake-up
    // and not an early success.
    ASSERT_TRUE(waiter.WaitBlocked());
    p.Free(held);
    waiter.Join();
    ASSERT_NE(got.load(), nullptr);
    // The freed chunk is the only one that fits, so the waiter receives held's address.
    EXPECT_EQ(got.load(), held);
    p.Free(got.load());
}

TEST(PalMemPool, PrintoutsListEveryChunk) {
    // Runs in a child process, whose standard output is captured whole for comparison below.
    paltest::ChildOutcome out = RunInChild([] {
        Pool p(1024);
        void* a = p.Alloc(8);
        void* b = p.Alloc(30);
        p.Free(a);
        // The reset comes after a is freed and before c is allocated, so the leak printouts list c
        // alone.
        PalMemResetLeakDetection(p.pool);
        void* c = p.Alloc(100);
        PalMemPrintPoolInfo(p.pool);
        PalMemLeaksPrint(p.pool);
        // With a location callback set, each leak's place is printed through the callback instead
        // of as "file:  line".
        PalMemSetPrintLocationCallback(
            [](const char* file, size_t line) { printf("<%s@%zu>", file, line); });
        PalMemLeaksPrint(p.pool);
        printf("A=%p B=%p C=%p\n", a, b, c);
        p.Free(b);
        p.Free(c);
        return 0;
    });
    ASSERT_TRUE(out.exited && out.exitCode == 0) << out.out;
    void *a, *b, *c;
    size_t pos = out.out.find("A=");
    ASSERT_NE(pos, std::string::npos);
    // The addresses are read back from the child's output, since the child's pointers are not
    // known in the parent.
    ASSERT_EQ(sscanf(out.out.c_str() + pos, "A=%p B=%p C=%p", &a, &b, &c), 3);
    auto line = [](unsigned n, const char* kind, void* p, size_t size, const char* where) {
        char text[160];
        // Builds one row of the chunk table the way the pool prints it: index, A or F, address,
        // chunk size and origin.
        snprintf(text, sizeof(text), "%-3u  %s  %p  %9.1zu  %s\n", n, kind, p, size, where);
        return std::string(text);
    };
    // a's place went to c? No: c needs more room, so it lies behind b.
    const size_t whole = (1024 / 8 * 8) - kPoolOverhead;
    // On a 32-bit build the pool has 1024 - 312 = 712 free bytes. The three chunks take 32, 56 and
    // 128 bytes, which leaves a 496-byte tail.
    const size_t freeTail = whole - Chunk(8) - Chunk(30) - Chunk(100);
    std::string expected = std::string("Pool type - byte pool\n") +
                           "    A/F Address         Size   Called from \n" +
                           "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n" +
                           line(1, "F", a, Chunk(8), "*** FREE ***") +
                           line(2, "A", b, Chunk(30), "test.c:  12") +
                           line(3, "A", c, Chunk(100), "test.c:  12") +
                           line(4, "F", static_cast<uint8_t*>(c) + Chunk(100), freeTail,
                                "*** FREE ***");
    char totals[300];
    snprintf(totals, sizeof(totals),
             "Total allocated area - %zu bytes\n"
             "Total free space in pool - %zu (%u%%), biggest free chunk size = %zu\n"
             "Pool size - %zu bytes within %zu allocations\n",
             Chunk(30) + Chunk(100), Chunk(8) + freeTail,
             static_cast<unsigned>((Chunk(8) + freeTail) * 100 / 1024), freeTail, size_t{1024},
             size_t{2});
    expected += totals;
    expected += std::string("Information about leaks of memory\n") +
                "    A/F Address         Size   Called from \n" +
                "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n" +
                line(1, "A", c, Chunk(100), "test.c:  12") + "Memory leaks: 1\n";
    expected += std::string("Information about leaks of memory\n") +
                "    A/F Address         Size   Called from \n" +
                "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n" +
                line(1, "A", c, Chunk(100), "<test.c@12>") + "Memory leaks: 1\n";
    // Only the expected prefix is compared, since the child prints its own A= line after the
    // tables.
    EXPECT_EQ(out.out.substr(0, expected.size()), expected);
}

TEST(PalMemPool, WriteBehindABlockIsCaughtWithADump) {
    paltest::ChildOutcome out = RunInChild([] {
        Pool p(1024);
        uint8_t* a = static_cast<uint8_t*>(p.Alloc(8));
        p.Alloc(8);
        printf("A=%p\n", static_cast<void*>(a));
        // Puts the address into the captured output before the memory is damaged.
        fflush(stdout);
        PalMemPoolCheck(p.pool);  // still sound
        // A Chunk(8) payload is exactly 8 bytes, so a[8] is the first byte of the next chunk's
        // header.
        a[8] = 0;                 // one byte too far: the next header's eye-catch
        PalMemPrintPoolInfo(p.pool);  // reports and goes on
        printf("printout done\n");
        PalMemPoolCheck(p.pool);
        return 0;
    });
    // The second PoolCheck finds the damage and aborts the child. The printout before it only
    // reports the damage and carries on.
    EXPECT_TRUE(out.signaled && out.signal == SIGABRT) << out.out;
    void* a = nullptr;
    ASSERT_EQ(sscanf(out.out.c_str(), "A=%p", &a), 1);
    char named[80];
    snprintf(named, sizeof(named), "\nChunk Allocated. Address: %p. Size: %zu.", a, Chunk(8));
    EXPECT_THAT(out.out, HasSubstr("\nChunk was corrupted! \n Current chunk info:\nFailed checks:"
                                   "\n\tsuccessor->eyeCatch == EYE_CATCH"));
    EXPECT_THAT(out.out, HasSubstr(named));
    EXPECT_THAT(out.out, HasSubstr("\nAllocated info: test.c:  12"));
    EXPECT_THAT(out.out, HasSubstr("\nMemory dump ( 128 bytes before and after chunk address and "
                                   "end of chunk):\nTop:\n\t"));
    // The sound eye-catch appears as its bytes in little-endian order, matching the 0xbad1bad2 the
    // report names. The damaged copy has its lowest byte zeroed.
    EXPECT_THAT(out.out, HasSubstr(" D2 BA D1 BA"));  // a sound eye-catch in the dump
    EXPECT_THAT(out.out, HasSubstr(" 00 BA D1 BA"));  // the damaged one
    EXPECT_THAT(out.out, HasSubstr("Chunk was corrupted! Current chunk state: allocated, "
                                   "eyeCatch: 0xbad1bad2.\n"));
    EXPECT_THAT(out.out, HasSubstr("\nStarting backward parsing (if it's not started yet)!\n"));
    // After the damage, the printout parses the chunks backward from the end sentinel, so the free
    // tail still gets listed.
    EXPECT_THAT(out.out, HasSubstr("*** FREE ***\nTotal allocated area - "));  // the tail, backward
    EXPECT_THAT(out.out, HasSubstr("printout done\n"));
    EXPECT_THAT(out.out, HasSubstr("PoolCheck("));
    EXPECT_THAT(out.out,
                HasSubstr("): Chunk was corrupted!\r\n\nCurrent thread: <non-pal thread>\n"));
}

TEST(PalMemPool, MisuseIsFatal) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string text;
    };
    char sizeText[120];
    // A block 8 bytes below kMinPoolSize must be refused with this text.
    snprintf(sizeText, sizeof(sizeText),
             "Size passed to pool creation is too little: %zu. Should be at least %zu",
             kMinPoolSize - 8, kMinPoolSize);
    // Each case must end in a fatal error whose message contains the given text.
    const Case cases[] = {
        {"alignment 48", [] { Pool(1024).Alloc(8, 48); },
         "Currently alignment must be power of two. Passed value: 48"},
        {"a live allocation at destruction",
         [] {
             Pool p(1024);
             // The pool is destroyed by Pool's destructor while this block is still live.
             p.Alloc(8);
         },
         "1 allocations are not freed before destroying the pool"},
        {"NULL pool", [] { PalMemAllocImpl(nullptr, 8, nullptr, "t", 1); },
         "PalMemAllocImpl: NULL passed instead of pool."},
        {"NULL pool to free", [] { PalMemFree(nullptr, nullptr); },
         "PalMemFree: NULL passed instead of pool."},
        {"block below the smallest pool", [] { Pool p(kMinPoolSize - 8); }, sizeText},
        {"no memory", [] { PalMemCreatePoolAt(nullptr, 4096, PAL_MEM_POOL_BYTE, 0); },
         "Address passed to pool creation is wrong ((nil)). Required alignment is 8"},
        {"unknown kind",
         [] {
             uint64_t block[128];
             // A pool kind of 1 is not accepted as a known pool type.
             PalMemCreatePoolAt(block, sizeof(block), 1, 0);
         },
         "Unknown pool type"},
        {"pool alignment not a multiple of 8",
         [] {
             Pool parent(1024);
             // An alignment of 4 is a power of two, but it is refused because it is not a multiple
             // of 8.
             SPalMemAllocInfo info = {4, 0, 0};
             PalMemCreatePool(parent.pool, 512, PAL_MEM_POOL_BYTE, &info, 0);
         },
         "Trying to create not aligned pool. Alignment should be multiple of 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFatal(c.body, FatalText(c.text));
    }
    // Freeing twice meets a free chunk where an allocated one must be.
    paltest::ChildOutcome out = RunInChild([] {
        Pool p(1024);
        void* a = p.Alloc(8);
        p.Alloc(8);
        p.Free(a);
        // The second free finds a's chunk already free, which fails the in-use check in FreeImpl
        // and aborts the child.
        p.Free(a);
        return 0;
    });
    EXPECT_TRUE(out.signaled && out.signal == SIGABRT);
    EXPECT_THAT(out.out, HasSubstr("Failed checks:\n\tIsChunkInuse( chunk )"));
    EXPECT_THAT(out.out, HasSubstr("FreeImpl("));
}

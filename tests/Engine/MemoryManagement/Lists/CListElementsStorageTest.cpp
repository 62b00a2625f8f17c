#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

typedef CListElementsStorage Storage;

// Block size that gives exactly n elements of elementSize bytes.
uint32_t BlockFor(uint32_t n, uint32_t elementSize) {
    return Storage::kBlockHeaderSize + n * ((elementSize + 7) / 8 * 8 + Storage::kElementHeaderSize);
}

class CountingBlocks : public CListElementsStorage::IBlockAllocator {
public:
    explicit CountingBlocks(uint32_t size) : m_heap(size + 128) {}
    void* AllocBlock(void* argument) override {
        ++allocated;
        return m_heap.AllocBlock(argument);
    }
    void FreeBlock(void* block, void* argument) override {
        ++freed;
        m_heap.FreeBlock(block, argument);
    }
    // Several shards may take and give back blocks at once.
    std::atomic<int> allocated{0};
    std::atomic<int> freed{0};

private:
    CListElementsStorageSimpleBlockAllocator m_heap;
};

TEST(CListElementsStorageTest, GeometryFromBlockAndElementSize) {
    CListElementsStorageSimpleBlockAllocator heap(0x10000);
    EXPECT_EQ(heap.GetBlockSize(), 65408u);
    EXPECT_EQ(CListElementsStorageSimpleBlockAllocator(0x80000).GetBlockSize(), 524160u);
    const uint32_t stride = 112 + Storage::kElementHeaderSize;
    const uint32_t n = (65408 - Storage::kBlockHeaderSize) / stride;
    struct Case {
        uint32_t elementSize, blockSize, wanted;
        int ok;
        uint32_t stride, perBlock, granularity, buckets;
    } cases[] = {
        {112, 65408, 1000, 1, stride, n, 1, n + 1},
        {109, 65408, n + 1, 1, stride, n, 1, n + 1},
        {112, 65408, 10, 1, stride, n, (n + 10) / 10, n / ((n + 10) / 10) + 1},
        {112, 65408, 0, 0, 0, 0, 0, 0},
        {70000, 65408, 10, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Storage s(c.blockSize, &heap, nullptr, c.wanted);
        ASSERT_EQ(s.Init(c.elementSize), c.ok) << c.elementSize << " " << c.wanted;
        if (!c.ok) continue;
        EXPECT_EQ(s.GetStride(), c.stride);
        EXPECT_EQ(s.GetBlockElementsNumber(), c.perBlock);
        EXPECT_EQ(s.GetGranularity(), c.granularity);
        EXPECT_EQ(s.GetBucketCount(), c.buckets);
    }
}

TEST(CListElementsStorageTest, AllocationPrefersTheFullestBlockAndTrimsIdleOnes) {
    CountingBlocks blocks(BlockFor(4, 16));
    Storage s(BlockFor(4, 16), &blocks, nullptr, 100);
    ASSERT_EQ(s.Init(16), 1);
    ASSERT_EQ(s.GetBlockElementsNumber(), 4u);
    std::vector<void*> e;
    for (int i = 0; i < 12; ++i) e.push_back(s.Alloc());
    EXPECT_EQ(blocks.allocated, 3);
    // Free so that block 0 keeps 1, block 1 keeps 3, block 2 keeps 0.
    for (int i : {1, 2, 3, 4, 8, 9, 10, 11}) s.Free(e[i], __FILE__, __LINE__);
    EXPECT_EQ(s.GetUsedCount(), 4u);
    EXPECT_EQ(CListElementsStorageGetFreeBlockCount(s), 1u);
    // The next element comes from block 1 (fullest with room), then block 0.
    void* a = s.Alloc();
    EXPECT_EQ(a, e[4]);
    std::set<void*> fromZero = {e[1], e[2], e[3]};
    void* b = s.Alloc();
    EXPECT_TRUE(fromZero.count(b)) << "expected an element of the first block";
    s.Free(a, __FILE__, __LINE__);
    s.Free(b, __FILE__, __LINE__);
    s.TrimIdleBlocks(60000);  // not idle long enough
    EXPECT_EQ(blocks.freed, 0);
    s.TrimIdleBlocks(0);
    EXPECT_EQ(blocks.freed, 1);
    EXPECT_EQ(s.GetUsedCount(), 4u);
    EXPECT_EQ(CListElementsStorageGetFreeBlockCount(s), 0u);
    std::set<void*> used;
    for (void* p = CListElementsStorageFirstUsed(s); p != nullptr; p = CListElementsStorageNextUsed(s)) used.insert(p);
    EXPECT_EQ(used, (std::set<void*>{e[0], e[5], e[6], e[7]}));
    for (void* p : used) s.Free(p, __FILE__, __LINE__);
    s.TrimIdleBlocks(0);
    EXPECT_EQ(blocks.freed, 3);
    EXPECT_NE(s.Alloc(), nullptr);  // a new block after trimming everything
}

// The error log in a temporary file, written on the logging thread.
class ErrorLog {
public:
    ErrorLog() {
        m_path = MakeTestTempFile("tavo-storage-log");
        SLogFileSettings error, off;
        error.Init(m_path.c_str());
        off.Init(LOG_DISABLED_PATH);
        LogsCreate(nullptr, off, error, off, nullptr, nullptr);
    }
    ~ErrorLog() {
        LogsDestroy();
        RemoveTestTempPath(m_path);
    }
    std::string Text() {
        std::ifstream in(m_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_path;
};

TEST(CListElementsStorageTest, BadReleasesChangeNothing) {
    ErrorLog log;
    CListElementsStorageSimpleBlockAllocator heap(4096);
    Storage s(heap.GetBlockSize(), &heap, nullptr, 8);
    ASSERT_EQ(s.Init(40), 1);
    uint8_t* a = static_cast<uint8_t*>(s.Alloc());
    void* b = s.Alloc();
    s.Free(a, __FILE__, __LINE__);
    EXPECT_EQ(a[0], 0xCD);
    const int releaseLine = __LINE__ + 1;
    s.Free(a, __FILE__, releaseLine);  // already released
    alignas(8) uint8_t foreign[128] = {0};
    s.Free(foreign + 64, __FILE__, __LINE__);  // never came from the storage
    EXPECT_EQ(s.GetBadReleaseCount(), 2u);
    std::string text = log.Text();
    char expected[256];
    snprintf(expected, sizeof(expected),
             "Trying to release list element - which is already released  file: %s, line: %d, listElementSize: %u, "
             "address: 0x%llx !",
             __FILE__, releaseLine, s.GetStride(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("Trying to release list element - corrupted list element header or invalid address for "
                        "release  prefix: 0x0, file: \""),
              std::string::npos)
        << text;
    EXPECT_EQ(s.GetUsedCount(), 1u);
    // The released element is handed out once only.
    void* c = s.Alloc();
    void* d = s.Alloc();
    EXPECT_NE(c, d);
    for (void* p : {b, c, d}) s.Free(p, __FILE__, __LINE__);
    EXPECT_EQ(s.GetUsedCount(), 0u);
}

TEST(CListElementsStorageTest, ConcurrentDoubleReleasePassesOnce) {
    CListElementsStorageSimpleBlockAllocator heap(65536);
    Storage s(heap.GetBlockSize(), &heap, nullptr, 16);
    ASSERT_EQ(s.Init(24), 1);
    // Two threads kept for every round (creating threads is what costs
    // under an emulator), started together on each element.
    const int rounds = 2000;
    std::mutex m;
    std::condition_variable cv;
    void* e = nullptr;
    int round = -1;
    int done = 0;
    auto freer = [&] {
        for (int r = 0; r < rounds; ++r) {
            void* mine;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return round == r; });
                mine = e;
            }
            s.Free(mine, __FILE__, __LINE__);
            std::lock_guard<std::mutex> lock(m);
            ++done;
            cv.notify_all();
        }
    };
    std::thread t1(freer);
    std::thread t2(freer);
    bool sound = true;
    for (int r = 0; r < rounds; ++r) {
        {
            std::unique_lock<std::mutex> lock(m);
            e = s.Alloc();
            done = 0;
            round = r;
            cv.notify_all();
            cv.wait(lock, [&] { return done == 2; });
        }
        // The first unsound round is reported; the threads go on to the end.
        if (sound && (s.GetUsedCount() != 0u || s.GetBadReleaseCount() != static_cast<uint32_t>(r + 1))) {
            ADD_FAILURE() << "round " << r << ": used " << s.GetUsedCount() << ", bad releases "
                          << s.GetBadReleaseCount();
            sound = false;
        }
    }
    t1.join();
    t2.join();
    ASSERT_TRUE(sound);
    // The free list holds every element exactly once.
    std::set<void*> seen;
    for (uint32_t i = 0; i < s.GetBlockElementsNumber(); ++i) ASSERT_TRUE(seen.insert(s.Alloc()).second);
}


// Threads whose caches hold released elements end while another thread
// reads the used count: the elements of a cache are either still in it or
// back in their blocks, so every reading is the number really in use.
TEST(CListElementsStorageTest, UsedCountHoldsWhileThreadsEnd) {
    CountingBlocks blocks(BlockFor(16, 32));
    Storage s(BlockFor(16, 32), &blocks, nullptr, 100);
    ASSERT_EQ(s.Init(32), 1);
    const uint32_t kept = 5;
    std::vector<void*> held;
    for (uint32_t i = 0; i < kept; ++i) held.push_back(s.Alloc());
    const int rounds = 20;
    const int threadCount = 8;
    int readings = 0;
    for (int r = 0; r < rounds; ++r) {
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        bool go = false;
        std::atomic<bool> ended{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < threadCount; ++t)
            workers.emplace_back([&] {
                std::vector<void*> e;
                for (int i = 0; i < 40; ++i) e.push_back(s.Alloc());
                for (void* p : e) s.Free(p, __FILE__, __LINE__);
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            });
        bool allReady;
        {
            std::unique_lock<std::mutex> lock(m);
            allReady = cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready == threadCount; });
            go = !allReady;
            cv.notify_all();
        }
        if (!allReady) {
            for (std::thread& w : workers) w.join();
            FAIL() << "round " << r << ": the workers were not done with their elements in the time allowed";
        }
        // The workers end together; the count is read until they have.
        std::thread ender([&] {
            {
                std::lock_guard<std::mutex> lock(m);
                go = true;
                cv.notify_all();
            }
            for (std::thread& w : workers) w.join();
            ended = true;
        });
        bool last = false;
        while (!last) {
            last = ended.load();
            uint32_t used = s.GetUsedCount();
            ++readings;
            if (used != kept) {
                ADD_FAILURE() << "round " << r << ", reading " << readings << ": used " << used << " of " << kept;
                last = true;
            }
            // The ending threads need the locks the reading takes.
            std::this_thread::yield();
        }
        ender.join();
        if (HasFailure()) break;
    }
    EXPECT_EQ(s.GetUsedCount(), kept);
    for (void* p : held) s.Free(p, __FILE__, __LINE__);
    EXPECT_EQ(s.GetUsedCount(), 0u);
}

// Elements handed a few at a time from one thread to another while the
// used count is read: the taker's cache fills and goes back to the blocks,
// the maker's empties and is refilled, and each element moves from the one
// cache to the other. Every reading is the number in use at one moment:
// the elements kept, and those of one batch in hand at most.
TEST(CListElementsStorageTest, UsedCountHoldsWhileElementsChangeHands) {
    CountingBlocks blocks(BlockFor(16, 32));
    Storage s(BlockFor(16, 32), &blocks, nullptr, 100);
    ASSERT_EQ(s.Init(32), 1);
    const uint32_t kept = 5;
    std::vector<void*> held;
    for (uint32_t i = 0; i < kept; ++i) held.push_back(s.Alloc());
    // Fewer than half a cache, so that a cache's hand-back to the blocks,
    // if seen half done, shows.
    const uint32_t batchSize = 8;
    void* batch[batchSize];
    enum { kEmpty, kFull, kEnd };
    std::atomic<int> state{kEmpty};
    std::atomic<bool> stop{false};
    std::atomic<int> handedOver{0};
    std::thread maker([&] {
        while (!stop.load()) {
            for (void*& e : batch) e = s.Alloc();
            state = kFull;
            while (state.load() != kEmpty) std::this_thread::yield();
        }
        state = kEnd;
    });
    std::thread taker([&] {
        for (;;) {
            while (state.load() == kEmpty) std::this_thread::yield();
            if (state.load() == kEnd) break;
            for (void* e : batch) s.Free(e, __FILE__, __LINE__);
            handedOver += static_cast<int>(batchSize);
            state = kEmpty;
        }
    });
    // Enough readings, and enough elements handed over among them for both
    // caches to run over many times.
    const int wantedReadings = 2000;
    const int wantedHandedOver = 3200;
    int readings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((readings < wantedReadings || handedOver.load() < wantedHandedOver) &&
           std::chrono::steady_clock::now() < deadline) {
        uint32_t used = s.GetUsedCount();
        ++readings;
        if (used < kept || used > kept + batchSize) {
            ADD_FAILURE() << "reading " << readings << " after " << handedOver.load() << " handed over: used " << used
                          << ", " << kept << " kept and at most " << batchSize << " in hand";
            break;
        }
        std::this_thread::yield();
    }
    stop = true;
    maker.join();
    taker.join();
    EXPECT_GE(handedOver.load(), wantedHandedOver) << "elements handed over in the time allowed";
    EXPECT_EQ(s.GetUsedCount(), kept);
    for (void* p : held) s.Free(p, __FILE__, __LINE__);
    EXPECT_EQ(s.GetUsedCount(), 0u);
}

// Several threads at once on one storage with small blocks (so that blocks
// fill, empty and change buckets all the time). Every element carries the
// tag of its holder, checked before it is freed: an element handed out
// twice, or written by the storage while held, breaks the tag. At the end
// nothing is in use, every report was counted once per bad release, and the
// storage hands out every element of its blocks exactly once.
TEST(CListElementsStorageTest, ConcurrentStressKeepsEveryElementAndReport) {
    enum Mode { kOwnElements, kFreedByAnotherThread, kDoubleFreeRacingAFree, kTrimWhileBusy };
    struct Case {
        const char* name;
        Mode mode;
        int threads;
    } cases[] = {
        {"each thread frees its own", kOwnElements, 8},
        {"one thread frees what another allocated", kFreedByAnotherThread, 6},
        {"a double free races a free", kDoubleFreeRacingAFree, 4},
        {"trimming while busy", kTrimWhileBusy, 4},
    };
    const int rounds = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingBlocks blocks(BlockFor(16, 32));
        Storage s(BlockFor(16, 32), &blocks, nullptr, 100);
        ASSERT_EQ(s.Init(32), 1);
        std::atomic<int> tagErrors{0};
        std::atomic<int> nulls{0};
        std::atomic<bool> busy{true};
        // A racing double free is caught only while nobody can take the
        // element again between the two frees: those races run alone.
        std::shared_mutex doubleFreeGate;
        auto take = [&](uint64_t tag) {
            uint64_t* e = static_cast<uint64_t*>(s.Alloc());
            if (e == nullptr) {
                ++nulls;
                return e;
            }
            e[0] = tag;
            e[3] = ~tag;
            return e;
        };
        auto check = [&](uint64_t* e, uint64_t tag) {
            if (e[0] != tag || e[3] != ~tag) ++tagErrors;
        };
        std::vector<std::deque<uint64_t*>> pipes(static_cast<size_t>(c.threads / 2));
        std::vector<std::mutex> locks(pipes.size());
        std::vector<std::thread> threads;
        if (c.mode == kFreedByAnotherThread) {
            // Pairs of threads: the first allocates, the second frees.
            for (size_t p = 0; p < pipes.size(); ++p) {
                threads.emplace_back([&, p] {
                    for (int r = 0; r < rounds; ++r) {
                        uint64_t* e = take(p);
                        if (e == nullptr) continue;
                        std::lock_guard<std::mutex> lock(locks[p]);
                        pipes[p].push_back(e);
                    }
                });
                threads.emplace_back([&, p] {
                    int freed = 0;
                    while (freed < rounds - nulls.load()) {
                        uint64_t* e = nullptr;
                        {
                            std::lock_guard<std::mutex> lock(locks[p]);
                            if (!pipes[p].empty()) {
                                e = pipes[p].front();
                                pipes[p].pop_front();
                            }
                        }
                        if (e == nullptr) {
                            std::this_thread::yield();
                            continue;
                        }
                        check(e, p);
                        s.Free(e, __FILE__, __LINE__);
                        ++freed;
                    }
                });
            }
        } else {
            for (int t = 0; t < c.threads; ++t) {
                threads.emplace_back([&, t] {
                    std::vector<uint64_t*> held;
                    std::shared_lock<std::shared_mutex> running(doubleFreeGate, std::defer_lock);
                    if (c.mode == kDoubleFreeRacingAFree)
                        running.lock();
                    for (int r = 0; r < rounds; ++r) {
                        // Hold a varying number so that blocks fill and drain.
                        for (int k = 0; k < 1 + (r + t) % 24; ++k) {
                            uint64_t* e = take(static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(r));
                            if (e != nullptr) held.push_back(e);
                        }
                        for (uint64_t* e : held) {
                            check(e, static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(r));
                            if (c.mode == kDoubleFreeRacingAFree && r % 50 == 0 && e == held.front()) {
                                running.unlock();
                                {
                                    std::unique_lock<std::shared_mutex> alone(doubleFreeGate);
                                    std::thread other([&] { s.Free(e, __FILE__, __LINE__); });
                                    s.Free(e, __FILE__, __LINE__);
                                    other.join();
                                }
                                running.lock();
                            } else {
                                s.Free(e, __FILE__, __LINE__);
                            }
                        }
                        held.clear();
                    }
                });
            }
            if (c.mode == kTrimWhileBusy)
                threads.emplace_back([&] {
                    while (busy.load()) {
                        s.TrimIdleBlocks(0);
                        (void)s.GetUsedCount();
                        void* p = CListElementsStorageFirstUsed(s);
                        while (p != nullptr) p = CListElementsStorageNextUsed(s);
                        std::this_thread::yield();
                    }
                });
        }
        for (size_t i = 0; i < threads.size(); ++i) {
            if (c.mode == kTrimWhileBusy && i + 1 == threads.size()) busy = false;
            threads[i].join();
        }
        EXPECT_EQ(tagErrors.load(), 0);
        EXPECT_EQ(nulls.load(), 0);
        EXPECT_EQ(s.GetUsedCount(), 0u);
        EXPECT_EQ(CListElementsStorageFirstUsed(s), nullptr);
        uint32_t expectedBad = c.mode == kDoubleFreeRacingAFree ? static_cast<uint32_t>(c.threads * (rounds / 50)) : 0;
        EXPECT_EQ(s.GetBadReleaseCount(), expectedBad);
        // Every block is completely free again, so trimming gives back all.
        s.TrimIdleBlocks(0);
        EXPECT_EQ(blocks.allocated.load(), blocks.freed.load());
        // What a new block hands out is distinct.
        std::set<void*> seen;
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(seen.insert(s.Alloc()).second);
        for (void* p : seen) s.Free(p, __FILE__, __LINE__);
    }
}

// What the threads' caches of released elements add. An element waiting in
// a cache is released (a second release is reported, the used count and the
// walk leave it out) and is handed out once; a thread's cache goes back to
// the blocks when the thread ends, or when another thread trims; a storage destroyed while a live thread
// still caches it leaves that thread nothing stale, even when a new storage
// takes its place at the same address; storages beyond the cache slots work
// without caches.
TEST(CListElementsStorageTest, ThreadCachesKeepCountsWalksAndReports) {
    struct Fixture {
        CountingBlocks blocks{BlockFor(16, 32)};
        alignas(Storage) unsigned char memory[sizeof(Storage)];
        Storage* s;
        Fixture() { s = Make(memory); }
        ~Fixture() { s->~Storage(); }
        Storage* Make(void* at) {
            Storage* storage = new (at) Storage(BlockFor(16, 32), &blocks, nullptr, 100);
            EXPECT_EQ(storage->Init(32), 1);
            return storage;
        }
        std::set<void*> Walk() {
            std::set<void*> used;
            for (void* p = CListElementsStorageFirstUsed(*s); p != nullptr; p = CListElementsStorageNextUsed(*s))
                EXPECT_TRUE(used.insert(p).second);
            return used;
        }
        // Nothing in use and, once trimmed, every block given back.
        void ExpectAllBack() {
            EXPECT_EQ(s->GetUsedCount(), 0u);
            EXPECT_EQ(CListElementsStorageFirstUsed(*s), nullptr);
            s->TrimIdleBlocks(0);
            EXPECT_EQ(blocks.allocated.load(), blocks.freed.load());
        }
    };
    struct Case {
        const char* name;
        void (*run)(Fixture& f);
    } cases[] = {
        {"elements released into a thread's cache come back when it ends",
         [](Fixture& f) {
             std::vector<void*> e;
             for (int i = 0; i < 100; ++i) e.push_back(f.s->Alloc());
             std::thread([&] {
                 for (void* p : e) f.s->Free(p, __FILE__, __LINE__);
                 EXPECT_EQ(f.s->GetUsedCount(), 0u);
                 EXPECT_TRUE(f.Walk().empty());
             }).join();
             f.ExpectAllBack();
         }},
        {"trimming takes back the cache of a live idle thread, which goes on working",
         [](Fixture& f) {
             std::promise<void> cached, trimmed;
             std::thread worker([&] {
                 std::vector<void*> e;
                 for (int i = 0; i < 40; ++i) e.push_back(f.s->Alloc());
                 for (void* p : e) f.s->Free(p, __FILE__, __LINE__);
                 cached.set_value();
                 trimmed.get_future().wait();
                 // The cache was emptied: what it hands out now is live.
                 e.clear();
                 for (int i = 0; i < 40; ++i) {
                     uint64_t* p = static_cast<uint64_t*>(f.s->Alloc());
                     p[0] = p[3] = 0;
                     e.push_back(p);
                 }
                 EXPECT_EQ(f.s->GetUsedCount(), 40u);
                 for (void* p : e) f.s->Free(p, __FILE__, __LINE__);
             });
             cached.get_future().wait();
             EXPECT_EQ(CListElementsStorageGetFreeBlockCount(*f.s), static_cast<uint32_t>(f.blocks.allocated.load()));
             f.s->TrimIdleBlocks(0);
             EXPECT_EQ(f.blocks.allocated.load(), f.blocks.freed.load());
             trimmed.set_value();
             worker.join();
             f.ExpectAllBack();
         }},
        {"the used count and the walk are exact after the workers joined",
         [](Fixture& f) {
             std::mutex lock;
             std::set<void*> kept;
             std::vector<std::thread> workers;
             for (int t = 0; t < 4; ++t)
                 workers.emplace_back([&] {
                     for (int i = 0; i < 50; ++i) {
                         void* p = f.s->Alloc();
                         if (i % 2 == 0) {
                             f.s->Free(p, __FILE__, __LINE__);
                             continue;
                         }
                         std::lock_guard<std::mutex> hold(lock);
                         kept.insert(p);
                     }
                 });
             for (std::thread& w : workers) w.join();
             EXPECT_EQ(kept.size(), 100u);
             EXPECT_EQ(f.s->GetUsedCount(), 100u);
             EXPECT_EQ(f.Walk(), kept);
             for (void* p : kept) f.s->Free(p, __FILE__, __LINE__);
             f.ExpectAllBack();
         }},
        {"a second release of an element waiting in another thread's cache",
         [](Fixture& f) {
             ErrorLog log;
             void* e = f.s->Alloc();
             std::promise<void> cached, released;
             std::thread worker([&] {
                 f.s->Free(e, __FILE__, __LINE__);
                 cached.set_value();
                 released.get_future().wait();
                 void* again = f.s->Alloc();
                 EXPECT_EQ(again, e);  // once, from this thread's cache
                 f.s->Free(again, __FILE__, __LINE__);
             });
             cached.get_future().wait();
             f.s->Free(e, __FILE__, __LINE__);
             EXPECT_EQ(f.s->GetBadReleaseCount(), 1u);
             EXPECT_NE(log.Text().find("Trying to release list element - which is already released  file: "),
                       std::string::npos);
             EXPECT_EQ(f.s->GetUsedCount(), 0u);
             std::vector<void*> mine;
             for (int i = 0; i < 40; ++i) mine.push_back(f.s->Alloc());
             for (void* p : mine) EXPECT_NE(p, e);
             for (void* p : mine) f.s->Free(p, __FILE__, __LINE__);
             released.set_value();
             worker.join();
             EXPECT_EQ(f.s->GetBadReleaseCount(), 1u);
             f.ExpectAllBack();
         }},
        {"a storage destroyed while a live thread caches it, a new one at its address",
         [](Fixture& f) {
             std::promise<void> cached, replaced;
             std::thread worker([&] {
                 std::vector<void*> e;
                 for (int i = 0; i < 20; ++i) e.push_back(f.s->Alloc());
                 for (void* p : e) f.s->Free(p, __FILE__, __LINE__);
                 cached.set_value();
                 replaced.get_future().wait();
                 // Whatever the old cache held went with the old blocks.
                 std::set<void*> fresh;
                 for (int i = 0; i < 40; ++i) {
                     uint64_t* p = static_cast<uint64_t*>(f.s->Alloc());
                     p[0] = p[3] = 0;
                     EXPECT_TRUE(fresh.insert(p).second);
                 }
                 EXPECT_EQ(f.s->GetUsedCount(), 40u);
                 for (void* p : fresh) f.s->Free(p, __FILE__, __LINE__);
             });
             cached.get_future().wait();
             f.s->~Storage();
             EXPECT_EQ(f.blocks.allocated.load(), f.blocks.freed.load());
             f.s = f.Make(f.memory);
             replaced.set_value();
             worker.join();
             EXPECT_EQ(f.s->GetBadReleaseCount(), 0u);
             f.ExpectAllBack();
         }},
        {"storages beyond the cache slots",
         [](Fixture& f) {
             std::vector<std::unique_ptr<unsigned char[]>> memory;
             std::vector<Storage*> storages;
             for (uint32_t i = 0; i < Storage::kCacheSlots + 4; ++i) {
                 memory.emplace_back(new unsigned char[sizeof(Storage)]);
                 storages.push_back(f.Make(memory.back().get()));
             }
             for (Storage* s : storages) {
                 void* e[3] = {s->Alloc(), s->Alloc(), s->Alloc()};
                 std::thread([&] {
                     for (void* p : e) s->Free(p, __FILE__, __LINE__);
                 }).join();
                 s->Free(e[1], __FILE__, __LINE__);
                 EXPECT_EQ(s->GetBadReleaseCount(), 1u);
                 EXPECT_EQ(s->GetUsedCount(), 0u);
                 EXPECT_EQ(CListElementsStorageFirstUsed(*s), nullptr);
                 s->TrimIdleBlocks(0);
             }
             for (Storage* s : storages) s->~Storage();
             EXPECT_EQ(f.blocks.allocated.load(), f.blocks.freed.load());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.run(f);
    }
}

}  // namespace

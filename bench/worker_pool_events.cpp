// Event delivery through the worker pool: events per second from one
// producer to N runnables, and from N producers to one runnable, on 1, 2 and
// 4 workers of the input group. Each event carries event data and is handled
// by a runnable that only counts it, so the figure is the pool's own cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/Multitasking/CThreadPool.h"

namespace {

const int64_t kEventsPerIteration = 200000;
const int64_t kWindow = 4096;  // events a producer may have in flight per runnable

class CCountingRunnable : public CRunnable {
public:
    CCountingRunnable(CThreadPool* pool) : CRunnable(pool, INPUT_GROUP, true) {}
    CResult Run(int) override { return CResult(); }
    CResult OnEvent(int, const SEventData* data) override {
        m_sum.fetch_add(data != nullptr ? data->m_words[0] : 0, std::memory_order_relaxed);
        m_handled.fetch_add(1, std::memory_order_release);
        return CResult();
    }
    void Destroy() override { delete this; }

    std::atomic<int64_t> m_handled{0};
    std::atomic<uint64_t> m_sum{0};
};

void Produce(CCountingRunnable* target, int64_t count, std::atomic<int64_t>& submitted) {
    SEventData data{};
    data.m_words[0] = 1;
    for (int64_t i = 0; i < count; ++i) {
        while (submitted.load(std::memory_order_relaxed) - target->m_handled.load(std::memory_order_acquire) >
               kWindow)
            std::this_thread::yield();
        submitted.fetch_add(1, std::memory_order_relaxed);
        target->Schedule(23, &data);
    }
}

void WaitHandled(const std::vector<CCountingRunnable*>& runnables, int64_t each) {
    for (auto* r : runnables)
        while (r->m_handled.load(std::memory_order_acquire) < each) std::this_thread::yield();
}

// range(0) workers, range(1) N runnables fed by one producer.
void BM_OneProducerToNRunnables(benchmark::State& state) {
    int workers = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    CreateSmallBlocksAllocator();  // the pool's queue entries come from it
    CThreadPool pool(1, workers, 1, 1, 1 << 20);
    pool.Init();
    std::vector<CCountingRunnable*> runnables;
    std::vector<std::atomic<int64_t>> submitted(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) runnables.push_back(new CCountingRunnable(&pool));
    int64_t perRunnable = kEventsPerIteration / n;
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int64_t i = 0; i < perRunnable; ++i)
            for (int r = 0; r < n; ++r) Produce(runnables[static_cast<size_t>(r)], 1, submitted[static_cast<size_t>(r)]);
        WaitHandled(runnables, perRunnable * round);
    }
    state.SetItemsProcessed(state.iterations() * perRunnable * n);
    while (pool.IsIdle() == 0) std::this_thread::yield();
    for (auto* r : runnables) r->Release(1);
}

// range(0) workers, range(1) N runnables: one producer posts one event to
// every runnable at once (CRunnable::ScheduleEach, as a chunk is handed to
// every player), kind 23 so that no event is coalesced.
void BM_OneProducerToNRunnablesTogether(benchmark::State& state) {
    int workers = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    CreateSmallBlocksAllocator();
    CThreadPool pool(1, workers, 1, 1, 1 << 20);
    pool.Init();
    std::vector<CCountingRunnable*> runnables;
    std::vector<CRunnable*> all;
    for (int i = 0; i < n; ++i) {
        runnables.push_back(new CCountingRunnable(&pool));
        all.push_back(runnables.back());
    }
    int64_t rounds = kEventsPerIteration / n;
    int64_t posted = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < rounds; ++i) {
            // The same window per runnable as the one-by-one producer.
            for (auto* r : runnables)
                while (posted - r->m_handled.load(std::memory_order_acquire) > kWindow) std::this_thread::yield();
            int32_t mark = 0;
            CRunnable::ScheduleEach(all.data(), n, 23, &mark);
            ++posted;
        }
        WaitHandled(runnables, posted);
    }
    state.SetItemsProcessed(state.iterations() * rounds * n);
    while (pool.IsIdle() == 0) std::this_thread::yield();
    for (auto* r : runnables) r->Release(1);
}

// range(0) workers, range(1) N producers feeding one runnable.
void BM_NProducersToOneRunnable(benchmark::State& state) {
    int workers = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    CreateSmallBlocksAllocator();  // the pool's queue entries come from it
    CThreadPool pool(1, workers, 1, 1, 1 << 20);
    pool.Init();
    auto* target = new CCountingRunnable(&pool);
    std::atomic<int64_t> submitted{0};
    int64_t perProducer = kEventsPerIteration / n;
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        std::vector<std::thread> producers;
        for (int p = 0; p < n; ++p) producers.emplace_back([&] { Produce(target, perProducer, submitted); });
        for (auto& t : producers) t.join();
        WaitHandled({target}, perProducer * n * round);
    }
    state.SetItemsProcessed(state.iterations() * perProducer * n);
    while (pool.IsIdle() == 0) std::this_thread::yield();
    target->Release(1);
}

}  // namespace

BENCHMARK(BM_OneProducerToNRunnables)
    ->ArgsProduct({{1, 2, 4}, {4, 16}})
    ->ArgNames({"workers", "runnables"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneProducerToNRunnablesTogether)
    ->ArgsProduct({{1, 2, 4}, {16, 500}})
    ->ArgNames({"workers", "runnables"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NProducersToOneRunnable)
    ->ArgsProduct({{1, 2, 4}, {4}})
    ->ArgNames({"workers", "producers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

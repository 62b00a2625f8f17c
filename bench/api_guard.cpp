// The cost of the export guard: nanoseconds per guarded call on 1 and 4
// threads calling at once, for the bare enter/leave pair and for an export
// whose operation is next to nothing (a transcoder-service request without
// a client).
#include <benchmark/benchmark.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/API/Exports/TavoApi.h"

namespace {

// Calls are taken before any benchmark thread starts.
const bool g_guardReady = [] {
    bool ready = ApiGuardInit();
    ApiGuardEnable();
    return ready;
}();

void SetUpGuard(benchmark::State& state)
{
    if (!g_guardReady)
        state.SkipWithError("the guard could not be created");
}

void GuardEnterLeave(benchmark::State& state)
{
    SetUpGuard(state);
    for (auto _ : state) {
        bool entered = ApiGuardEnter();
        benchmark::DoNotOptimize(entered);
        if (entered)
            ApiGuardLeave();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GuardEnterLeave)->Threads(1)->Threads(4)->UseRealTime();

void GuardedExport(benchmark::State& state)
{
    SetUpGuard(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(getTranscoderStatistics(0, 0, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GuardedExport)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

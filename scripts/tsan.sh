#!/usr/bin/env bash
# Builds the engine's unit tests with ThreadSanitizer in build/tsan and runs
# the tests of the code that threads share most: element storages, chunk
# allocators, lists and queues, the worker pool and worker threads, the
# callback lanes, the server's element pools, data-thread units read and
# released on another thread, TLS contexts reloaded while
# handshakes run, and the ISO media library's shared reader-file cache and
# once-only guard, two readers opening one file at once, and the HTTP front
# end's connections, whose answers a sink's run may send. Ends non-zero on a failed
# test or on any data race report.
#   scripts/tsan.sh                 those tests
#   scripts/tsan.sh 'CThreadPool*'  a gtest filter of your own
set -euo pipefail
cd "$(dirname "$0")/.."
mmf_filter=${1:-'CSharedFileCache*:MMFStreamSettingsTest.OnceGuard*:ReaderInterfaceObjectTest.TwoThreads*'}
http_filter=${1:-'CHlsProxy*'}
filter=${1:-'CListElementsStorage*:CBasicAllocator*:CAllocator*:CSmallBlocksAllocator*:CQueue*:CList*:CThreadPool*:CWorkerThread*:CCallbackDispatcher*:ServerElements*:CServiceThread*:CTimerEvents*:SslFileTest.AFailedReload*:CDataThreadObjectTest.*'}
build=build/tsan
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_TSAN=ON -DTAVO_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TSAN_JOBS:-$(nproc)}" --target engine_tests mmf_tests http_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Newer kernels randomise mmap more than ThreadSanitizer allows: run without
# address randomisation where setarch can turn it off.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi
"${norandom[@]}" "$build/tests/engine_tests" --gtest_filter="$filter"
"${norandom[@]}" "$build/tests/mmf_tests" --gtest_filter="$mmf_filter"
"${norandom[@]}" "$build/tests/http_tests" --gtest_filter="$http_filter"

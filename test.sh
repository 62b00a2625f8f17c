#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test through ctest. Installs what is missing first.
#   ./test.sh            native build and all tests
#   ./test.sh --armhf    cross-build for the device (ARMv7) and run the unit tests under qemu
#   ./test.sh --release  Release build (NDEBUG, -O2, no sanitizers) in build/release-tests,
#                        and the unit and in-process tests (all but the daemon's)
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

mode=native
for arg in "$@"; do
  case "$arg" in
    --armhf) mode=armhf ;;
    --release) mode=release ;;
    *) echo "usage: $0 [--armhf | --release]" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)

if [ "$mode" = native ]; then
  ensure_packages $TAVO_BUILD_PACKAGES $TAVO_TEST_PACKAGES
  ensure_browser_harness
  build=build/asan
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  status=0
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
    --resource-spec-file "$(daemon_test_resources "$build")" 2>&1 | tee "$build/ctest.log" || status=$?
  # The daemon tests run in namespaces of their own where the runner may
  # create them; elsewhere they skip while another daemon runs. Such skips
  # are named here and fail a CI run.
  skipped=$(grep -cE 'TavoStreamerTest\.[^ ]* .*\*\*\*Skipped' "$build/ctest.log" || true)
  if [ "$skipped" -gt 0 ]; then
    echo "$skipped daemon tests were skipped: another tavo-streamer daemon runs on this machine and this runner cannot create namespaces; stop that daemon and run again"
    if [ -n "${CI:-}" ] && [ "$status" -eq 0 ]; then
      status=1
    fi
  fi
  exit "$status"
elif [ "$mode" = release ]; then
  ensure_packages $TAVO_BUILD_PACKAGES $TAVO_TEST_PACKAGES
  build=build/release-tests
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTAVO_BENCH=OFF
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -LE daemon
else
  if [ -x scripts/armhf.sh ]; then
    exec scripts/armhf.sh
  fi
  echo "the armhf pass is not set up yet" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs the tests N times over while a CPU hog keeps every core busy, to find
# the tests that depend on timing before CI does. Each test runs until it
# fails or N times; the tests that failed at least once are listed at the end.
#   scripts/stress-tests.sh N                 every test of the tree
#   scripts/stress-tests.sh N REGEX           the tests whose names match (ctest -R)
#   scripts/stress-tests.sh N -L native-only  any ctest selection (-L, -LE, -R, -E ...)
# Environment: BUILD (tree, default build/asan, configured and built as
# test.sh does when it is build/asan and NO_BUILD is not set), JOBS (parallel
# tests, default nproc), HOG_WORKERS (hog processes, default one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

usage() { echo "usage: $0 N [REGEX | ctest selection options...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
repeats=$1
shift
[[ "$repeats" =~ ^[1-9][0-9]*$ ]] || usage
selection=()
if [ $# -eq 1 ] && [ "${1:0:1}" != "-" ]; then
  selection=(-R "$1")
elif [ $# -gt 0 ]; then
  selection=("$@")
fi

build=${BUILD:-build/asan}
jobs=${JOBS:-$(nproc)}
workers=${HOG_WORKERS:-$(nproc)}

ensure_packages $TAVO_BUILD_PACKAGES $TAVO_TEST_PACKAGES $TAVO_STRESS_PACKAGES
# The browser tests need their harness, as under test.sh.
ensure_browser_harness
if [ "$build" = build/asan ] && [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON
  cmake --build "$build" -j "$jobs"
elif [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "$build is not a configured build tree" >&2
  exit 2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The hog runs in a process group of its own, ended however this script ends.
hog=
stop_hog() {
  if [ -n "$hog" ]; then
    kill -TERM -- "-$hog" 2>/dev/null || kill -TERM "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
    hog=
  fi
}
trap stop_hog EXIT
trap 'stop_hog; exit 130' INT TERM
if command -v stress-ng >/dev/null; then
  setsid stress-ng --cpu "$workers" --cpu-load 100 --quiet 2>/dev/null &
else
  setsid bash -c "for i in \$(seq $workers); do (while :; do :; done) & done; wait" &
fi
hog=$!

log="$build/stress.log"
echo "stress: $repeats repeats, $jobs tests at a time, $workers hog workers, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
  --resource-spec-file "$(daemon_test_resources "$build")" --repeat "until-fail:$repeats" "${selection[@]}" 2>&1 | tee "$log" || status=$?
stop_hog

total=$(sed -n 's/^.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2/p' "$log" | tail -1)
failed=$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p')
echo
echo "stress: ${total:-?} tests, each run up to $repeats times under a CPU hog on $workers cores"
if [ -n "$failed" ]; then
  echo "stress: tests that failed at least once ($(echo "$failed" | wc -l)):"
  echo "$failed" | sed 's/^/  /'
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "stress: ctest failed (status $status) without naming a test; see $log"
  exit "$status"
fi
echo "stress: no test failed"

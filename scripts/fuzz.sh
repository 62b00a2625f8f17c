#!/usr/bin/env bash
# Builds the libFuzzer tree (clang, -DFUZZ=ON) in build/fuzz, every target of
# it, and runs fuzz targets for a given time each, in parallel within the
# machine's cores.
#   scripts/fuzz.sh SECONDS            every target under fuzz/
#   scripts/fuzz.sh SECONDS NAME...    the named targets (fuzz/NAME.cpp)
# Each target runs on a scratch corpus (build/fuzz/run/NAME/corpus) seeded
# from the committed one, so fuzz/corpus stays as it is. Crash, leak and
# time-out inputs are written to build/fuzz/run/NAME/; the script ends
# non-zero and names them when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [NAME...]" >&2
  exit 2
fi
seconds=$1
shift

ensure_packages $TAVO_BUILD_PACKAGES clang libclang-rt-dev

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do
    n=$(basename "$src" .cpp)
    [ "$n" = replay_main ] || names+=("$n")
  done
fi
for n in "${names[@]}"; do
  if [ ! -f "fuzz/$n.cpp" ]; then
    echo "no fuzz target fuzz/$n.cpp" >&2
    exit 2
  fi
done

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DFUZZ=ON -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# Every target of the tree, not only the fuzz targets: a FUZZ tree must build
# whole (the daemon links the instrumented host library), and this is where
# that is checked.
if ! cmake --build "$build" -j "$(nproc)"; then
  echo "the FUZZ tree in $build does not build whole" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local n=$1 seconds=$2 build=$3
  local dir="$build/run/$n"
  mkdir -p "$dir/corpus"
  if "$build/fuzz/fuzz_$n" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$dir/" "$dir/corpus" "fuzz/corpus/$n" >"$dir/log" 2>&1; then
    echo "$n: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') executions, no finding"
  else
    touch "$dir/failed"
    echo "$n: FOUND something, see $dir/log"
  fi
}
export -f run_one

rm -rf "$build/run"
mkdir -p "$build/run"
printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build"

found=()
for n in "${names[@]}"; do
  if [ -e "$build/run/$n/failed" ] && ! ls "$build/run/$n" | grep -qE '^(crash|leak|timeout|oom)-'; then
    found+=("$build/run/$n/log (the run failed without saving an input)")
  fi
  for f in "$build/run/$n"/crash-* "$build/run/$n"/leak-* "$build/run/$n"/timeout-* "$build/run/$n"/oom-*; do
    [ -e "$f" ] && found+=("$f")
  done
done
if [ ${#found[@]} -gt 0 ]; then
  echo "fuzzing found inputs that fail:" >&2
  printf '  %s\n' "${found[@]}" >&2
  exit 1
fi
echo "fuzzing: ${#names[@]} targets, ${seconds} s each, no finding"

#!/usr/bin/env bash
# Regenerates the seeds of fuzz/iso_reopen: files of our own writer (H.264 +
# AAC from the checked-in clip, JPEG + PCM and JPEG + text QuickTime files),
# written by a disabled test of the mmf test binary.
#   make_iso_reopen_seeds.sh [BUILD_DIR]   (default build/asan, built before)
set -euo pipefail
cd "$(dirname "$0")/../../../.."
build=${1:-build/asan}
out=fuzz/corpus/iso_reopen
mkdir -p "$out"
TAVO_REOPEN_SEEDS="$PWD/$out" "$build/tests/mmf_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='ReopenNativeOnlyTest.DISABLED_WriteFuzzSeeds'
ls -l "$out"

#!/usr/bin/env bash
# Installs what is missing, builds the tree and starts the daemon with the
# bundled default configuration.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
ensure_packages $TAVO_BUILD_PACKAGES
# The client finds a running daemon with pidof.
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

exec scripts/start-daemon.sh "$build"

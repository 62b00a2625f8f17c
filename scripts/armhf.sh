#!/usr/bin/env bash
# Cross-builds the whole tree for ARMv7 (armhf) with warnings as errors and
# runs the unit tests under qemu-user. Tests labelled native-only (the real
# daemon, external tools, timing-sensitive loads) are left to the native pass.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  apt-get update -qq
fi
# The test programs run on the armhf runtime (C and C++ libraries, OpenSSL)
# of the multiarch packages; the cross toolchain's own copies are not on the
# emulated loader's path. The TLS tests make their certificate with openssl.
ensure_packages cmake ninja-build g++-arm-linux-gnueabihf qemu-user openssl \
  libc6:armhf libgcc-s1:armhf libstdc++6:armhf libssl3:armhf \
  libssl-dev libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf

build=build/armhf
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DTAVO_BENCH=OFF -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 -LE native-only

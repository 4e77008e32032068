#!/usr/bin/env bash
# The whole test suite a second time as a 32-bit x86 build, the tool's real
# target, run under qemu-i386 (our kernels do not exec i386 programs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build-i386}
jobs=$(nproc)

# The multilib compiler, the emulator, and GoogleTest's sources (Debian's
# library is 64-bit only).
"$root/tools/deps.sh" demo g++-multilib qemu-user googletest

# Line tables are enough debug information for CI, and much cheaper.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake" -DKVX_WERROR=ON \
    -DKVX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build "$build" -j "$jobs"
# Every test runs here. The fault sweep (about a thousand complete runs of
# the tool, all of them in the native build) keeps every sixteenth of its
# positions: emulated, all of them would take longer than the rest of CI.
KVX_SWEEP_STRIDE=16 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900

#!/usr/bin/env bash
# The whole test suite a second time as a 32-bit x86 build, the tool's real
# target, run under qemu-i386 (our kernels do not exec i386 programs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build-i386}
jobs=$(nproc)

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake" -DKVX_WERROR=ON
cmake --build "$build" -j "$jobs"
# Emulated, one complete 64 KiB flash costs about a minute. The runs that
# repeat whole flashes many times over (the fault sweep, every catalogue
# chip, the transcript of every family) run in the native build only; here
# every other test runs, one complete flash per programming method among them.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 \
    -E '^Methods/FaultSweep\.|^Catalogue/EveryChip\.|FamilyRunTest|LargeImage'

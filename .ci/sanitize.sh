#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehavior-
# Sanitizer; any finding aborts the test that hit it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build-asan}
jobs=$(nproc)

# GCC brings its own sanitizer runtimes: the test set is enough.
"$root/tools/deps.sh" test

# -O1 and line tables: the usual sanitizer set-up, and a build half as long.
cmake -S "$root" -B "$build" -G Ninja -DKVX_SANITIZE=ON -DKVX_WERROR=ON -DKVX_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
cmake --build "$build" -j "$jobs"

# The tests run kvxflash with the simulator preloaded, which puts
# libkvxsim.so ahead of the sanitizer runtime in the library order; the
# simulator defines no allocation functions, so the order is harmless and
# the runtime's check of it is turned off. The programs inherit these
# settings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every test runs here. The fault sweep (about a thousand complete runs of
# the tool, all of them in the native build) keeps every sixteenth of its
# positions; all of them under the sanitizers would take most of the CI
# budget (they ran so once, with no finding).
KVX_SWEEP_STRIDE=16 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900

#!/usr/bin/env bash
# The libFuzzer targets built with clang, ASan and UBSan, each run for a
# bounded time from its seed corpus (KVX_FUZZ_SECONDS, default 60; fuzz/run.sh).
# A finding fails the step and leaves its input under build-fuzz/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# clang with its runtimes (libFuzzer, ASan, UBSan), which Debian packages
# apart from the compiler.
tools/deps.sh demo clang libclang-rt-14-dev
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) cmake --workflow --preset fuzz

#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehavior-
# Sanitizer; any finding aborts the test that hit it. The sanitizers'
# options and the fault sweep's stride are the sanitize test preset's.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# GCC brings its own sanitizer runtimes: the test set is enough.
tools/deps.sh test
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) CTEST_PARALLEL_LEVEL=$(nproc) cmake --workflow --preset sanitize

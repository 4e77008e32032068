#!/usr/bin/env bash
# The whole test suite a second time as a 32-bit x86 build, the tool's real
# target, run under qemu-i386 (our kernels do not exec i386 programs). The
# fault sweep keeps every sixteenth of its positions (the i386 test preset).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The multilib compiler, the emulator, and GoogleTest's sources (Debian's
# library is 64-bit only), the 32-bit libcrypto the tool links, and the
# host's python3-jsonschema, which checks the emulated tool's --json documents.
tools/deps.sh demo g++-multilib qemu-user googletest libssl-dev:i386 python3-jsonschema
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) CTEST_PARALLEL_LEVEL=$(nproc) cmake --workflow --preset i386

#!/usr/bin/env bash
# The tool against a real kernel (tests/kernel/run_vm.sh): the simulated
# driver as a kernel module for Debian's cloud kernel, booted in a throwaway
# VM with the x86_64 and i386 builds of kvxflash inside; the step fails
# unless every case reported ok. The kernel workflow reuses the tool and
# the launcher in build/ and the i386 tool in build-i386/ when earlier steps
# built them.
#
# KVX_KERNEL_CACHE names a folder that keeps the kernel image between runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The module is built against the headers of the VM's kernel: the current
# release, read from fresh package lists.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
release=$(tests/kernel/cloud_kernel.sh release)
tools/deps.sh demo g++-multilib qemu-user libssl-dev:i386 qemu-system-x86 busybox-static cpio \
    "linux-headers-$release"
KVX_KERNEL_RELEASE=$release CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) cmake --workflow --preset kernel

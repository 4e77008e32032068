#!/bin/busybox sh
# PID 1 of the throwaway VM that tests/kernel/run_vm.sh boots: the tool's cases
# against the kernel module, their result lines on the console, then power
# off. The host reads the lines; nothing here decides CI's verdict alone.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox mount -t tmpfs tmpfs /tmp
/bin/busybox --install -s /bin
export PATH=/bin
# util-linux programs busybox lacks (tests/kernel/run_vm.sh)
export KVX_UTIL=/kvx/util

echo "kvxvm: booted $(uname -r) in $(cut -d' ' -f1 /proc/uptime) s, for the groups ${KVX_CASE_GROUPS:-all}"
sh /kvx/cases.sh /kvx/kvxsim.ko /kvx/image.rom /kvx/other.rom \
    /kvx/x86_64/kvxflash /kvx/i386/kvxflash /tmp/cases
echo "kvxvm: cases ended with status $?"
poweroff -f

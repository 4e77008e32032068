#!/usr/bin/env bash
# The tool against a real kernel: the simulated driver built as a kernel
# module (sim/kernel/) for Debian's cloud kernel, which boots in a throwaway
# VM under pure emulation (these machines have no usable hardware
# virtualisation), with the x86_64 and i386 builds of kvxflash inside. The
# VM runs cases.sh and powers off; this fails unless every case reported
# ok. The kernel_vm target (kernel preset, .ci/kernel.sh) runs it with its
# build's tools.
#
#   run_vm.sh WORK_DIR TOOL_X86_64 TOOL_I386 KVXSIM
#
#   KVX_KERNEL_RELEASE  the kernel release (default: cloud_kernel.sh release);
#                       its headers (linux-headers-<release>) must be installed
#   KVX_KERNEL_CACHE    a folder that keeps the kernel image between runs
#                       (default WORK_DIR/cache)
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 WORK_DIR TOOL_X86_64 TOOL_I386 KVXSIM" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$1 tool64=$2 tool32=$3 kvxsim=$4
mkdir -p "$work"
cache=${KVX_KERNEL_CACHE:-$work/cache}
release=${KVX_KERNEL_RELEASE:-$("$here/cloud_kernel.sh" release)}
kdir=/lib/modules/$release/build
echo "== kernel $release"
[ -d "$kdir" ] || {
    echo "kernel: no headers in $kdir: install linux-headers-$release" >&2
    exit 1
}
vmlinuz=$("$here/cloud_kernel.sh" image "$cache" "$release")

echo "== module"
# Kbuild writes its objects beside the sources, so it builds a copy of them:
# the C sources, headers and tables of sim/ and src/, laid out as in the
# tree, so that whatever the Kbuild names (sim/kernel, the rooms beside it,
# the tool's headers) is there.
module=$work/module
rm -rf "$module"
mkdir -p "$module"
(cd "$root" && find sim src -type f \( -name '*.[ch]' -o -name '*.def' -o -name Kbuild \
    -o -name Makefile \) -exec cp --parents -t "$module" {} +)
make -s -C "$module/sim/kernel" KDIR="$kdir"

echo "== initramfs"
rd=$work/initramfs
rm -rf "$rd"
mkdir -p "$rd/bin" "$rd/kvx/x86_64" "$rd/kvx/i386"
cp /bin/busybox "$rd/bin/"
cp "$here/vm_init.sh" "$rd/init"
cp "$here/cases.sh" "$module/sim/kernel/kvxsim.ko" "$rd/kvx/"
cp "$tool64" "$rd/kvx/x86_64/kvxflash"
cp "$tool32" "$rd/kvx/i386/kvxflash"
# util-linux's flock and setpriv (busybox has no flock, and its setpriv
# cannot change user), for a lock taken by another user.
mkdir -p "$rd/kvx/util"
cp "$(command -v flock)" "$(command -v setpriv)" "$rd/kvx/util/"
"$kvxsim" sample-rom "$rd/kvx/image.rom"
"$kvxsim" sample-rom --size 32768 "$rd/kvx/other.rom"
# The libraries each build loads, where its loader looks for them. The
# host's kernel does not run i386 programs: their loader runs under qemu-i386.
{
    for program in "$tool64" "$rd/kvx/util/flock" "$rd/kvx/util/setpriv"; do
        ldd "$program"
    done
    qemu-i386 /lib/ld-linux.so.2 --list "$tool32"
} | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    while read -r library; do
        cp -L --parents "$library" "$rd"
    done
# Where the host's loaders found them, through its cache: 32-bit libraries
# may lie in the biarch folders (/lib32) as well as in the multiarch ones,
# and a multiarch i386 loader (there once a package of that architecture
# is installed, libcrypto's) searches only the latter by itself. The same
# folders in a cache of the initramfs's own.
mkdir -p "$rd/etc"
printf '%s\n' /lib32 /usr/lib32 /lib/i386-linux-gnu /usr/lib/i386-linux-gnu \
    /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu > "$rd/etc/ld.so.conf"
ldconfig -X -r "$rd"
(cd "$rd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"
ls -l "$work/initramfs.gz"

echo "== VM"
# Pure emulation (TCG), never KVM; q35, as the microvm machine hangs at
# times. The init powers off; the time-out only bounds a VM gone wrong.
#
# -icount shift=0: the guest's clock counts one nanosecond per instruction
# executed (and runs with the wall clock while the guest idles). Without
# it the guest runs five to ten times slower than hardware on a clock that
# does not slow down: every burst of the kernel's own work in the guest,
# and every time this host runs something else, lasts that long on the
# chips' clock, while a page-write chip ends a page load 100 to 200 us
# after its last byte. Measured so, nearly every page load was cut short
# and the page-write chip could not be flashed at all. Counted in
# instructions, the guest's time is that of a machine of about a billion
# instructions a second: a request costs about 13 us, a page load under
# 2 ms, and the stalls left are the guest's own.
# A VM runs on one core, and a run of the cases takes minutes: with two
# cores, two VMs share the groups of cases (cases.sh), which the kernel
# hands to the VM's init in its environment. The shares are about even in
# the guest's time.
shares=("byte protected busy stuck hang fail_read" "page erase amd")
if [ "$(nproc)" -lt 2 ]; then
    shares=("${shares[*]}")
fi

# One VM over the given groups; its console, as it comes, in console-N.log.
boot_vm() { # index groups
    # A VM that ends badly (the time-out, say) is said so here; the console's
    # verdict below still decides.
    {
        timeout 1800 qemu-system-x86_64 -accel tcg -icount shift=0,sleep=on -M q35 -cpu max \
            -m 512 -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
            -append "console=ttyS0 panic=-1 quiet KVX_CASE_GROUPS=${2// /,}" < /dev/null ||
            echo "kernel: VM $1 ended with status $? (124: the time-out)" >&2
    } | sed -u 's/\r//g' > "$work/console-$1.log"
}

vm_started=$(date +%s)
for i in "${!shares[@]}"; do
    echo "kernel: VM $i runs the groups ${shares[$i]}"
    boot_vm "$i" "${shares[$i]}" &
done
wait
echo "kernel: the VMs ran $(($(date +%s) - vm_started)) s"

for i in "${!shares[@]}"; do
    cat "$work/console-$i.log"
done | tee "$work/console.log"
passed=$(grep -c '^kvxvm: case .* ok ' "$work/console.log" || true)
failed=$(grep -c '^kvxvm: case .* FAIL ' "$work/console.log" || true)
verdicts=$(grep -c '^kvxvm: [0-9]* passed, 0 failed$' "$work/console.log" || true)
if [ "$verdicts" -ne "${#shares[@]}" ]; then
    echo "kernel: $((${#shares[@]} - verdicts)) VM(s) did not report every case passed" >&2
    failed=$((failed + 1))
fi
echo "kernel: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

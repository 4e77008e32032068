#!/usr/bin/env bash
# The tool against a real kernel: the simulated driver built as a kernel
# module (sim/kernel/) for Debian's cloud kernel, which boots in a throwaway
# VM under pure emulation (these machines have no usable hardware
# virtualisation), with the x86_64 and i386 builds of kvxflash inside. The
# VM runs tests/kernel/cases.sh and powers off; this step fails unless every
# case reported ok.
#
# KVX_KERNEL_CACHE names a folder that keeps the kernel package between runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${KVX_BUILD_DIR:-$root/build-kernel}
cache=${KVX_KERNEL_CACHE:-$work/cache}
jobs=$(nproc)
mkdir -p "$work" "$cache"

# The VM's kernel and the headers the module is built against must be one
# release. The archive keeps only the current one, so it is read from the
# metapackage, after fresh package lists.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
release=$(apt-cache depends linux-image-cloud-amd64 |
    sed -n 's/^ *Depends: linux-image-\(.*-cloud-amd64\)$/\1/p' | head -n 1)
[ -n "$release" ] || {
    echo "kernel: no Debian cloud kernel release found" >&2
    exit 1
}
echo "== kernel $release"
"$root/tools/deps.sh" demo g++-multilib qemu-user qemu-system-x86 busybox-static cpio \
    "linux-headers-$release"

# Only the kernel image of its package is needed, not the package installed.
vmlinuz=$cache/vmlinuz-$release
if [ ! -s "$vmlinuz" ]; then
    (cd "$cache" && apt-get download -q "linux-image-$release")
    dpkg-deb --fsys-tarfile "$cache/linux-image-${release}_"*.deb |
        tar -xO "./boot/vmlinuz-$release" > "$vmlinuz.part"
    mv "$vmlinuz.part" "$vmlinuz"
    rm -f "$cache/linux-image-${release}_"*.deb
fi

echo "== builds: the tool for x86_64 and i386, the module"
cmake --preset demo -B "$work/x86_64" -DKVX_WERROR=ON > /dev/null
cmake --build "$work/x86_64" -j "$jobs" --target kvxflash kvxsim
cmake -S "$root" -B "$work/i386" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake" \
    -DKVX_WERROR=ON -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_BENCH=OFF > /dev/null
cmake --build "$work/i386" -j "$jobs" --target kvxflash
# Kbuild writes its objects beside the sources: it gets a copy of them, laid
# out as in the tree (the wire format is the tool's src/driver/driver_wire.h).
rm -rf "$work/module"
mkdir -p "$work/module/sim" "$work/module/src/driver"
cp -r "$root/sim/kernel" "$root/sim/chip" "$root/sim/request" "$work/module/sim/"
cp "$root/src/driver/driver_wire.h" "$work/module/src/driver/"
make -s -C "$work/module/sim/kernel" KDIR="/lib/modules/$release/build"

echo "== initramfs"
rd=$work/initramfs
rm -rf "$rd"
mkdir -p "$rd/bin" "$rd/kvx/x86_64" "$rd/kvx/i386"
cp /bin/busybox "$rd/bin/"
cp "$root/.ci/kernel-init.sh" "$rd/init"
cp "$root/tests/kernel/cases.sh" "$work/module/sim/kernel/kvxsim.ko" "$rd/kvx/"
cp "$work/x86_64/src/kvxflash" "$rd/kvx/x86_64/"
cp "$work/i386/src/kvxflash" "$rd/kvx/i386/"
"$work/x86_64/sim/kvxsim" sample-rom "$rd/kvx/image.rom"
"$work/x86_64/sim/kvxsim" sample-rom --size 32768 "$rd/kvx/other.rom"
# The libraries each build loads, where its loader looks for them. The
# host's kernel does not run i386 programs: their loader runs under qemu-i386.
{
    ldd "$work/x86_64/src/kvxflash"
    qemu-i386 /lib/ld-linux.so.2 --list "$work/i386/src/kvxflash"
} | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    while read -r library; do
        cp -L --parents "$library" "$rd"
    done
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
vm_started=$(date +%s)
# A VM that ends badly (the time-out, say) is said so here; the console's
# verdict below still decides.
{
    timeout 1800 qemu-system-x86_64 -accel tcg -icount shift=0,sleep=on -M q35 -cpu max -m 512 \
        -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 panic=-1 quiet" < /dev/null ||
        echo "kernel: the VM ended with status $? (124: the time-out)" >&2
} | sed -u 's/\r//g' | tee "$work/console.log"

echo "kernel: the VM ran $(($(date +%s) - vm_started)) s"

passed=$(grep -c '^kvxvm: case .* ok ' "$work/console.log" || true)
failed=$(grep -c '^kvxvm: case .* FAIL ' "$work/console.log" || true)
if ! grep -q '^kvxvm: [0-9]* passed, 0 failed$' "$work/console.log"; then
    echo "kernel: the VM did not report every case passed" >&2
    failed=$((failed + 1))
fi
echo "kernel: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

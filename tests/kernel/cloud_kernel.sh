#!/usr/bin/env bash
# The Debian cloud kernel the VM boots (run_vm.sh). The VM's kernel and the
# headers the module is built against must be one release; the archive
# keeps only the current one, so it is read from the metapackage in the
# package lists (fresh ones in CI: .ci/kernel.sh updates them first).
#
#   cloud_kernel.sh release             prints that release
#   cloud_kernel.sh image DIR RELEASE   prints the path of its kernel image,
#                                       downloaded into DIR once and kept there
set -euo pipefail

usage() {
    echo "usage: $0 release | image DIR RELEASE" >&2
    exit 2
}

case ${1:-} in
release)
    [ $# -eq 1 ] || usage
    release=$(apt-cache depends linux-image-cloud-amd64 |
        sed -n 's/^ *Depends: linux-image-\(.*-cloud-amd64\)$/\1/p' | head -n 1)
    [ -n "$release" ] || {
        echo "$0: no Debian cloud kernel release found" >&2
        exit 1
    }
    echo "$release"
    ;;
image)
    [ $# -eq 3 ] || usage
    cache=$2 release=$3
    mkdir -p "$cache"
    # Only the kernel image of its package is needed, not the package installed.
    vmlinuz=$cache/vmlinuz-$release
    if [ ! -s "$vmlinuz" ]; then
        (cd "$cache" && apt-get download -q "linux-image-$release") >&2
        dpkg-deb --fsys-tarfile "$cache/linux-image-${release}_"*.deb |
            tar -xO "./boot/vmlinuz-$release" > "$vmlinuz.part"
        mv "$vmlinuz.part" "$vmlinuz"
        rm -f "$cache/linux-image-${release}_"*.deb
    fi
    echo "$vmlinuz"
    ;;
*) usage ;;
esac

#!/usr/bin/env bash
# Proof that the README's two commands do all of the set-up on a fresh
# machine. Makes a new Debian 12 (bookworm) root with debootstrap, from the
# mirror this machine's apt uses, adds only what a fresh C++ build machine
# has, and runs each command as root from its own clean clone of this
# repository's committed HEAD, each in its own copy (an overlay) of that
# root, so that each has to install what it needs by itself. Around that:
# each command run by a user who is not root must first stop and name the
# missing packages, and once the demo has run, such a user must be able to
# run it again with nothing to install.
#
# As root, on Debian:  .ci/fresh-root.sh
#   KVX_FRESH_CACHE  packages downloaded, kept between runs
#                    (default /var/cache/kvxflash-fresh-root)
#   KVX_FRESH_WORK   where the roots are made (default: a new directory under
#                    /var/tmp); removed at the end unless KVX_FRESH_KEEP=1
#   KVX_FRESH_CI=1   also run .ci/run, as CI does, on the bare debootstrap root
# It takes minutes (debootstrap, then the whole test suite): CI does not run it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_machine=(cmake ninja-build g++ make git googletest clang clang-tidy cppcheck)
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
nobody=65534

die() {
    echo "fresh-root: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts)"
command -v debootstrap >/dev/null || die "needs debootstrap"

# --- where the packages come from -------------------------------------------

# "URI SUITE COMPONENTS..." for every deb source in this machine's apt
# configuration, one-line (.list) and deb822 (.sources) formats alike.
apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -E 's/#.*//; s/\[[^]]*\]//' "$f" |
            awk '$1 == "deb" { c = ""; for (i = 4; i <= NF; i++) c = c " " $i; print $2, $3 c }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush(  i, j) {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no")
                    for (i = 1; i <= nu; i++)
                        for (j = 1; j <= ns; j++) print u[i], s[j], comps
                types = enabled = comps = ""; nu = ns = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[A-Za-z-]+:/ {
                key = tolower($0); sub(/:.*/, "", key)
                val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                if (key == "types") types = val
                else if (key == "uris") nu = split(val, u, /[ \t]+/)
                else if (key == "suites") ns = split(val, s, /[ \t]+/)
                else if (key == "components") comps = val
                else if (key == "enabled") enabled = val
            }
            END { flush() }' "$f"
    done
}

sources=$(apt_sources | awk '$2 ~ /^bookworm(-updates|-security)?$/' | awk '!seen[$0]++')
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || die "no bookworm source in this machine's apt configuration"

# --- mounts, clean-up, timings ------------------------------------------------

cache=${KVX_FRESH_CACHE:-/var/cache/kvxflash-fresh-root}
mkdir -p "$cache/debootstrap" "$cache/apt/partial"
work=${KVX_FRESH_WORK:-$(mktemp -d /var/tmp/kvxflash-fresh-root.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

unmount_all() {
    local target
    findmnt -rn -o TARGET | awk -v w="$work/" 'index($0, w) == 1' | sort -r |
        while read -r target; do
            umount "$target" 2>/dev/null || umount -l "$target"
        done
}

cleanup() {
    unmount_all
    if findmnt -rn -o TARGET | grep -q "^$work/"; then
        echo "fresh-root: mounts left under $work, not removed" >&2
    elif [ "${KVX_FRESH_KEEP:-0}" = 1 ]; then
        echo "fresh-root: kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

# An overlay of the given layers (uppermost first) at $work/NAME/root, with
# /proc, /sys, /dev and a resolver as a program running in it needs them.
# Prints the root.
open_root() {
    local name=$1 lower=$2 r=$work/$1/root
    mkdir -p "$work/$name/upper" "$work/$name/work" "$r"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/$name/upper,workdir=$work/$name/work" "$r"
    mount -t proc proc "$r/proc"
    mount -t sysfs -o ro sysfs "$r/sys"
    # A /dev of its own, so that nothing in the root writes to this machine's:
    # the usual devices bound from it, and pseudo-terminals (apt logs
    # through one).
    mount -t tmpfs -o mode=755 tmpfs "$r/dev"
    local node
    for node in null zero full random urandom tty; do
        touch "$r/dev/$node"
        mount --bind "/dev/$node" "$r/dev/$node"
    done
    mkdir -m 1777 "$r/dev/shm"
    mkdir "$r/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$r/dev/pts"
    ln -s pts/ptmx "$r/dev/ptmx"
    ln -s /proc/self/fd "$r/dev/fd"
    ln -s /proc/self/fd/0 "$r/dev/stdin"
    ln -s /proc/self/fd/1 "$r/dev/stdout"
    ln -s /proc/self/fd/2 "$r/dev/stderr"
    cp -L /etc/resolv.conf "$r/etc/resolv.conf"
    echo "$r"
}

close_root() {
    local r=$work/$1/root target
    findmnt -rn -o TARGET | awk -v r="$r" '$0 == r || index($0, r "/") == 1' | sort -r |
        while read -r target; do umount "$target"; done
}

steps=()
seconds=()
timed() {
    local name=$1 start rc=0
    shift
    start=$(date +%s)
    "$@" || rc=$?
    steps+=("$name")
    seconds+=("$(($(date +%s) - start))")
    return "$rc"
}

print_timings() {
    local i
    echo "== timings"
    for i in "${!steps[@]}"; do
        printf '%-52s %3d:%02d\n' "${steps[$i]}" $((seconds[i] / 60)) $((seconds[i] % 60))
    done
}

# Runs a shell command line in a root: as root, or as the unprivileged user
# "nobody" with --user, with a clean environment as after a fresh login.
in_root() {
    local r=$1 user=() home=/root
    shift
    if [ "$1" = --user ]; then
        user=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups)
        home=/tmp
        shift
    fi
    chroot "$r" "${user[@]}" /usr/bin/env -i PATH="$path" HOME="$home" LC_ALL=C.UTF-8 \
        /bin/bash -c "$1"
}

# --- the fresh machine --------------------------------------------------------

commit=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    echo "fresh-root: uncommitted changes are not part of this check" >&2
fi
echo "== fresh Debian 12 root for $commit in $work"

debootstrap_root() {
    debootstrap --variant=minbase --cache-dir="$cache/debootstrap" bookworm "$work/base" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || {
        tail -n 30 "$work/debootstrap.log"
        return 1
    }
    printf 'deb %s\n' "${sources//$'\n'/$'\n'deb }" >"$work/base/etc/apt/sources.list"
    # Packages install; no service starts inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$work/base/usr/sbin/policy-rc.d"
    chmod 755 "$work/base/usr/sbin/policy-rc.d"
    git -C "$repo" bundle create "$work/base/srv/kvxflash.bundle" HEAD 2>/dev/null
}
timed "debootstrap (minbase)" debootstrap_root

add_build_machine() {
    local r
    r=$(open_root machine "$work/base")
    mount --bind "$cache/apt" "$r/var/cache/apt/archives"
    in_root "$r" "export DEBIAN_FRONTEND=noninteractive; apt-get -q update >/dev/null &&
        apt-get -q install -y --no-install-recommends ${build_machine[*]} >/dev/null"
    close_root machine
}
echo "== a fresh build machine: ${build_machine[*]}"
timed "fresh build machine's packages" add_build_machine

# --- the README's commands ----------------------------------------------------

# Each command in its own root and clone. Before anything is installed, a
# user who is not root must be stopped with the apt-get line to run.
# (Called in a condition, where errexit does not apply: every step checks.)
run_readme_command() {
    local name=$1 r command out rc=0
    r=$(open_root "$name" "$work/machine/upper:$work/base") || return 1
    in_root "$r" "git clone -q -c advice.detachedHead=false /srv/kvxflash.bundle /srv/$name" ||
        return 1
    command=$(in_root "$r" "cd /srv/$name && .ci/readme-command.sh $name") || return 1

    echo "== $name, as a user who is not root: $command"
    out=$(in_root "$r" --user "cd /srv/$name && $command" 2>&1) || rc=$?
    printf '%s\n' "$out"
    if [ "$rc" -eq 0 ] || ! grep -q "apt-get install" <<<"$out"; then
        echo "fresh-root: $name did not stop with the packages to install (status $rc)" >&2
        return 1
    fi

    echo "== $name, as root: $command"
    timed "$name (root, clean clone)" in_root "$r" "cd /srv/$name && $command" || return 1

    if [ "$name" = demo ]; then
        # Everything is there now: no privileges needed, nothing touched.
        local status_before
        status_before=$(md5sum "$r/var/lib/dpkg/status")
        echo "== demo again, as a user who is not root, in their own clone"
        timed "demo (not root, clean clone)" in_root "$r" --user \
            "git clone -q -c advice.detachedHead=false /srv/kvxflash.bundle /tmp/demo &&
             cd /tmp/demo && $command" || return 1
        if [ "$(md5sum "$r/var/lib/dpkg/status")" != "$status_before" ]; then
            echo "fresh-root: the demo run by a user who is not root changed the packages" >&2
            return 1
        fi
    fi
    close_root "$name"
}

failed=()
for name in demo test; do
    run_readme_command "$name" || failed+=("$name")
done

# CI itself, as it runs: a fresh clone on a machine with only the registry.
if [ "${KVX_FRESH_CI:-0}" = 1 ]; then
    ci_run() {
        local r
        r=$(open_root ci "$work/base") || return 1
        git clone -q -c advice.detachedHead=false "$work/base/srv/kvxflash.bundle" "$r/srv/ci" ||
            return 1
        echo "== .ci/run on the bare root"
        in_root "$r" "cd /srv/ci && CI=true bash .ci/run </dev/null" || return 1
        close_root ci
    }
    timed ".ci/run (bare debootstrap root)" ci_run || failed+=(ci)
fi

print_timings
if [ "${#failed[@]}" -ne 0 ]; then
    echo "fresh-root: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "fresh-root: both README commands passed on a fresh Debian 12 root ($commit)"

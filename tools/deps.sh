#!/bin/sh
# Makes sure the Debian packages a build needs are installed, before CMake
# runs (it cannot configure without them). Only missing packages are
# installed, and only by root: on a machine that has them all this needs no
# privileges and changes nothing; a user who is not root is told what to
# install and how, and the build stops there.
#
#   tools/deps.sh demo|test [package...]
#
#   demo  the tool (C++ compiler, CMake, Ninja, OpenSSL's libcrypto for the
#         digests in its log records) and the simulator (JSON library)
#   test  the same, plus GoogleTest: the installed library (libgtest-dev) or,
#         without it, Debian's sources of it (googletest), built with the tests;
#         ansible-core, for the tests of the Ansible role; binutils
#         (readelf), for the test of the tool's hardening; and
#         python3-jsonschema, which checks the --json documents against
#         the shipped schema
#
# Further arguments are extra packages: CI's hardening steps name their tools.
# A package of another architecture ("libssl-dev:i386") has that architecture
# added to dpkg's first.
set -eu

usage() {
    echo "usage: $0 demo|test [package...]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
what=$1
shift
# An entry "a|b" is satisfied by either package; the first is the one installed.
case $what in
demo) needs="cmake ninja-build g++ nlohmann-json3-dev libssl-dev" ;;
test) needs="cmake ninja-build g++ nlohmann-json3-dev libssl-dev libgtest-dev|googletest ansible-core binutils python3-jsonschema" ;;
*) usage ;;
esac
needs="$needs $*"

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "$0: no dpkg-query, so packages are not checked here; the build needs" \
        "(Debian's names): $needs" >&2
    exit 0
fi

installed() {
    dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

missing=
for entry in $needs; do
    found=
    first=
    for package in $(echo "$entry" | tr '|' ' '); do
        first=${first:-$package}
        if installed "$package"; then
            found=yes
            break
        fi
    done
    [ -n "$found" ] || missing="${missing:+$missing }$first"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
    cat >&2 <<MSG
$0: these Debian packages are needed and not installed: $missing
Install them as root (for instance with sudo), then run the command again:
    apt-get install -y --no-install-recommends $missing
MSG
    exit 1
fi

echo "$0: installing $missing" >&2
export DEBIAN_FRONTEND=noninteractive
for package in $missing; do
    case $package in
    *:*)
        arch=${package##*:}
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
        ;;
    esac
done
apt-get update
# shellcheck disable=SC2086 # one word per package
apt-get install -y --no-install-recommends $missing

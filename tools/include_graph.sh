#!/usr/bin/env bash
# The rooms' include graph, from the #include "..." lines of the sources:
# one line "from -> to  (N includes)" per pair of rooms, then the rooms from
# the bottom up (tsort). A room is a folder of src/ or sim/ (src/flash,
# sim/model), or tests, bench, fuzz. Fails if the arrows run in a circle,
# that is if some room includes, directly or not, one above it.
#
#   tools/include_graph.sh [-v]     -v: also every include line behind an arrow
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
verbose=${1:-}

room_of() {
    case $1 in
    src/* | sim/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "${1%%/*}" ;;
    esac
}

# Where a quoted include names a file: beside the includer, then the
# include folders the builds use (the root, src/, the tests' support/),
# else the only file of that name in the tree (the kernel module's Kbuild
# adds folders of its own).
resolve() {
    local from_dir=$1 name=$2 dir found
    for dir in "$from_dir" . src tests tests/support; do
        if [ -f "$dir/$name" ]; then
            realpath --relative-to=. "$dir/$name"
            return
        fi
    done
    found=$(find src sim tests bench fuzz -path "*/$name" -type f)
    [ "$(echo "$found" | grep -c .)" -eq 1 ] && echo "$found"
    return 0
}

edges=$(
    find src sim tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \
        -o -name '*.def' -o -name '*.in' \) | sort |
        while read -r file; do
            from=$(room_of "$file")
            sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
                while read -r name; do
                    target=$(resolve "$(dirname "$file")" "$name")
                    [ -n "$target" ] || continue
                    to=$(room_of "$target")
                    [ "$to" = "$from" ] || echo "$from $to $file $name"
                done
        done
)

echo "$edges" | awk 'NF { n[$1 " -> " $2]++ } END { for (e in n) printf "%-32s (%d)\n", e, n[e] }' |
    sort
if [ "$verbose" = -v ]; then
    echo "$edges" | awk 'NF { printf "  %s -> %s: %s includes \"%s\"\n", $1, $2, $3, $4 }'
fi

echo "== from the bottom up"
# tsort lists a room after those it includes when read as "to from"; it
# names the rooms of a circle on standard error.
loops=$(mktemp)
trap 'rm -f "$loops"' EXIT
order=$(echo "$edges" | awk 'NF { print $2, $1 }' | sort -u | tsort 2>"$loops" || true)
echo "$order" | paste -sd' '
if [ -s "$loops" ]; then
    cat "$loops" >&2
    echo "include_graph: the rooms include each other in a circle" >&2
    exit 1
fi

#!/usr/bin/env bash
# Prints one of the README's two commands, demo or test: the indented line
# that ends in `--preset NAME`. CI and the fresh-machine check run the
# README's own text, so that what users are told to run is what is tested.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 demo|test" >&2; exit 2; }
readme="$(dirname "${BASH_SOURCE[0]}")/../README.md"
mapfile -t lines < <(grep -E "^    [^ ].* --preset $1\$" "$readme" | sed 's/^    //')
if [ "${#lines[@]}" -ne 1 ]; then
    echo "$0: README.md has ${#lines[@]} command lines ending in \"--preset $1\", not one" >&2
    exit 1
fi
printf '%s\n' "${lines[0]}"

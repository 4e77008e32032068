#!/usr/bin/env bash
# Static analysis: the layout of every source file against .clang-format,
# then clang-tidy with the checks in .clang-tidy and cppcheck, both on the
# tool (src/) and the simulator's C++ (sim/), from a build's compilation
# database; the kernel module's C is checked by its own build (W=1,
# warnings as errors). Any finding fails. The static_analysis target (static
# preset) runs it; it compiles nothing.
#
#   tools/static_analysis.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=$(nproc)

echo "== clang-format"
# The house layout (.clang-format) holds for every source file.
find "$root/src" "$root/sim" "$root/tests" "$root/bench" "$root/fuzz" \
    -name '*.cpp' -o -name '*.h' | sort | xargs clang-format-14 --dry-run --Werror

echo "== clang-tidy"
# The same rules for the tool and the simulator; the JSON library's headers
# are parsed but not reported (HeaderFilterRegex).
run-clang-tidy-14 -quiet -p "$build" -j "$jobs" "$root/(src|sim)/.*\\.cpp" \
    > "$build/clang-tidy.log" 2>&1 || {
    grep -E "(warning|error):" "$build/clang-tidy.log" || cat "$build/clang-tidy.log"
    echo "clang-tidy reported findings" >&2
    exit 1
}

echo "== cppcheck"
# From the build folder: cppcheck names the files of a compilation database
# relative to its working folder when they lie below it, and the filters
# below would then match none of them.
cd "$build"
# useStlAlgorithm: the engine's loops mirror the chip protocols step by step
# on purpose. missingIncludeSystem: cppcheck does not need the system headers.
# shadowFunction, constParameter: style only (a DIR* goes to libc calls that
# take it non-const).
cppcheck --project="$build/compile_commands.json" \
    --file-filter="$root/src/*" --file-filter="$root/sim/*" \
    --enable=warning,style,performance,portability --std=c++20 \
    --error-exitcode=1 --inline-suppr -q -j "$jobs" \
    --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
    --suppress=shadowFunction --suppress=constParameter \
    --suppress="*:/usr/*"
echo "static analysis: no findings"

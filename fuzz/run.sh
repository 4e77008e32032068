#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time from its seed corpus
# (KVX_FUZZ_SECONDS, default 60), side by side, one processor each. A crash,
# a sanitizer finding or a broken invariant fails the run and leaves the
# input that caused it under BUILD_DIR/fuzz-artifacts. The fuzz_run target
# (fuzz preset) runs it once the targets are built.
#
#   fuzz/run.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
seconds=${KVX_FUZZ_SECONDS:-60}

# Largest input: one byte past a 64 KiB image, so that the growth of the
# image buffer is exercised too.
declare -A max_len=([fuzz_driver_name]=512 [fuzz_image_flash]=70000)

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
run_target() {
    local target=$1
    local corpus="$build/fuzz-corpus/$target"
    mkdir -p "$corpus"
    "$build/fuzz/$target" "$corpus" "$root/fuzz/corpus/$target" \
        -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
        > "$build/$target.log" 2>&1
}
targets=(fuzz_driver_name fuzz_image_flash)
echo "== ${targets[*]} (${seconds}s each, side by side)"
pids=()
for target in "${targets[@]}"; do
    run_target "$target" &
    pids+=("$!")
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "-- $target"
        grep -E "^stat::number_of_executed_units|^Done" "$build/$target.log"
    else
        tail -n 60 "$build/$target.log"
        echo "$target: finding, input saved in $artifacts" >&2
        failed=1
    fi
done
exit "$failed"

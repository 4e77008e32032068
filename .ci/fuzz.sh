#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a
# bounded time from its seed corpus (KVX_FUZZ_SECONDS, default 60). A crash,
# a sanitizer finding or a broken invariant fails the step and leaves the
# input that caused it under $build/fuzz-artifacts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build-fuzz}
seconds=${KVX_FUZZ_SECONDS:-60}

# clang with its runtimes (libFuzzer, ASan, UBSan), which Debian packages
# apart from the compiler.
"$root/tools/deps.sh" demo clang libclang-rt-14-dev

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
    -DKVX_FUZZ=ON -DKVX_SANITIZE=ON -DKVX_BUILD_TESTS=OFF -DKVX_WERROR=ON
cmake --build "$build" -j "$(nproc)" --target fuzz_driver_name fuzz_image_flash

# Largest input: one byte past a 64 KiB image, so that the growth of the
# image buffer is exercised too.
declare -A max_len=([fuzz_driver_name]=512 [fuzz_image_flash]=70000)

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# One fuzzing process per target, side by side: each uses one processor.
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

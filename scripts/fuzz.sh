#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset) and runs each from its seed corpus for a bounded
# time; fails on any crash, leak, sanitizer report or broken invariant. FUZZ_SECONDS sets the time
# per target (30 by default).
set -euo pipefail
. "$(dirname "$0")/common.sh"

seconds=${FUZZ_SECONDS:-30}
targets=(fuzz_logger_table fuzz_module_texts fuzz_upload_lines fuzz_settings)

need_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
build_preset fuzz >/dev/null

# New inputs go to a working corpus in the build folder; the checked-in seeds stay as they are.
work=build/fuzz/fuzzing
failed=0
for target in "${targets[@]}"; do
    mkdir -p "$work/corpus/$target" "$work/artifacts"
    log="$work/$target.log"
    # The outer limit catches a target that hangs where libFuzzer's own clock cannot.
    if timeout --kill-after=10 $((seconds + 60)) "build/fuzz/tests/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$target-" \
        "$work/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $target: ${runs:-?} inputs in ${seconds} s, no failure"
    else
        failed=1
        echo "fuzz $target: FAILED; the last lines of $log:"
        tail -n 40 "$log"
        echo "Once fixed, add the input from $work/artifacts/ to tests/fuzz/corpus/$target/."
    fi
done
exit "$failed"

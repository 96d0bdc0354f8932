#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows programs and runs every test: the
# static checks, the bounded fuzzing, the whole native suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the release suite, and the programs of the other platforms: the
# ARM boards under qemu and 32-bit Windows under wine (scripts/platforms.sh).
#
# The suites mostly wait on serial read windows rather than compute, so the phases run side by side
# in three lanes, each starting once its programs are built: the release suite, then the 32-bit
# Windows programs (their tests are in the release build folder, where one ctest runs at a time) and
# the static checks; the sanitizer suite, then the fuzzing; the ARM boards (their builds, then their
# tests under qemu, which mostly wait too). The programs are built one after another: the Windows
# and the release ones first, then the sanitized ones while the release suite runs. A job that
# computes without a time bound (a build, the static checks) runs at the lowest priority, on what
# the waiting tests leave; the tests and the fuzz targets, bounded in time, keep the normal one, and
# each run of ctest lets as many of its computing tests run at once as there are processors (the
# resource "processors", tests/CMakeLists.txt), so that on 2 cores they do not starve each other
# into their time-outs. Each phase's output is kept in build/test-logs/ and shown whole when the
# phase ends; a summary of the six phases, each passed or failed with what failed in it, ends the
# output.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${STATIC_PACKAGES[@]}" "${WEB_PACKAGES[@]}" "${STATUS_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" \
    "${EMULATOR_PACKAGES[@]}"
# The release build's tree registers the tests of both Windows builds, so they come first. They
# build at the normal priority: nothing else runs yet.
build_preset windows
build_preset windows-x86
build_preset release

# Lowest priority for a command and what it starts: it runs on what the waiting tests leave.
idle() {
    (renice -n 19 -p "$BASHPID" >/dev/null && "$@")
}

# The asan build leaves the Windows tests to the release suite. Sanitizer reports go to files
# (see the asan test preset), so that a report from a process whose exit status a test does not
# look at still fails the run.
asan_suite() {
    local status=0
    rm -f build/asan/sanitizer.*
    ctest --preset asan -j 16 --resource-spec-file "$(processors_file)" || status=1
    if compgen -G 'build/asan/sanitizer.*' >/dev/null; then
        echo "Sanitizer reports:"
        cat build/asan/sanitizer.*
        status=1
    fi
    return "$status"
}

# Most tests wait on serial read windows, not on the CPU, so run many at once.
release_suite() {
    ctest --preset release -j 16 --resource-spec-file "$(processors_file)"
}

arm_boards() {
    idle build_preset linux-arm64 && idle build_preset linux-armhf &&
        scripts/platforms.sh linux-arm64 linux-armhf
}

# The fuzz targets' build goes first, at the lowest priority; scripts/fuzz.sh then finds it done.
fuzzing() {
    idle build_preset fuzz && scripts/fuzz.sh
}

# What failed, from a phase's output: a build, the static checkers, the fuzz targets, the
# platforms, the tests, and sanitizer reports.
failures_in() {
    sed -n -e 's/^ninja: build stopped.*/build/p' \
        -e 's/^\(clang-tidy\|cppcheck\): FAILED.*/\1/p' \
        -e 's/^fuzz \([^ ]*\): FAILED.*/\1/p' \
        -e 's/^\(linux-arm64\|linux-armhf\|windows-x86\): FAILED$/\1/p' \
        -e 's/^Sanitizer reports:$/sanitizer reports/p' \
        -e '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) ([^)]*)$/\1/p' "$1" |
        paste -sd ' ' -
}

minutes() {
    echo "$(($1 / 60)) m $(($1 % 60)) s"
}

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
outcomes=$(mktemp -d)
trap 'rm -rf "$outcomes"' EXIT

# Runs one phase with its output in its log, then shows the log whole (phases of the other lanes
# wait their turn at the console) and notes the phase's outcome and time for the summary.
phase() {
    local name=$1 log="$logs/${1// /-}.log" started=$SECONDS outcome
    shift
    if "$@" </dev/null >"$log" 2>&1; then
        outcome=passed
    else
        outcome="FAILED: $(failures_in "$log")"
    fi
    outcome="$name: $outcome ($(minutes $((SECONDS - started))))"
    echo "$outcome" >"$outcomes/$name"
    {
        flock 9
        echo "== $name"
        cat "$log"
        echo "== $outcome"
    } 9>"$outcomes/console.lock"
}

release_lane() {
    phase "release suite" release_suite
    phase "32-bit Windows" scripts/platforms.sh windows-x86
    phase "static checks" idle scripts/static-checks.sh
}

asan_lane() {
    phase "asan suite" asan_suite
    phase "fuzzing" fuzzing
}

phases=("static checks" "fuzzing" "asan suite" "release suite" "ARM boards" "32-bit Windows")
echo "== The ${#phases[@]} phases run side by side on $(nproc) processors;" \
    "each one's output follows when it ends."
release_lane &
# Built while the release suite runs; the other lanes' builds wait for it, the longest.
if idle build_preset asan; then
    asan_lane &
else
    echo "asan suite: FAILED: build" >"$outcomes/asan suite"
fi
phase "ARM boards" arm_boards &
wait

echo
echo "== Summary after $(minutes "$SECONDS") (each phase's output in $logs/)"
failed=0
for name in "${phases[@]}"; do
    cat "$outcomes/$name" 2>/dev/null || echo "$name: FAILED: it did not end"
    grep -qx "$name: passed (.*)" "$outcomes/$name" 2>/dev/null || failed=1
done
exit "$failed"

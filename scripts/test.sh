#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows programs and runs every test: the
# static checks, the bounded fuzzing, the whole native suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the release suite, and last the programs of the other platforms
# (ARM boards under qemu, 32-bit Windows under wine; scripts/platforms.sh). A summary of the
# five phases, each passed or failed with what failed in it, ends the output; each phase's
# output is also kept in build/test-logs/.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${STATIC_PACKAGES[@]}" "${WEB_PACKAGES[@]}" "${STATUS_PACKAGES[@]}"
build_preset windows
build_preset release
build_preset asan

# The asan build leaves the Windows tests to the release suite. Sanitizer reports go to files
# (see the asan test preset), so that a report from a process whose exit status a test does not
# look at still fails the run.
asan_suite() {
    local status=0
    rm -f build/asan/sanitizer.*
    ctest --preset asan -j 16 || status=1
    if compgen -G 'build/asan/sanitizer.*' >/dev/null; then
        echo "Sanitizer reports:"
        cat build/asan/sanitizer.*
        status=1
    fi
    return "$status"
}

# Most tests wait on serial read windows, not on the CPU, so run many at once.
release_suite() {
    ctest --preset release -j 16
}

# What failed, from a phase's output: the static checkers, the fuzz targets, the tests, and
# sanitizer reports.
failures_in() {
    sed -n -e 's/^\(clang-tidy\|cppcheck\): FAILED.*/\1/p' \
        -e 's/^fuzz \([^ ]*\): FAILED.*/\1/p' \
        -e 's/^\(linux-arm64\|linux-armhf\|windows-x86\): FAILED$/\1/p' \
        -e 's/^Sanitizer reports:$/sanitizer reports/p' \
        -e '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) ([^)]*)$/\1/p' "$1" |
        paste -sd ' ' -
}

logs=build/test-logs
mkdir -p "$logs"
summary=()
failed=0
# Runs one phase, its output shown and kept, and notes its outcome for the summary.
phase() {
    local name=$1 log="$logs/${1// /-}.log"
    shift
    if "$@" 2>&1 | tee "$log"; then
        summary+=("$name: passed")
    else
        summary+=("$name: FAILED: $(failures_in "$log")")
        failed=1
    fi
}

phase "static checks" scripts/static-checks.sh
phase "fuzzing" scripts/fuzz.sh
phase "asan suite" asan_suite
phase "release suite" release_suite
phase "other platforms" scripts/platforms.sh

echo
echo "== Summary (each phase's output in $logs/)"
printf '%s\n' "${summary[@]}"
exit "$failed"

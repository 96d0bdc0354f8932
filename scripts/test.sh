#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows programs and runs every test: the
# static checks, the bounded fuzzing, the whole native suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last the release suite, whose summary ends the output.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${STATIC_PACKAGES[@]}" "${WEB_PACKAGES[@]}"
build_preset windows
build_preset release
build_preset asan

failed=0
scripts/static-checks.sh || failed=1
scripts/fuzz.sh || failed=1

# The asan build leaves the Windows tests to the release suite. Sanitizer reports go to files
# (see the asan test preset), so that a report from a process whose exit status a test does not
# look at still fails the run.
rm -f build/asan/sanitizer.*
ctest --preset asan -j 16 || failed=1
if compgen -G 'build/asan/sanitizer.*' >/dev/null; then
    echo "Sanitizer reports:"
    cat build/asan/sanitizer.*
    failed=1
fi

# Most tests wait on serial read windows, not on the CPU, so run many at once.
ctest --preset release -j 16 || failed=1
exit "$failed"

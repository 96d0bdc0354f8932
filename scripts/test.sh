#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows programs and runs every test.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
build_preset windows
build_preset release

# Most tests wait on serial read windows, not on the CPU, so run many at once.
ctest --preset release -j 16

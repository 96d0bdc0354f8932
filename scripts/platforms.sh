#!/usr/bin/env bash
# Builds the programs for the other station computers and runs their tests: those of the ARM
# boards (linux-arm64, linux-armhf) under qemu, that is the unit tests, the converter end to end
# and against the native build's tables, and a representative set of the uploader's scenarios;
# and those of the 32-bit Windows programs (windows-x86) under 32-bit wine, with the check of
# their imports against Windows 7. Arguments name some of these platforms (all by default). Each
# platform that fails is named ("linux-armhf: FAILED").
set -euo pipefail
. "$(dirname "$0")/common.sh"

PLATFORMS=("$@")
[ $# -gt 0 ] || PLATFORMS=(linux-arm64 linux-armhf windows-x86)

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" \
    "${EMULATOR_PACKAGES[@]}"
build_preset release  # the native tables and the tests of the 32-bit Windows programs
for preset in "${PLATFORMS[@]}"; do
    build_preset "$preset"
done
in_build_folder release cmake --preset release >/dev/null  # now finds the 32-bit Windows programs

# The tests of the 32-bit Windows programs are in the release build folder.
folder_of() {
    if [ "$1" = windows-x86 ]; then echo release; else echo "$1"; fi
}

status=0
for preset in "${PLATFORMS[@]}"; do
    echo "== $preset"
    in_build_folder "$(folder_of "$preset")" \
        ctest --preset "$preset" -j 8 --resource-spec-file "$(processors_file)" ||
        { echo "$preset: FAILED"; status=1; }
done
exit "$status"

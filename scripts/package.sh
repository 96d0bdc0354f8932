#!/usr/bin/env bash
# Builds the native and the Windows programs and makes the release archives in dist/:
# station-<version>-windows-x86_64.zip and station-<version>-linux-x86_64.tar.gz.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
build_preset windows >/dev/null
build_preset release >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
mkdir -p dist
documents=(examples/uploader.ini docs/OPERATORS.md=README.txt)

package() { # platform, archive suffix, programs...
    local name="station-$version-$1"
    python3 packaging/archive.py "dist/$name.$2" "$name" "${@:3}" "${documents[@]}"
}
# The scheduling files: what runs the uploader and then deletes or keeps tosend.txt by its exit code.
windows_schedule=(packaging/windows/upload.bat)
linux_schedule=(packaging/linux/upload.sh packaging/linux/station-upload.service
                packaging/linux/station-upload.timer)
package windows-x86_64 zip build/windows/converter/converter.exe build/windows/uploader/uploader.exe \
    "${windows_schedule[@]}"
package linux-x86_64 tar.gz build/release/converter/converter build/release/uploader/uploader \
    "${linux_schedule[@]}"

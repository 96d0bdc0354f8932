#!/usr/bin/env bash
# Builds the programs for every platform and makes the release archives in dist/:
# station-<version>-<platform>.zip for windows-x86_64 and windows-x86, and .tar.gz for
# linux-x86_64, linux-arm64 and linux-armhf.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${CROSS_PACKAGES[@]}"
for preset in windows windows-x86 release linux-arm64 linux-armhf; do
    build_preset "$preset" >/dev/null
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
mkdir -p dist
documents=(examples/uploader.ini docs/OPERATORS.md=README.txt)
# The scheduling files: what runs the uploader and then deletes or keeps tosend.txt by its exit code.
windows_schedule=(packaging/windows/upload.bat)
linux_schedule=(packaging/linux/upload.sh packaging/linux/station-upload.service
                packaging/linux/station-upload.timer)

package() { # platform, build folder
    local name="station-$version-$1" suffix="" archive=tar.gz schedule=("${linux_schedule[@]}")
    if [[ $1 == windows-* ]]; then
        suffix=.exe archive=zip schedule=("${windows_schedule[@]}")
    fi
    python3 packaging/archive.py "dist/$name.$archive" "$name" "build/$2/converter/converter$suffix" \
        "build/$2/uploader/uploader$suffix" "${schedule[@]}" "${documents[@]}"
}
package windows-x86_64 windows
package windows-x86 windows-x86
package linux-x86_64 release
package linux-arm64 linux-arm64
package linux-armhf linux-armhf

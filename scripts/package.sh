#!/usr/bin/env bash
# Builds the programs and makes the release archives in dist/:
# station-<version>-<platform>.zip for windows-x86_64 and windows-x86, and .tar.gz for
# linux-x86_64, linux-arm64 and linux-armhf. Arguments name some of these platforms (all by
# default), such as `scripts/package.sh linux-x86_64`: only their presets are built.
# PACKAGE_BUILD=FOLDER packs the programs of that build folder as they are, for the one platform
# named, and PACKAGE_DIST=FOLDER writes the archives there instead of dist/: the walkthrough's
# test packs the build under test so.
set -euo pipefail
. "$(dirname "$0")/common.sh"

# Platform, its build preset and the Debian packages that build it.
declare -A PRESET=([windows-x86_64]=windows [windows-x86]=windows-x86 [linux-x86_64]=release
                   [linux-arm64]=linux-arm64 [linux-armhf]=linux-armhf)
declare -A PACKAGES=([windows-x86_64]=WINDOWS_PACKAGES [windows-x86]=WINDOWS_PACKAGES
                     [linux-x86_64]=BUILD_PACKAGES [linux-arm64]=CROSS_PACKAGES
                     [linux-armhf]=CROSS_PACKAGES)
ALL=(windows-x86_64 windows-x86 linux-x86_64 linux-arm64 linux-armhf)
PLATFORMS=("$@")
[ $# -gt 0 ] || PLATFORMS=("${ALL[@]}")

needed=("${BUILD_PACKAGES[@]}")  # the native build gives the version
for platform in "${PLATFORMS[@]}"; do
    if [ -z "${PRESET[$platform]:-}" ]; then
        echo "package.sh: unknown platform '$platform'; the platforms: ${ALL[*]}" >&2
        exit 64
    fi
    declare -n list="${PACKAGES[$platform]}"
    needed+=("${list[@]}")
done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
need_packages "${needed[@]}"
if [ -n "${PACKAGE_BUILD:-}" ]; then
    if [ ${#PLATFORMS[@]} -ne 1 ]; then
        echo "package.sh: PACKAGE_BUILD packs one platform" >&2
        exit 64
    fi
    version_from=$PACKAGE_BUILD
else
    build_preset release >/dev/null
    for platform in "${PLATFORMS[@]}"; do
        [ "${PRESET[$platform]}" = release ] || build_preset "${PRESET[$platform]}" >/dev/null
    done
    version_from=build/release
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$version_from/CMakeCache.txt")
dist=${PACKAGE_DIST:-dist}
mkdir -p "$dist"
documents=(examples/uploader.ini docs/OPERATORS.md=README.txt)
# The scheduling files: what runs the uploader and then deletes or keeps tosend.txt by its exit code.
windows_schedule=(packaging/windows/upload.bat)
linux_schedule=(packaging/linux/upload.sh packaging/linux/station-upload.service
                packaging/linux/station-upload.timer)

package() { # platform
    local name="station-$version-$1" suffix="" archive=tar.gz schedule=("${linux_schedule[@]}")
    local build="${PACKAGE_BUILD:-build/${PRESET[$1]}}"
    if [[ $1 == windows-* ]]; then
        suffix=.exe archive=zip schedule=("${windows_schedule[@]}")
    fi
    python3 packaging/archive.py "$dist/$name.$archive" "$name" "$build/converter/converter$suffix" \
        "$build/uploader/uploader$suffix" "${schedule[@]}" "${documents[@]}"
}
for platform in "${PLATFORMS[@]}"; do
    package "$platform"
done

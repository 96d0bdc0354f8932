#!/usr/bin/env bash
# Static checks of the programs' sources: clang-tidy (checks in .clang-tidy) with the compile
# commands of the native and of the Windows build, and cppcheck over both platform branches.
# Fails on any finding. Arguments: the native and the Windows build folder (build/release and
# build/windows by default; configured from their presets when they have no compile commands).
set -euo pipefail
. "$(dirname "$0")/common.sh"

native=${1:-build/release}
windows=${2:-build/windows}
need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${STATIC_PACKAGES[@]}"
[ -f "$native/compile_commands.json" ] || cmake --preset release >/dev/null
[ -f "$windows/compile_commands.json" ] || cmake --preset windows >/dev/null

# The programs' own sources in one build's compile commands.
sources_of() {
    python3 -c 'import json, os, sys
for entry in json.load(open(sys.argv[1])):
    name = os.path.relpath(os.path.join(entry["directory"], entry["file"]))
    if name.split(os.sep)[0] in ("converter", "uploader"):
        print(name)' "$1/compile_commands.json" | sort -u
}

# clang reads mingw-w64's C++ and Windows headers, but keeps its own compiler headers.
mingw_include_args() {
    echo | x86_64-w64-mingw32-g++ -E -x c++ - -v 2>&1 |
        sed -n '/#include <...> search starts here/,/End of search list/s/^ //p' |
        awk '/mingw32\/include$/ || !/\/include(-fixed)?$/ { print "--extra-arg=-isystem" $0 }'
}

tidy() {
    local build=$1
    shift
    sources_of "$build" | xargs -P "$(nproc)" -I{} clang-tidy --quiet -p "$build" "$@" {} \
        2> >(grep -v -e 'warnings\? generated\.$' -e '^Suppressed' -e 'Use -header-filter' >&2)
}

failed=0
mapfile -t windows_args < <(mingw_include_args)
if tidy "$native" && tidy "$windows" --extra-arg=--target=x86_64-w64-mingw32 "${windows_args[@]}"
then
    echo "clang-tidy: $(sources_of "$native" | wc -l) native and" \
        "$(sources_of "$windows" | wc -l) Windows sources, no finding"
else
    echo "clang-tidy: FAILED"
    failed=1
fi

# cppcheck follows every #ifdef branch itself, _WIN32 included.
mapfile -t sources < <(git ls-files 'converter/*.cpp' 'uploader/*.cpp')
if cppcheck --std=c++17 --enable=warning,performance,portability --error-exitcode=1 \
    --inline-suppr --quiet -I converter -I uploader "${sources[@]}"; then
    echo "cppcheck: ${#sources[@]} sources, no finding"
else
    echo "cppcheck: FAILED"
    failed=1
fi
exit "$failed"

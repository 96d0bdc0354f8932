#!/usr/bin/env bash
# Builds a release and runs the programs on the examples in a scratch folder.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_preset release >/dev/null
bin="$PWD/build/release"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== converter, in a copy of examples/logger, year 2006"
cp -r examples/logger "$work/logger"
(cd "$work/logger" && echo 2006 | "$bin/converter/converter")
for table in "$work"/logger/*.txt; do
    echo "-- head of $(basename "$table")"
    head -n 5 "$table"
done

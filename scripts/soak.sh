#!/usr/bin/env bash
# Soak: one uploader run of 100 lines through the module simulator with 10 % random transient
# network faults (tests/safety/soak.py); reports where every line ended up. Not part of
# scripts/test.sh: it takes about twenty minutes. Arguments go to soak.py (--lines, --seed ...).
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_preset release >/dev/null
python3 tests/safety/soak.py build/release/uploader/uploader "$@"

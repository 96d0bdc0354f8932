#!/usr/bin/env bash
# Soak: one uploader run of 100 lines through the module simulator with 10 % random transient
# network faults (tests/safety/soak.py); reports where every line ended up. Not part of
# scripts/test.sh: it takes about twenty minutes. Arguments go to soak.py (--lines, --seed ...).
# "soak.sh queue" soaks the outbox's hand-over instead (tests/safety/queue_soak.py: a writer at
# every take-over, a second run at random moments; about 8 s a run), its arguments --runs, --seed.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_preset release >/dev/null
if [ "${1:-}" = queue ]; then
    shift
    exec python3 tests/safety/queue_soak.py build/release/uploader/uploader "$@"
fi
python3 tests/safety/soak.py build/release/uploader/uploader "$@"

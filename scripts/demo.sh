#!/usr/bin/env bash
# Builds a release and runs the programs on the examples in a scratch folder, which KEEP=1
# keeps for a look afterwards.
set -euo pipefail
. "$(dirname "$0")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_preset release >/dev/null
bin="$PWD/build/release"
work=$(mktemp -d)
pids=()
cleanup() {
    [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
    [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" 2>/dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then
        echo "== the work folder is kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# Waits up to 10 s for a file that a background tool writes once it is ready.
wait_for_file() {
    local i
    for i in $(seq 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    echo "not ready: $1" >&2
    return 1
}

year=2006
echo "== converter, in a copy of examples/logger, year $year"
cp -r examples/logger "$work/logger"
# The answer shows after the prompt, as if typed.
(cd "$work/logger" && echo "$year" | "$bin/converter/converter" 2>&1) | sed "1s/^Year: /&$year\n/"
for table in "$work"/logger/*.txt; do
    echo "-- head of $(basename "$table")"
    head -n 5 "$table"
done

echo "== uploader, examples/tosend.txt through the module simulator to the reference server"
echo "   with read_mode = fast: a read ends 120 ms after the module's final answer, so the three"
echo "   lines go through in a few seconds on a network that answers in 0.5 s (with the default,"
echo "   read_mode = windows, every read runs its whole window and this takes about 50 s)"
peers="$work/peers"
mkdir "$peers" "$work/upload"
echo "1 = changeme" >"$peers/stations.txt"  # the password of examples/uploader.ini
python3 server/upload_server.py --port 0 --port-file "$peers/server.port" --db "$peers/uploads.db" \
    --stations "$peers/stations.txt" --lifetime 300 >"$peers/server.out" 2>"$peers/server.log" &
pids+=($!)
wait_for_file "$peers/server.port"
tools/modem-sim --link "$peers/modem" --port-map "80=$(cat "$peers/server.port")" --pin 1234 \
    --latency 0.5 --baud 9600 \
    --ready-file "$peers/sim.ready" --lifetime 300 >"$peers/sim.out" 2>&1 &
pids+=($!)
wait_for_file "$peers/sim.ready"
sed -e "s|^port = .*|port = $peers/modem|" -e "s|^read_mode = .*|read_mode = fast|" \
    examples/uploader.ini >"$work/upload/uploader.ini"
cp examples/tosend.txt "$work/upload/"
status=0
started=$(date +%s%N)
(cd "$work/upload" && timeout 240 "$bin/uploader/uploader" </dev/null >console.txt) || status=$?
tenths=$((($(date +%s%N) - started) / 100000000))
echo "-- uploader exit code $status after $((tenths / 10)).$((tenths % 10)) s; lines delivered:" \
    "$(grep -ac "A szerver valaszolt!" "$work/upload/console.txt" || true)"
echo "-- the last lines of the uploader's console"
tail -n 12 "$work/upload/console.txt"
echo
if [ -s "$work/upload/gprs.log" ]; then
    echo "-- gprs.log"
    cat "$work/upload/gprs.log"
else
    echo "-- gprs.log: no entries"
fi
echo "-- rows in the server's database"
python3 server/upload_server.py --dump --db "$peers/uploads.db"

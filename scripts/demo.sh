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
echo "-- station 1 added to the server's stations file (the file keeps only a hash):"
echo "   server/stations.py --stations stations.txt add 1"
password=$(python3 server/stations.py --stations "$peers/stations.txt" add 1)
operator=$(python3 server/stations.py --operators "$peers/operators.txt" operator add ops)
python3 server/upload_server.py --port 0 --port-file "$peers/server.port" --db "$peers/uploads.db" \
    --stations "$peers/stations.txt" --operators "$peers/operators.txt" --lifetime 300 \
    --status-port 0 --status-port-file "$peers/status.port" \
    >"$peers/server.out" 2>"$peers/server.log" &
server=$!
pids+=("$server")
wait_for_file "$peers/server.port"
wait_for_file "$peers/status.port"
port=$(cat "$peers/server.port")
status_port=$(cat "$peers/status.port")
tools/modem-sim --link "$peers/modem" --port-map "80=$port" --pin 1234 \
    --latency 0.5 --baud 9600 \
    --ready-file "$peers/sim.ready" --lifetime 300 >"$peers/sim.out" 2>&1 &
pids+=($!)
wait_for_file "$peers/sim.ready"
sed -e "s|^port = .*|port = $peers/modem|" -e "s|^read_mode = .*|read_mode = fast|" \
    -e "s|^password = .*|password = $password|" examples/uploader.ini >"$work/upload/uploader.ini"
cp examples/tosend.txt "$work/upload/"
echo "-- the server's log as the lines arrive (one line per request):"
# tail ends with the server, sed with tail
tail -n +1 -f --pid="$server" "$peers/server.log" | sed -u 's/^/   server: /' &
status=0
started=$(date +%s%N)
(cd "$work/upload" && timeout 240 "$bin/uploader/uploader" </dev/null >console.txt) || status=$?
tenths=$((($(date +%s%N) - started) / 100000000))
sleep 0.3  # the last log line through tail
echo "-- uploader exit code $status after $((tenths / 10)).$((tenths % 10)) s; lines delivered:" \
    "$(grep -ac "A szerver valaszolt!" "$work/upload/console.txt" || true)"
echo "-- the last lines of the uploader's console (a line break added where a message ran into"
echo "   the next one's '!')"
tail -n 12 "$work/upload/console.txt" | sed 's/!\([A-Z]\)/!\n\1/g'
echo
if [ -s "$work/upload/gprs.log" ]; then
    echo "-- gprs.log"
    cat "$work/upload/gprs.log"
else
    echo "-- gprs.log: no entries"
fi
echo "-- rows in the server's database"
python3 server/upload_server.py --dump --db "$peers/uploads.db"
echo "-- server/stations.py --stations stations.txt --db uploads.db status"
python3 server/stations.py --stations "$peers/stations.txt" --db "$peers/uploads.db" status || true
echo "-- the status page, while the server runs, on a port of its own:"
echo "   http://127.0.0.1:$status_port/status, operator ops"
echo "   (server/stations.py --operators operators.txt operator add ops printed the password);"
echo "   here, fetched once:"
python3 - "$status_port" "$operator" <<'PAGE'
import base64, re, sys, urllib.request
port, password = sys.argv[1:]
login = base64.b64encode(f"ops:{password}".encode()).decode()
request = urllib.request.Request(f"http://127.0.0.1:{port}/status",
                                 headers={"Authorization": f"Basic {login}"})
with urllib.request.urlopen(request, timeout=30) as reply:
    page = reply.read().decode()
readings = re.search(r'data-label="Readings in 24 h">(\d+)<', page)
print(f"   {reply.status}, station 1 with {readings[1] if readings else '?'} readings in 24 h")
PAGE
echo "   docs/WALKTHROUGH.md sets the whole system up, step by step"

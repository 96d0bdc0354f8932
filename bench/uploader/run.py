#!/usr/bin/env python3
"""How close the uploader keeps to the pace its read windows set, and what CPU it spends.

    bench/uploader/run.py [UPLOADER]     (default: build/release/uploader/uploader)

Runs the happy path with 10 lines against the module simulator (echo on, 3.5 s network
latency) and the reference server, then prints:

- the wall time per line against its floor. The floor is the time a uploader that adds nothing
  would need for the same dialogue: per line 100 ms, the read of the send command's answer,
  the read of the send status, 100 ms, and the two reads of the server's reply. A read is 50
  one-byte attempts, each ending at once when a byte is there, when one arrives, or after
  60 ms; so a read of n bytes that arrive early lasts (50 - n) x 60 ms, and a read that fills
  up ends when its 50th byte arrives. The floor replays exactly this against the bytes and
  arrival times of the simulator's transcript, starting each step at the moment the uploader's
  write really arrived, so that lateness is never carried from one step into the next.
- the CPU time (user + system, from wait4) of the whole run as a share of its wall time.

Goals: per line within 5 % of the floor, CPU under 2 % of the wall time.

    bench/uploader/run.py --mode fast [UPLOADER]

Runs the same 10 lines with read_mode = windows and with read_mode = fast, each at 0.5 s, 3.5 s
and 8 s of network latency (at 8 s the uploader waits for the reply beyond its first window),
with the simulator pacing its answers at 9600 baud (1.04 ms a byte), the six runs side by
side. Prints, for each mode and latency, the time per line (from
the first line's send command to the closing command, over the lines) and the CPU share of
the run, and the ratio between the modes.

Goals in fast mode: at most 2.0 s per line at 0.5 s of latency and 5 s at 3.5 s; at least 4x
faster than windows mode at 0.5 s; CPU under 2 % of the wall time.

Beside them, in each mode, the same lines at 3.5 s against a server that closes the connection
after each reply (--close-after 1), so that every line after the first needs a new connection.
Prints its time per line, its send and connection commands, and how much more each line after
the first takes than on the kept connection. Goal: no more than one connection set-up above it, that is the module's
connect time (1.7 s) plus one read window (3 s).

    bench/uploader/run.py --mode trace [UPLOADER]

Runs the same 10 lines at 3.5 s of latency in each read mode with and without `trace_file`,
the four runs side by side at 9600 baud, and prints the time per line of each, the ratio of
traced to untraced, the CPU share and the trace's size per line. Goal: the traced runs within
1 % of the untraced ones.
"""

import argparse
import math
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "integration"))
import uploader_scenarios as sc  # noqa: E402
from uploader_scenarios import station  # noqa: E402

LINES = [(10 + k, k, 400 + k) for k in range(10)]
TRACE_FILE = "trace.jsonl"
ATTEMPTS, ATTEMPT_SECONDS = 50, 0.060


def ideal_read(start, arrivals, taken):
    """End time and bytes taken so far after one read from start; arrivals are byte times."""
    now = start
    for _ in range(ATTEMPTS):
        due = arrivals[taken] if taken < len(arrivals) else math.inf
        if due <= now + ATTEMPT_SECONDS:
            now, taken = max(now, due), taken + 1
        else:
            now += ATTEMPT_SECONDS
    return now, taken


def write_times(records, dialogue):
    """When the first byte of each write of the dialogue reached the simulator."""
    starts, offset = [], 0
    for item in dialogue:
        starts.append(offset)
        offset += len(sc.written_by([item]))
    times, seen, index = [], 0, 0
    for record in records:
        if record["dir"] != "in":
            continue
        seen += len(record["data"])  # one character per byte
        while index < len(starts) and starts[index] < seen:
            times.append(record["t"])
            index += 1
    return times


def byte_arrivals(records):
    return [record["t"] for record in records if record["dir"] == "out"
            for _ in record["data"]]


def floors(dialogue, writes, arrivals):
    """Per write: (actual seconds to the next write, floor seconds, the reads' (s, bytes))."""
    taken, segments = 0, []
    for index, item in enumerate(dialogue[:-1]):
        now, reads = writes[index], []
        for step in sc.steps_after(item) + sc.steps_before(dialogue[index + 1]):
            if step == "R":
                start, before = now, taken
                now, taken = ideal_read(now, arrivals, taken)
                reads.append((now - start, taken - before))
            else:
                now += step / 1000
        segments.append((writes[index + 1] - writes[index], now - writes[index], reads))
    return segments


def upload_dialogue():
    dialogue = sc.START_UP + sc.PIN_ENTRY + sc.CONNECT
    for line in LINES:
        dialogue += sc.offer(sc.request(*line))
    return dialogue + [sc.CLOSE]


def run_lines(uploader, sim_args=(), ini=None, server_args=()):
    """Uploads LINES once; the run, the simulator's transcript, the dialogue as planned and the
    trace file's size. The commands must be the planned ones, except against a server that
    closes connections."""
    dialogue = upload_dialogue()
    tosend = "".join(f"{h} {b} {d}\n" for h, b, d in LINES).encode()
    with tempfile.TemporaryDirectory(prefix="bench-uploader-") as folder, \
            station.Station(folder, sim_args, server_args, pin=sc.PIN, password=sc.PASSWORD,
                            ini=ini) as bench:
        (Path(folder) / "tosend.txt").write_bytes(tosend)
        run = sc.run_program([uploader], folder, timeout=400)
        records = bench.records()
        rows = bench.rows()
        trace = Path(folder) / TRACE_FILE
        trace_size = trace.stat().st_size if trace.exists() else 0
    planned = server_args or sc.commands_of(dialogue) == station.commands(records)
    if run.returncode != 0 or not planned:
        sys.exit(f"the run did not go as planned: exit {run.returncode}\n{run.console[-2000:]!r}")
    if len(rows) != len(LINES) or station.tcp_sent(records).count(b"POST ") != len(LINES):
        sys.exit(f"{len(rows)} of {len(LINES)} lines stored")
    return run, records, dialogue, trace_size


def against_floor(uploader):
    print(f"Running {uploader} on {len(LINES)} lines (about 100 s) ...", flush=True)
    run, records, dialogue, _ = run_lines(uploader)
    segments = floors(dialogue, write_times(records, dialogue), byte_arrivals(records))
    first_line = len(sc.START_UP + sc.PIN_ENTRY + sc.CONNECT)
    per_line = [(segments[i][0] + segments[i + 1][0], segments[i][1] + segments[i + 1][1])
                for i in range(first_line, first_line + 2 * len(LINES), 2)]
    actual = sum(a for a, _ in per_line) / len(per_line)
    floor = sum(f for _, f in per_line) / len(per_line)
    worst = max(a / f for a, f in per_line) - 1
    dialogue_actual = sum(s[0] for s in segments)
    dialogue_floor = sum(s[1] for s in segments)

    print("\nOne line's steps on the floor (s, bytes read):")
    steps = segments[first_line][2] + segments[first_line + 1][2]
    names = ["send command's answer", "send status", "reply, first text", "reply, second text"]
    for name, (seconds, count) in zip(names, steps):
        print(f"  {name:24} {seconds:6.3f} s  {count:2d} bytes")
    print("  plus two waits of 100 ms")
    print(f"\nPer line:   {actual:7.3f} s   floor {floor:7.3f} s   "
          f"over by {100 * (actual / floor - 1):+.2f} % (worst line {100 * worst:+.2f} %; "
          f"goal under 5 %)")
    print(f"Dialogue:   {dialogue_actual:7.3f} s   floor {dialogue_floor:7.3f} s   "
          f"over by {100 * (dialogue_actual / dialogue_floor - 1):+.2f} %  (first to last write)")
    print(f"Whole run:  {run.seconds:7.3f} s wall, {run.cpu_seconds:.3f} s CPU "
          f"= {100 * run.cpu_seconds / run.seconds:.2f} % of the wall time (goal under 2 %)")


MODES = ("windows", "fast")
LATENCIES = (0.5, 3.5, 8)
BAUD = 9600
CLOSING = "closing"  # the latency column of the runs against a server that closes
CLOSING_LATENCY = 3.5
SET_UP = 1.7 + sc.READ_WINDOW  # the simulator's connect time and one read window


def commands_at(records, prefix):
    return [r["t"] for r in records if r["dir"] == "cmd" and r["data"].startswith(prefix)]


def line_seconds(uploader, mode, latency, settings=None):
    """Seconds per line of one run (from the first line's send command to the closing
    command), its CPU share in per cent, its send and connection commands, and the size of
    its trace file."""
    closing = latency == CLOSING
    sim = ["--latency", str(CLOSING_LATENCY if closing else latency), "--baud", str(BAUD)]
    run, records, _, trace_size = run_lines(uploader, sim, {"read_mode": mode, **(settings or {})},
                                ["--close-after", "1"] if closing else [])
    sends = commands_at(records, "AT+CIPSEND=")
    per_line = (commands_at(records, sc.CLOSE)[-1] - sends[0]) / len(LINES)
    return (per_line, 100 * run.cpu_seconds / run.seconds, len(sends),
            len(commands_at(records, "AT+CIPSTART=")), trace_size)


def print_closing(results):
    print(f"\nPer line at {CLOSING_LATENCY} s against a server that closes after each reply")
    for mode in MODES:
        kept, closing = results[mode, CLOSING_LATENCY][0], results[mode, CLOSING]
        # Every line after the first pays for its connection.
        extra = (closing[0] - kept) * len(LINES) / (len(LINES) - 1)
        print(f"  {mode:8}{closing[0]:8.3f} s, {closing[2]} send and {closing[3]} connection "
              f"commands for {len(LINES)} lines; each line after the first {extra:+.3f} s over "
              f"the kept connection (goal at most {SET_UP:.1f} s)")


def against_windows(uploader):
    runs = [(mode, latency) for mode in MODES for latency in LATENCIES + (CLOSING,)]
    print(f"Running {uploader} on {len(LINES)} lines in {len(runs)} runs side by side, "
          f"the simulator at {BAUD} baud (about 150 s) ...", flush=True)
    with ThreadPoolExecutor(len(runs)) as pool:
        results = dict(zip(runs, pool.map(lambda run: line_seconds(uploader, *run), runs)))

    header = "".join(f"{f'at {latency} s':>16}" for latency in LATENCIES)
    print(f"\nPer line{header}")
    for mode in MODES:
        print(f"  {mode:14}" + "".join(f"{results[mode, latency][0]:14.3f} s"
                                       for latency in LATENCIES))
    print("  windows / fast" + "".join(
        f"{results['windows', latency][0] / results['fast', latency][0]:14.2f} x"
        for latency in LATENCIES))
    print_closing(results)
    print("\nCPU share of the wall time" + "".join(
        f"\n  {mode:8} at {latency}{'' if latency == CLOSING else ' s'}: "
        f"{results[mode, latency][1]:5.2f} %" for mode, latency in runs))
    print("\nGoals: fast at most 2.0 s per line at 0.5 s and 5 s at 3.5 s; at least 4 x faster "
          "than windows at 0.5 s; CPU under 2 %.")


def trace_cost(uploader):
    runs = [(mode, traced) for mode in MODES for traced in (False, True)]
    print(f"Running {uploader} on {len(LINES)} lines in {len(runs)} runs side by side, with and "
          f"without trace_file, the simulator at {BAUD} baud (about 100 s) ...", flush=True)

    def one(run):
        mode, traced = run
        return line_seconds(uploader, mode, 3.5, {"trace_file": TRACE_FILE} if traced else None)

    with ThreadPoolExecutor(len(runs)) as pool:
        results = dict(zip(runs, pool.map(one, runs)))
    print("\nPer line at 3.5 s     untraced        traced    traced / untraced   trace per line")
    for mode in MODES:
        (plain, plain_cpu, *_), (traced, traced_cpu, *_, size) = results[mode, False], \
            results[mode, True]
        print(f"  {mode:14}{plain:10.3f} s  {traced:10.3f} s  {100 * (traced / plain - 1):+12.2f} %"
              f"  {size / len(LINES) / 1024:12.1f} KiB")
        print(f"  {'':14}CPU {plain_cpu:5.2f} %   CPU {traced_cpu:5.2f} %")
    print("\nGoal: the traced runs within 1 % of the untraced ones.")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=("windows", "fast", "trace"), default="windows",
                        help="windows: the default read mode against its floor; fast: both "
                             "read modes side by side; trace: both with and without trace_file")
    parser.add_argument("uploader", nargs="?", type=Path,
                        default=REPO / "build" / "release" / "uploader" / "uploader")
    options = parser.parse_args(argv)
    # The runs start in folders of their own, so a path relative to here is made absolute.
    uploader = options.uploader.resolve()
    {"windows": against_floor, "fast": against_windows, "trace": trace_cost}[options.mode](uploader)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

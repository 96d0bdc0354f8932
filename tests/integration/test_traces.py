"""Recorded runs as regression tests: each trace in tests/traces is played back by the module
simulator (modem-sim --replay) to the current uploader, which must write the same bytes (the
replay's exit code 0), end with the same exit code and outcome, and leave the same gprs.log.

    test_traces.py Traces.test_restart_windows        one trace (CTest runs each on its own)
    test_traces.py --list                             NAME:SECONDS of every trace, for CTest
    test_traces.py --record [NAME ...]                records the traces of RECORDINGS anew

Environment: UPLOADER (the uploader; --record defaults to build/release/uploader/uploader).

A trace is the uploader's own trace file of one run (trace_file), which ends with the run's
outcome and exit code (its "end" event), followed by a "gprs-log" event that the recorder adds
with the run's gprs.log. A trace that a station keeper sent becomes a test by copying it here:
the replay takes the settings from its header (the PIN and the password are masked: stand-ins
of the same length are used) and the lines of tosend.txt from its requests; without a
"gprs-log" event gprs.log is not compared. When a change to the uploader alters the dialogue on
purpose, record the traces anew and look at the difference.
"""

import json
import math
import os
import re
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uploader_scenarios as sc  # noqa: E402
from uploader_scenarios import station  # noqa: E402

TRACES = station.REPO / "tests" / "traces"
TRACE_FILE = "trace.jsonl"
ONE_LINE = ["13 2 417"]
TWO_LINES = ["13 2 417", "14 3 418"]
BOUNDED = {"reconnect_limit": 1, "pause_on_error": "no"}
REFUSED = {"password": "wrongpw1", "pause_on_error": "no"}  # the server answers 403

# What is recorded, in both read modes: the module simulator's fault switches of a module found
# in other states, each on a short upload; a refusal where the module's lines could make it
# look like a success; restarts, a busy SIM and a network still attaching.
RECORDINGS = {
    "happy_path": ([], {}, TWO_LINES),
    "received_data_framed": (["--ipd"], REFUSED, ONE_LINE),
    "recv_from_line": (["--recv-from"], REFUSED, ONE_LINE),
    "unsolicited_before_reply": (["--unsolicited", "UNDER-VOLTAGE WARNNING"], REFUSED, ONE_LINE),
    "call_ready_before_reply": (["--unsolicited", "Call Ready"], REFUSED, ONE_LINE),
    "already_connect_keeps_old": (["--already-connect", "--lose-reply", "1"],
                                  {"reply_timeout": 5}, TWO_LINES),
    "deactivated_until_shut": (["--drop-after", "1", "--drop-for", "0", "--drop-needs-shut"],
                               BOUNDED, TWO_LINES),
    "restart": (["--restart-after", "1"], BOUNDED, TWO_LINES),
    "slow_pin": (["--pin-delay", "3.3"], {"pause_on_error": "no"}, ONE_LINE),
    "kept_connection": (["--kept-connection", "--already-connect", "error"], BOUNDED, ONE_LINE),
    "reply_before_send_ok": (["--reply-before-send-ok"], {}, ONE_LINE),
    "prompt_on_without_pin": (["--sim", "ready", "--unknown", "CIPSPRT", "--unknown", "CIPRXGET"],
                              {}, TWO_LINES),
    "pin_wanted_with_activity_0": (["--cpas", "0"], {}, TWO_LINES),
    "restart_at_attach": (["--restart-at-attach", "1"], BOUNDED, TWO_LINES),
    "sim_busy": (["--sim-busy", "4", "--report-gap", "3"], BOUNDED, ONE_LINE),
    "not_yet_attached": (["--attach-time", "25"], BOUNDED, ONE_LINE),
    "restart_unannounced": (["--silent-restart-after", "1"], BOUNDED, TWO_LINES),
    "manual_receive_left_on": (["--manual-receive"], BOUNDED, ONE_LINE),
}
MODES = ("windows", "fast")
RUN_TIMEOUT = 600
RECORDERS = 8  # recordings side by side
FORM = re.compile(rb"&hour=(-?\d+)&block_id=(-?\d+)&data=(-?\d+)")


def trace_paths():
    return sorted(TRACES.glob("*.jsonl"))


def outcome_of(runs_log):
    """The outcome in the run's runs.log line: between the port and the exit code."""
    match = re.search(r": (.*) \(exit code -?\d+, uploader ", runs_log)
    return match.group(1) if match else None


def event(records, what):
    return next((r for r in records if r["dir"] == "event" and r.get("what") == what), None)


def read_trace(path):
    records = station.read_transcript(path)
    return records, next(r for r in records if r["dir"] == "run"), event(records, "end")


def upload_lines(records):
    """The lines of tosend.txt, from the requests in the order they were first sent."""
    lines = []
    for match in FORM.finditer(station.stream(records, "in")):
        line = " ".join(field.decode() for field in match.groups())
        if line not in lines:
            lines.append(line)
    return lines


def replay_settings(header, link):
    """The header's settings for a replay: stand-ins for the masked secrets, the replay's port,
    no trace."""
    settings = dict(header["settings"])
    settings["pin"] = "1" * len(settings["pin"])
    settings["password"] = "x" * len(settings["password"])
    settings["port"] = str(link)
    settings.pop("trace_file", None)
    return settings


def log_text(folder, name):
    path = Path(folder) / name
    return path.read_bytes().decode("latin-1") if path.is_file() else ""


def ending(run, folder):
    """How a run ended: its exit code and its outcome in runs.log."""
    return {"exit": run.returncode, "outcome": outcome_of(log_text(folder, "runs.log"))}


def record(uploader, name, mode, path):
    """Runs one recording and writes its trace, with its "end" event, to path."""
    sim_args, ini, lines = RECORDINGS[name]
    with tempfile.TemporaryDirectory(prefix=f"record-{name}-") as folder:
        ini = {**ini, "read_mode": mode, "trace_file": TRACE_FILE}
        with station.Station(folder, sim_args, ini=ini, pin=sc.PIN, password=sc.PASSWORD,
                             lifetime=RUN_TIMEOUT + 60):
            station.write_tosend(Path(folder) / "tosend.txt", lines)
            run = sc.run_program([uploader], folder, RUN_TIMEOUT)
        if run.returncode is None:
            sys.exit(f"{name} in {mode} mode did not end")
        trace = (Path(folder) / TRACE_FILE).read_text(encoding="ascii")
        logs = {"t": round(run.seconds, 3), "dir": "event", "what": "gprs-log",
                "text": log_text(folder, "gprs.log")}
    Path(path).write_text(trace + json.dumps(logs) + "\n", encoding="ascii")
    return read_trace(path)[2]


class Traces(unittest.TestCase):
    def replay(self, path, settings=None):
        """Plays the trace to the uploader; its exit code, report and the uploader's run."""
        records, header, end = read_trace(path)
        with tempfile.TemporaryDirectory(prefix=f"replay-{path.stem}-") as folder:
            folder = Path(folder)
            sim = station.start_sim(folder, ["--replay", path], lifetime=end["t"] * 2 + 120)
            try:
                station.write_ini(folder / "uploader.ini",
                                  {**replay_settings(header, sim.link), **(settings or {})})
                station.write_tosend(folder / "tosend.txt", upload_lines(records))
                run = sc.run_program([os.environ["UPLOADER"]], folder, end["t"] * 2 + 60)
                replayed = sim.popen.wait(10)
            finally:
                sim.stop()
            return replayed, sim.log(), run, ending(run, folder), log_text(folder, "gprs.log")

    def assert_replays(self, path):
        """The same bytes written, the same exit code, outcome and gprs.log."""
        replayed, report, run, ended, gprs_log = self.replay(path)
        context = f"\n--- replay ---\n{report}\n--- console ---\n{run.console[-2000:]!r}"
        self.assertEqual(replayed, 0, f"the uploader wrote other bytes{context}")
        records, _, end = read_trace(path)
        self.assertEqual(ended, {key: end[key] for key in ended}, context)
        recorded_log = event(records, "gprs-log")
        if recorded_log is not None:
            self.assertEqual(gprs_log, recorded_log["text"], context)

    def test_a_run_replays_to_itself_in_both_read_modes(self):
        for mode in MODES:
            with self.subTest(mode), tempfile.TemporaryDirectory() as folder:
                path = Path(folder) / "trace.jsonl"
                record(os.environ["UPLOADER"], "restart", mode, path)
                self.assert_replays(path)

    def test_a_changed_command_is_reported_where_it_differs(self):
        path = TRACES / "happy_path_fast.jsonl"
        records = read_trace(path)[0]
        context = b"AT+CIPCSGP=1,net\r"
        position = station.stream(records, "in").index(context) + len(b"AT+CIPCSGP=1,")
        write = 1 + [r["data"] for r in records if r["dir"] == "in"].index(context.decode())
        replayed, report, *_ = self.replay(path, {"apn": "internet"})
        self.assertEqual(replayed, 3, report)
        self.assertIn(f'at byte {position} (byte 13 of write {write}, AT+CIPCSGP=1,net): '
                      f'expected "net\\r", got "inte"', report)


def trace_test(path):
    def test(self):
        self.assert_replays(path)

    return test


for trace in trace_paths():
    setattr(Traces, f"test_{trace.stem}", trace_test(trace))


def main(argv):
    if argv[:1] == ["--list"]:
        print(";".join(f"{p.stem}:{math.ceil(read_trace(p)[2]['t'])}" for p in trace_paths()))
        return 0
    if argv[:1] == ["--record"]:
        uploader = Path(os.environ.get("UPLOADER", station.REPO / "build" / "release" /
                                       "uploader" / "uploader")).resolve()
        runs = [(name, mode) for name in argv[1:] or RECORDINGS for mode in MODES]

        def one(run):
            end = record(uploader, *run, TRACES / f"{run[0]}_{run[1]}.jsonl")
            print(f"{run[0]}_{run[1]}: " + (f"exit {end['exit']} in {end['t']:.1f} s, "
                                            f"{end['outcome']}" if end else "no end event"),
                  flush=True)

        with ThreadPoolExecutor(RECORDERS) as pool:
            list(pool.map(one, runs))
        return 0
    unittest.main(argv=[sys.argv[0], *argv])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

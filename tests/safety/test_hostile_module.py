"""The uploader against a hostile module: a flood of random bytes, NUL and high bytes in every
answer, unsolicited lines in the middle of a send, and a module that falls silent for good.
Whatever the module does, the uploader stays inside its read windows, never crashes, and
leaves only whole entries in "gprs.log"; one CTest test per case:

    test_hostile_module.py HostileModule.test_flood

Environment: UPLOADER, the uploader program.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "support"), str(TESTS / "integration")]
import station  # noqa: E402
from uploader_scenarios import (CLOSE, CONNECT, CONTEXT, PASSWORD, PIN, PIN_ENTRY,  # noqa: E402
                                READ_WINDOW, START_UP, Scenario, Target, analysis,
                                assert_in_order, assert_two_lines_through, check_scenario,
                                failure_entries, log_entry, request, run_program, window_bound,
                                wrong_pin_end)

UPLOADER = os.path.abspath(os.environ["UPLOADER"])
TWO_LINES = b"13 2 417\n14 3 418\n"
REQUESTS = [request(13, 2, 417), request(14, 3, 418)]
ENTRY = re.compile(rb"Error: (.*?)(?=Error: |\Z)", re.S)


def log_texts(log):
    """The texts of the log's entries, each LF restored from its CR LF."""
    return [m.group(1).replace(b"\r\n", b"\n") for m in ENTRY.finditer(log or b"")]


def assert_within_windows(test, o, dialogue, waiting=0):
    """No longer than if every read of the dialogue took its whole window, plus start-up and
    as many reads of what waits in the line (1 s each at the most)."""
    bound = window_bound(dialogue) + waiting
    test.assertLess(o.program.seconds, bound + 5, f"bound {bound:.1f} s")


def check_flood(test, o):
    # 100 kB of random bytes behind the first answer. What already waits in the line is read
    # before each command (up to 1 kB or 1 s), so the run gets through as many of the bytes as
    # the line holds and goes wherever the rest leads it: it delivers, or ends as a start-up or
    # connection can end. Either way it ends by itself within its windows and those reads, sends
    # only whole requests, never stores a line twice, and logs whole entries.
    test.assertEqual(o.commands[:len(START_UP)], START_UP)
    assert_within_windows(test, o, o.commands, waiting=len(o.commands))
    test.assertEqual(o.requests.replace(REQUESTS[0], b"").replace(REQUESTS[1], b""), b"")
    test.assertEqual(len(o.rows), len(set(o.rows)))
    if o.returncode == 0:
        test.assertEqual(o.rows, [(1, 13, 2, 417), (1, 14, 3, 418)])
        return
    if o.returncode == 100:  # an activity status of 1 read from the noise, then a refusal
        test.assertEqual(o.commands[:len(START_UP) + 1], START_UP + [f"AT+CPIN={PIN}"])
        test.assertTrue(re.search(wrong_pin_end(True), o.console) or
                        re.search(wrong_pin_end(False), o.console), o.console[-500:])
        return
    test.assertEqual(o.returncode, 7)  # nothing delivered, or a line given up
    texts = log_texts(o.gprs_log)
    for text in texts:
        test.assertNotIn(b"\0", text)
        test.assertRegex(text, rb"\A(\nSetting PDP context:|Connection \w+ ?\w*: |Analysis:\n|"
                               rb"The module set up no GPRS context: |"
                               rb"The module refused the connection command: |"
                               rb"No connection to the server: |No connection in \d+ attempts |"
                               rb"Shutting the GPRS context: |Line \d given up )")


def check_odd_bytes(test, o):
    # Bytes of 0x80 and above before every answer and NULs after it: "OK" is still found, so
    # both lines go through as with a clean module.
    dialogue = assert_two_lines_through(test, o)
    test.assertNotIn(b"\0", o.console)
    assert_within_windows(test, o, dialogue + [CLOSE])


def check_unsolicited(test, o):
    # RING lines between the send command and its prompt and a new-message report behind
    # SEND OK: the send goes on through them, each line is delivered once.
    dialogue = assert_two_lines_through(test, o)
    test.assertEqual(o.server_log.count(" stored"), 2, o.server_log)
    assert_in_order(test, o.console, [b"Kapott prompt: AT+CIPSEND=195\r\r\nRING\r\n\r\nRING\r\n",
                                      b'SEND OK\r\n\r\n+CMTI: "SM",1\r\n',
                                      b"A szerver valaszolt!"] * 2)
    assert_within_windows(test, o, dialogue + [CLOSE])


def check_unsolicited_burst(test, o):
    # Three new-message reports behind SEND OK fill the send status's window at once, so the
    # server's reply comes only after the reply's first window: it is waited for, and each
    # line is delivered once, at its first attempt.
    dialogue = assert_two_lines_through(test, o)
    test.assertNotIn("already stored", o.server_log)
    assert_in_order(test, o.console, [b"\nCIPSEND status: \r\nSEND OK\r\n",
                                      b"Waiting for the server's reply (",
                                      b'\nA szerver valasza: \r\n+CMTI: "SM",1\r\n',
                                      b'+CMTI: "SM",3\r\nHTTP/1.1 200 OK\r\n',
                                      b"A szerver valaszolt!"] * 2)


SCENARIOS = {s.name: s for s in [
    Scenario("flood", check_flood, 10, TWO_LINES, sim=["--noise", "random:102400:before:CBC"]),
    Scenario("odd_bytes", check_odd_bytes, 40, TWO_LINES,
             sim=["--noise", "high:3:before", "--noise", "nul:3:after"]),
    # The report shortens the send status's read; a quicker reply still falls into the next.
    Scenario("unsolicited", check_unsolicited, 40, TWO_LINES,
             sim=["--noise", "ring:2:before:CIPSEND", "--noise", "cmti:1:after:DATA",
                  "--latency", "3"]),
    Scenario("unsolicited_burst", check_unsolicited_burst, 45, TWO_LINES,
             sim=["--noise", "cmti:3:after:DATA"]),
]}

# The silent module: it answers the first send command, then nothing ever again.
COMMANDS_BEFORE_SILENCE = len(START_UP + PIN_ENTRY + CONNECT) + 1
SILENT_LINE = request(13, 2, 417)
# What the uploader writes once the module is silent: the request, whose send status stays
# undecided past reply_timeout (2 s: one window), so the connection is rebuilt; the rebuild
# fails with context commands alone, and ends after three connection calls without a byte.
AFTER_SILENCE = SILENT_LINE
SILENT_CALLS = 3
GIVEN_UP = "The module has not answered 3 connections in a row: the run stops\n"
WAITS = 0.2  # seconds of waits between two writes beside the read window


def writes_after_silence(records):
    """(time, bytes) of each write the module received after it fell silent; bytes that
    arrive within 0.5 s of each other count as one write."""
    silent = next((i for i, r in enumerate(records)
                   if r["dir"] == "event" and r["what"] == "silent"), None)
    writes = []
    for r in records[silent + 1:] if silent is not None else []:
        if r["dir"] != "in":
            continue
        data = r["data"].encode("latin-1")
        if writes and r["t"] - writes[-1][2] < 0.5:
            writes[-1] = (writes[-1][0], writes[-1][1] + data, r["t"])
        else:
            writes.append((r["t"], data, r["t"]))
    return [(start, data) for start, data, _ in writes]


class HostileModule(unittest.TestCase):
    def test_killed_then_next_run(self):
        # A run killed while its connection is up leaves the module holding it, and the module
        # answers a new connection command with ALREADY CONNECT: the next run closes that
        # connection, makes its own and delivers both lines, each stored once.
        with tempfile.TemporaryDirectory(prefix="killed-") as folder, \
                station.Station(folder, ["--already-connect"], pin=PIN, password=PASSWORD,
                                lifetime=400) as bench:
            (Path(folder) / "tosend.txt").write_bytes(TWO_LINES)
            first = run_program([UPLOADER], folder, timeout=120,
                                stop_when=lambda: b"POST " in station.tcp_sent(bench.records()))
            self.assertTrue(first.stopped)  # killed right after its first request went out
            second = run_program([UPLOADER], folder, timeout=180)
            commands = station.commands(bench.records())
            rows = bench.rows()
        self.assertEqual(second.returncode, 0, second.console[-2000:])
        self.assertIn(b"Closing the connection kept from before\n", second.console)
        self.assertEqual(rows, [(1, 13, 2, 417), (1, 14, 3, 418)])
        self.assertEqual(commands[-1], CLOSE)


    def test_silent_for_good(self):
        # The first attempt's rebuild: every attempt a context command and one silent window, at
        # the pace of that window, until three connection calls have heard nothing; then the
        # run ends by itself.
        with tempfile.TemporaryDirectory(prefix="silent-") as folder, \
                station.Station(folder, ["--silent-after", str(COMMANDS_BEFORE_SILENCE)],
                                pin=PIN, password=PASSWORD, ini={"reply_timeout": 2},
                                lifetime=600) as bench:
            (Path(folder) / "tosend.txt").write_bytes(b"13 2 417\n")
            with open(Path(folder) / "console.out", "wb") as console:
                uploader = subprocess.Popen([UPLOADER], cwd=folder, stdin=subprocess.DEVNULL,
                                            stdout=console, stderr=subprocess.STDOUT)
            try:
                self.assertEqual(uploader.wait(timeout=300), 7)
            finally:
                if uploader.poll() is None:
                    uploader.kill()
                    uploader.wait()
            records = bench.records()
            log = bench.file("gprs.log")
            console = (Path(folder) / "console.out").read_bytes()

        # The run's end closes the connection made before the silence, as its last write (which
        # may follow the last context command closely enough to count as one write with it).
        writes = writes_after_silence(records)
        closing = (CLOSE + "\r").encode()
        self.assertTrue(writes[-1][1].endswith(closing), writes[-1])
        writes[-1] = (writes[-1][0], writes[-1][1][:-len(closing)])
        writes = [write for write in writes if write[1]]
        written = b"".join(data for _, data in writes)
        self.assertTrue(written.startswith(AFTER_SILENCE), written[:300])
        reconnection = written[len(AFTER_SILENCE):]
        self.assertEqual(reconnection.replace((CONTEXT + "\r").encode(), b""), b"")
        self.assertEqual(bench.rows(), [])
        self.assertNotIn(b"1. proba\n", console)

        # Each write follows the previous one after its silent window and waits: never
        # faster (no busy loop), never much slower (no read beyond its window).
        gaps = [later - earlier for (earlier, _), (later, _) in zip(writes, writes[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, READ_WINDOW - 0.05, gaps)
            self.assertLessEqual(gap, READ_WINDOW + WAITS + 1.0, gaps)

        # One entry per failed attempt, the analyses of the failed calls, and why the run
        # stopped.
        self.assertEqual(written.count(CONTEXT.encode()), 10 * SILENT_CALLS)
        failure = failure_entries("\nSetting PDP context:\n", "context")
        self.assertTrue(log.startswith((failure * 10 + analysis(10, 0, 0)) * SILENT_CALLS +
                                       log_entry(GIVEN_UP)), log[-600:])


def scenario_test(scenario):
    def test(self):
        with tempfile.TemporaryDirectory(prefix=f"{scenario.name}-") as folder:
            check_scenario(self, scenario, Target([UPLOADER]), folder)

    return test


for name, scenario in SCENARIOS.items():
    setattr(HostileModule, f"test_{name}", scenario_test(scenario))

if __name__ == "__main__":
    unittest.main()

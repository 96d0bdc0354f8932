"""The outbox as a true queue, tried as a station's habits try it: a second run started while one
is sending, an editor's uploader.ini under the schedule file, damaged bytes in tosend.txt, a
torn journal, a trace through a linked folder, a read-only folder. Each case of the table ends
with its exit codes, what the server stored and what is left in the station's files. Then a
writer that holds tosend.txt open across the take-over and writes a line in two calls, and the
PIN record and the journal checked against a power cut by the order of the uploader's own
system calls.

    test_queue.py Queue.test_table
    test_queue.py Queue.test_a_writer_across_the_take_over
    test_queue.py Queue.test_records_survive_a_power_cut

Environment: UPLOADER. The writer's test prints its seed; QUEUE_SEED repeats one.
"""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import parse_qs

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from test_unattended import PIN, RUN_SECONDS, SCHEDULE_SCRIPT, UPLOADER, Bench, \
    exit_code  # noqa: E402

OUTBOX = {"outbox": "yes"}
NOBODY = 65534


def untraced_leaks():
    """The environment for a program run under strace: the leak checker of a sanitized build
    cannot work under ptrace, and its fatal error would be a report of the run."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    return env


def lines_of(numbers, hour=13):
    return "".join(f"{hour} 2 {n}\n" for n in numbers).encode()


def left(bench):
    """The station's files that hold lines: name -> bytes."""
    return {name: bench.file(name) for name in ("tosend.txt", "outbox.txt", "outbox.taken",
                                                "tosend-rejected.txt") if bench.file(name)}


def wait_for(condition, seconds=RUN_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not reached in time")
        time.sleep(0.01)


def start(bench, command=None):
    return subprocess.Popen([str(command or UPLOADER)], cwd=bench.folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)


def copy_program(source, target):
    """Copied by a process of its own: a program that this one held open for writing would be
    inherited by the children that the other cases' threads start meanwhile, and could not be
    started (ETXTBSY, exit code 126) while one of them still holds it."""
    subprocess.run(["cp", "-p", str(source), str(target)], check=True, timeout=RUN_SECONDS)


def finish(process):
    try:
        out, _ = process.communicate(timeout=RUN_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode - 256 if process.returncode > 127 else process.returncode, out


# Each case: (setup, run) -> a dict of its outcome, compared with the table's.

def second_run(bench):
    # The timer's run starts while a run by hand is sending: it touches nothing.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    first = start(bench)
    wait_for(lambda: bench.server.forms)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(4, 14)))
    runs_log = bench.file("runs.log")
    second = bench.run()
    untouched = bench.file("tosend.txt") == lines_of(range(4, 14)) and \
        bench.file("runs.log") == runs_log
    codes = [finish(first)[0], exit_code(second), exit_code(bench.run())]
    return {"codes": codes, "untouched": untouched, "said": "Another run of the uploader is "
            "using this folder" in second.out}


def editor_ini(bench):
    # uploader.ini as an editor saves it: a byte order mark, tabs around "=". Lines written
    # during a run stay for the next one.
    copy_program(UPLOADER, bench.folder / "uploader")
    copy_program(SCHEDULE_SCRIPT, bench.folder / "upload.sh")
    text = "".join(f"{key}\t=\t{value}\n" for key, value in {**OUTBOX, **bench.settings}.items())
    (bench.folder / "uploader.ini").write_bytes(b"\xef\xbb\xbf" + text.encode())
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    bench.server.on_request = lambda number: number == 1 and \
        (bench.folder / "tosend.txt").write_bytes(lines_of([4]))
    codes = [finish(start(bench, bench.folder / "upload.sh"))[0] for _ in range(2)]
    return {"codes": codes}


def nul_tail(bench):
    # A power cut's tail of NULs in tosend.txt, lines kept in outbox.txt from earlier runs.
    bench.write_ini(**OUTBOX)
    (bench.folder / "outbox.txt").write_bytes(lines_of(range(1, 11)))
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(11, 14)) + b"\0" * 50)
    result = bench.run()
    return {"codes": [exit_code(result)],
            "said": "50 NUL bytes at the end of tosend.txt dropped" in
            (bench.file("runs.log") or b"").decode()}


def utf16_nul(bench):
    # UTF-16 holding U+0000 in one line: that line leaves, the others are sent.
    bench.write_ini(**OUTBOX)
    text = "13 2 1\n13 2\0 2\n13 2 3\n"
    (bench.folder / "tosend.txt").write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
    codes = [exit_code(bench.run()), exit_code(bench.run())]
    rejected = (bench.file("tosend-rejected.txt") or b"").decode("latin-1")
    return {"codes": codes, "said": bool(re.search(r"\tholds a NUL byte\t13 2\\x00 2\n\Z",
                                                   rejected))}


def torn_journal(bench):
    # The journal ends in a torn entry ("...10\n1"); a run confirms a line and is killed before it
    # tidies up. Its entry must not join the torn one ("12" would confirm a line never sent).
    bench.write_ini(**OUTBOX)
    (bench.folder / "outbox.txt").write_bytes(b"# outbox 7: x\n" + lines_of(range(1, 13)))
    (bench.folder / "outbox.done").write_bytes(b"# outbox 7\n10\n1")
    first = start(bench)
    bench.server.on_request = lambda number: number == 2 and os.killpg(first.pid, signal.SIGKILL)
    codes = [finish(first)[0]]
    bench.server.on_request = None
    return {"codes": codes + [exit_code(bench.run())]}


def answering(bench, reply_to):
    """The server answers each request by reply_to(data value) -> (reply bytes, stored, closes);
    the requests it did not store are kept apart, in failing."""
    failing = []

    def answer(connection, body):
        form = {k: v[0] for k, v in parse_qs(body.decode()).items()}
        reply, stored, closes = reply_to(form["data"])
        (bench.server.forms if stored else failing).append(form)
        connection.sendall(reply)
        if closes:
            connection.shutdown(socket.SHUT_RDWR)

    bench.server._answer = answer
    return failing


GOOD = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"


def one_failing_line(bench):
    # The server answers 500 to one line only, for ever, while the station writes a line a run:
    # the lines behind it are delivered all the same, and after three runs that delivered others
    # it leaves for tosend-rejected.txt with the reason.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of([0]) + lines_of(range(1, 9)))
    answering(bench, lambda data: (b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0"
                                   b"\r\n\r\n", False, False) if data == "0" else
              (GOOD, True, False))
    codes = [exit_code(bench.run())]
    for number in range(9, 13):
        codes.append(exit_code(bench.run(tosend=lines_of([number]))))
    rejected = (bench.file("tosend-rejected.txt") or b"").decode()
    return {"codes": codes, "said": bool(re.search(r"\tthe server failed on it \(500\) in 3 runs "
                                                   r"that delivered other lines\t13 2 0\n\Z",
                                                   rejected))}


def proxy_page(bench):
    # A proxy's or a prepaid SIM's page answers 200 with "press <b>OK</b>" in the server's
    # place: no line is delivered, the run stops as for a failing server, and once the server
    # answers again every line is stored.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    page = b"<html><body>Your credit is out: press <b>OK</b> to top up</body></html>"
    failing = answering(bench, lambda data: (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                                             % len(page) + page, False, False))
    result = bench.run()
    offered = {form["data"] for form in failing}
    del bench.server._answer  # the server answers again
    return {"codes": [exit_code(result), exit_code(bench.run())], "offered": sorted(offered),
            "said": "The server is failing (200): 3 lines left for the next run" in result.out}


def cut_then_closed(bench):
    # The first reply comes 8 bytes short of its Content-Length and the server closes: the
    # module's "\r\nCLOSED\r\n" after it is no part of the body, so the line is offered again.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    replies = iter([(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK", True, True)])
    answering(bench, lambda data: next(replies, (GOOD, True, False)))
    codes = [exit_code(bench.run())]
    return {"codes": codes, "offers of line 1": [form["data"] for form in bench.server.forms]
            .count("1")}


def numeric_result_codes(bench):
    # A module whose stored profile has numeric result codes (ATV0): the start-up sets them back.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    return {"codes": [exit_code(bench.run())]}


def trace_through_a_link(bench):
    # trace_file names outbox.txt, which is not there yet, through a linked folder.
    alias = bench.folder.parent / (bench.folder.name + "-alias")
    alias.symlink_to(bench.folder)
    bench.write_ini(trace_file=f"../{alias.name}/outbox.txt", **OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    result = bench.run()
    alias.unlink()
    return {"codes": [exit_code(result)], "said": "key 'trace_file' names outbox.txt" in result.out,
            "called": bool(bench.sim.commands())}


def read_only_folder(bench):
    # A folder the uploader cannot write: no call is made.
    bench.write_ini(**OUTBOX)
    (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
    copy_program(UPLOADER, bench.folder / "uploader")
    os.chmod(bench.folder.parent, 0o755)
    os.chmod(bench.folder, 0o555)
    try:
        result = subprocess.run([str(bench.folder / "uploader")], cwd=bench.folder,
                                capture_output=True, timeout=RUN_SECONDS, user=NOBODY,
                                group=NOBODY, extra_groups=[])
    finally:
        os.chmod(bench.folder, 0o755)
    return {"codes": [result.returncode - 256 if result.returncode > 127 else result.returncode],
            "said": b"the station's folder cannot be written" in result.stdout,
            "called": bool(bench.sim.commands())}


# name: (case, outcome, lines the server stored (hour 13, these data values, each once or more),
# files left)
TABLE = {
    "a second run while one sends": (second_run, {"codes": [0, 75, 0], "untouched": True,
                                                  "said": True}, range(1, 14), set()),
    "uploader.ini with a byte order mark and tabs": (editor_ini, {"codes": [0, 0]}, range(1, 5),
                                                     set()),
    "a tail of NUL bytes": (nul_tail, {"codes": [0], "said": True}, range(1, 14), set()),
    "UTF-16 holding U+0000": (utf16_nul, {"codes": [8, 0], "said": True}, [1, 3],
                              {"tosend-rejected.txt"}),
    "a torn journal entry": (torn_journal, {"codes": [-9, 0]}, [1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12],
                             set()),
    "one line that the server always answers 500": (one_failing_line, {
        "codes": [7, 7, 7, 7, 0], "said": True}, range(1, 13), {"tosend-rejected.txt"}),
    "a 200 reply that is a proxy's page with press <b>OK</b>": (proxy_page, {
        "codes": [7, 0], "offered": ["1"], "said": True}, range(1, 4), set()),
    "a reply cut 8 bytes short, then CLOSED": (cut_then_closed, {
        "codes": [0], "offers of line 1": 2}, range(1, 4), set()),
    "a module with numeric result codes (ATV0)": (numeric_result_codes, {"codes": [0]},
                                                  range(1, 4), set()),
    "trace_file through a linked folder": (trace_through_a_link, {"codes": [6], "said": True,
                                                                  "called": False}, [],
                                           {"tosend.txt"}),
    "a read-only station folder": (read_only_folder, {"codes": [-1], "said": True,
                                                      "called": False}, [], {"tosend.txt"}),
}

SIM_ARGS = {numeric_result_codes: ["--numeric-results"]}


class Queue(unittest.TestCase):
    def test_table(self):
        def run(name):
            case = TABLE[name][0]
            with tempfile.TemporaryDirectory(prefix="queue-") as root:
                folder = Path(root) / "station"
                folder.mkdir()
                bench = Bench(folder, sim=SIM_ARGS.get(case, ()))
                try:
                    outcome = case(bench)
                    return outcome, bench.server.lines(), set(left(bench))
                finally:
                    bench.close()

        with ThreadPoolExecutor(len(TABLE)) as pool:
            outcomes = dict(zip(TABLE, pool.map(run, TABLE)))
        for name, (outcome, stored, files) in outcomes.items():
            _, expected, data, files_left = TABLE[name]
            with self.subTest(name):
                print(f"{name}: {outcome}, stored {[d for _, _, d in stored]}, left "
                      f"{sorted(files)}", flush=True)
                self.assertEqual(outcome, expected)
                self.assertEqual(sorted({d for _, _, d in stored}), sorted(data))
                self.assertEqual(files, files_left)

    def test_a_writer_across_the_take_over(self):
        # The writer opens tosend.txt before the take-over's rename and writes after it, each line
        # in two calls with a gap: every line reaches the server once, whole, and no cut one.
        seed = int(os.environ.get("QUEUE_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}", flush=True)
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="queue-writer-") as folder:
            bench = Bench(folder, ini=OUTBOX)
            self.addCleanup(bench.close)
            written = []
            for run in range(3):
                number = 100 * (run + 1)
                (bench.folder / "tosend.txt").write_bytes(lines_of([number]))
                with open(bench.folder / "tosend.txt", "ab", buffering=0) as writer:
                    process = start(bench)
                    wait_for(lambda: not (bench.folder / "tosend.txt").exists())  # taken over
                    for n in (number + 1, number + 2):
                        writer.write(f"13 2 {n // 10}".encode())
                        time.sleep(rng.uniform(0, 0.005))
                        writer.write(f"{n % 10}\n".encode())
                code, out = finish(process)
                written += [number, number + 1, number + 2]
                self.assertEqual(code, 0, out[-1500:])
            self.assertEqual(exit_code(bench.run()), 0)  # the late lines of the last take-over
            stored = [d for _, _, d in bench.server.lines()]
            self.assertEqual(sorted(stored), written)
            self.assertEqual(left(bench), {})

    def test_records_survive_a_power_cut(self):
        # A power cut keeps only what was synced: the PIN's record must be synced and renamed into
        # place, its folder synced, before the PIN goes to the module; each journal entry synced
        # before the next request goes out. Read from the uploader's system calls.
        with tempfile.TemporaryDirectory(prefix="queue-power-") as folder:
            bench = Bench(folder, ini=OUTBOX)
            self.addCleanup(bench.close)
            (bench.folder / "tosend.txt").write_bytes(lines_of(range(1, 4)))
            calls = bench.folder / "calls"
            result = station.run(["strace", "-f", "-qq", "-o", str(calls), "-e",
                                  "trace=openat,write,fsync,rename,renameat,renameat2,close",
                                  UPLOADER], bench.folder, RUN_SECONDS, env=untraced_leaks())
            self.assertEqual(exit_code(result), 0, result.out[-1500:])
            events = calls.read_text().splitlines()
            pin = index_of(events, r'write\((?![12],)\d+, "AT\+CPIN=')
            self.assert_synced_and_renamed(events[:pin], "pin_refused.txt")
            # Between two requests the first one's confirmation went to the disk.
            requests = [i for i, e in enumerate(events)
                        if re.search(r'write\((?![12],)\d+, "POST ', e)]  # to the port
            self.assertEqual(len(requests), 3)
            for before, after in zip(requests, requests[1:]):
                self.assertTrue(any("fsync(" in e for e in events[before:after]))

    def assert_synced_and_renamed(self, events, name):
        """name came into place by a rename of a file written and synced, then its folder synced;
        it was never opened for writing under its own name."""
        quoted = f'"{re.escape(name)}"'
        self.assertFalse([e for e in events if re.search(rf"openat\(.*{quoted}.*O_(WRONLY|RDWR)", e)])
        renamed = index_of(events, rf"rename\w*\(.*{quoted}")
        temporary = re.search(r'rename\w*\((?:AT_FDCWD, )?"([^"]+)"', events[renamed]).group(1)
        opened = index_of(events, rf'openat\(.*"{re.escape(temporary)}".*O_WRONLY')
        self.assertTrue(synced(events[opened:renamed], events[opened]))
        folder = index_of(events[renamed:], r"openat\(.*O_DIRECTORY")
        self.assertTrue(synced(events[renamed + folder:], events[renamed + folder]))


def synced(events, opened):
    """Whether the descriptor that the open returned is synced among the events."""
    descriptor = re.search(r"= (\d+)$", opened).group(1)
    return any(re.search(rf"fsync\({descriptor}\)", e) for e in events)


def index_of(events, pattern):
    for number, event in enumerate(events):
        if re.search(pattern, event):
            return number
    raise AssertionError(f"no system call {pattern}")


if __name__ == "__main__":
    unittest.main()

"""The outbox as a station lives with it: a writer that appends to tosend.txt at random moments
(line by line, and as an editor that saves a new file over it) while the schedule runs
upload.sh again and again, with a run killed mid-send, a module restart, a server that answers
500 for a while and one that does not answer, and runs that find no file. At the end every line
written reached the server at least once and none came that was not written. And the first look
at tosend.txt: the cases that end the run before the port is opened.

    test_outbox.py Outbox.test_cycle
    test_outbox.py Outbox.test_first_look

Environment: UPLOADER. The cycle prints its random seed; OUTBOX_SEED repeats one.
"""

import os
import random
import shutil
import signal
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
from test_unattended import PIN, ScriptedServer, exit_code  # noqa: E402

UPLOADER = os.path.abspath(os.environ.get("UPLOADER", "uploader"))
SCHEDULE_SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "linux" / "upload.sh"
RUN_SECONDS = 400  # a bound far above any run of the cycle
# Short settings, so that a silent server costs its 27 attempts in about two minutes.
CYCLE_SETTINGS = {"read_mode": "fast", "pause_on_error": "no", "outbox": "yes",
                  "reply_timeout": "1", "connect_timeout": "5", "reconnect_limit": "2",
                  "run_time_limit": "300"}
HEADER = "hour block data"  # a line that no server takes: it goes to tosend-rejected.txt


def write_ini(folder, server, sim, **settings):
    station.write_ini(Path(folder) / "uploader.ini", {
        "server_address": "127.0.0.1", "server_host": "localhost", "server_port": str(server.port),
        "password": "secretpw", "pin": PIN, "port": sim.link, **settings})


class CycleServer(ScriptedServer):
    """Answers as its mode says: "ok" (200 with OK), "500", or "silent" (no reply at all).
    Every request is counted; the lines answered OK are the ones stored."""

    def __init__(self):
        self.mode = "ok"
        self.stored = []
        super().__init__()

    def _answer(self, connection, body):
        form = {k: v[0] for k, v in parse_qs(body.decode()).items()}
        self.forms.append(form)
        if self.mode == "500":
            connection.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        elif self.mode == "ok":
            self.stored.append(form)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")


class Writer:
    """The logger side: appends whole lines at random moments, or saves the file anew by rename
    as an editor does. Each line's data value is its number, so that every line is known."""

    def __init__(self, folder, rng):
        self.path = Path(folder) / "tosend.txt"
        self.rng = rng
        self.written = []
        self.header_written = False
        self.paused = threading.Event()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.write(3)  # the first run finds lines
        self.thread = threading.Thread(target=self._write)
        self.thread.start()

    def _lines(self, count):
        lines = []
        for _ in range(count):
            self.written.append(len(self.written) + 1)
            lines.append(f"{self.written[-1] % 24} 7 {self.written[-1]}\n")
        if not self.header_written and len(self.written) > 20:
            self.header_written = True
            lines.append(HEADER + "\n")
        return "".join(lines).encode()

    def _write(self):
        while not self.stopping.wait(self.rng.uniform(1, 8)):
            if not self.paused.is_set():
                self.write(self.rng.randint(1, 2))

    def write(self, count):
        with self.lock:
            lines = self._lines(count)
            if self.rng.random() < 0.75:
                with open(self.path, "ab") as file:
                    file.write(lines)
                return
            saved = self.path.with_name("tosend.new")
            before = self.path.read_bytes() if self.path.exists() else b""
            saved.write_bytes(before + lines)
            os.replace(saved, self.path)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)


# The schedule: what the server does in each run. "kill": SIGKILL at a random moment after a
# line was stored; "drain" and "empty" run with the writer paused, so that "empty" finds nothing.
PLAN = ["ok", "ok", "kill", "ok", "500", "500", "ok", "silent", "ok", "kill", "ok", "drain",
        "empty", "ok", "ok"]


class Outbox(unittest.TestCase):
    def test_cycle(self):
        seed = int(os.environ.get("OUTBOX_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}", flush=True)
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="outbox-cycle-") as folder:
            folder = Path(folder)
            (folder / "peers").mkdir()
            server = CycleServer()
            self.addCleanup(server.stop)
            # The 9th SEND OK of the module's life restarts it, in the middle of some run.
            sim = station.start_sim(folder / "peers", [
                "--pin", PIN, "--latency", "0.2", "--connect-time", "0.2", "--restart-after", "9"],
                lifetime=3600)
            self.addCleanup(sim.stop)
            write_ini(folder, server, sim, **CYCLE_SETTINGS)
            shutil.copy(UPLOADER, folder / "uploader")
            shutil.copy(SCHEDULE_SCRIPT, folder)
            writer = Writer(folder, rng)
            self.addCleanup(writer.stop)
            runs = [self.run_schedule(folder, server, sim, writer, rng, kind) for kind in PLAN]
            writer.stop()
            for _ in range(3):  # what the writer wrote during the last run
                runs.append(self.run_schedule(folder, server, sim, writer, rng, "ok"))
                if runs[-1][1] in (0, 8) and not (folder / "outbox.txt").exists() and \
                        not (folder / "tosend.txt").exists():
                    break
            self.check_cycle(folder, server, writer, runs)

    def run_schedule(self, folder, server, sim, writer, rng, kind):
        server.mode = kind if kind in ("500", "silent") else "ok"
        (writer.paused.set if kind in ("drain", "empty") else writer.paused.clear)()
        time.sleep(rng.uniform(0.5, 3))  # the next start of the schedule
        if kind == "kill":  # lines to be killed amid
            writer.write(3)
        requests, commands = len(server.forms), len(sim.commands())
        process = subprocess.Popen([str(folder / "upload.sh")], cwd="/", start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        killer = None
        if kind == "kill":
            stored = len(server.stored)
            killer = threading.Thread(target=self.kill_after_a_line,
                                      args=(process, server, stored, rng.uniform(0, 0.4)))
            killer.start()
        try:
            out, _ = process.communicate(timeout=RUN_SECONDS)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            if killer is not None:
                killer.join()
        code = process.returncode - 256 if process.returncode > 127 else process.returncode
        return (kind, code, out.decode("latin-1"), len(server.forms) - requests,
                len(sim.commands()) - commands)

    @staticmethod
    def kill_after_a_line(process, server, stored, delay):
        deadline = time.monotonic() + RUN_SECONDS
        while len(server.stored) <= stored and process.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(delay)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)

    def check_cycle(self, folder, server, writer, runs):
        stored = [int(form["data"]) for form in server.stored]
        written = set(writer.written)
        failing = {kind: [requests for k, _, _, requests, _ in runs if k == kind]
                   for kind in ("500", "silent")}
        print(f"lines written {len(written)}, delivered {len(set(stored))}, lost "
              f"{len(written - set(stored))}, sent twice {len(stored) - len(set(stored))}, "
              f"made up {len(set(stored) - written)}; requests per run of a server failing with "
              f"500: {failing['500']}, of a silent one: {failing['silent']}; runs (kind, exit "
              f"code, requests): {[(k, c, r) for k, c, _, r, _ in runs]}", flush=True)
        self.assertEqual(sorted(written - set(stored)), [], "lines lost")
        self.assertEqual(sorted(set(stored) - written), [], "lines made up")
        for kind, code, out, requests, commands in runs:
            with self.subTest(kind=kind):
                if kind == "500":
                    self.assertEqual(code, 7, out[-1500:])
                    self.assertRegex(out, r"The server is failing \(500\): \d+ lines? left for "
                                          r"the next run")
                if kind == "silent":
                    self.assertEqual(code, 7, out[-1500:])
                    self.assertRegex(out, r"The server does not answer: \d+ lines? left for the "
                                          r"next run")
                if kind in ("500", "silent"):
                    self.assertLessEqual(requests, 27, "one line's offers, no more")
                if kind == "empty":
                    self.assertEqual((code, commands), (0, 0), out[-1500:])
                    self.assertIn("Nothing to send", out)
        # The editor's save may bring the header back once it was taken: it is moved each time.
        rejected = (folder / "tosend-rejected.txt").read_text().splitlines()
        self.assertTrue(rejected)
        for entry in rejected:
            self.assertRegex(entry, r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t[^\t]+\t" + HEADER + r"\Z")
        self.assertEqual(sorted(p.name for p in folder.glob("tosend*")),
                         ["tosend-rejected.txt"])
        self.assertFalse((folder / "outbox.txt").exists())

    def test_first_look(self):
        def run(name):
            outbox, tosend, args, _, _, _ = FIRST_LOOK[name]
            with tempfile.TemporaryDirectory(prefix="first-look-") as folder:
                folder = Path(folder)
                (folder / "peers").mkdir()
                server = ScriptedServer()
                sim = station.start_sim(folder / "peers", ["--pin", PIN], lifetime=RUN_SECONDS)
                try:
                    write_ini(folder, server, sim, read_mode="fast", pause_on_error="no",
                              outbox=outbox)
                    if isinstance(tosend, bytes):
                        (folder / "tosend.txt").write_bytes(tosend)
                    elif tosend == "folder":
                        (folder / "tosend.txt").mkdir()
                    before = sorted(p.name for p in folder.iterdir())
                    result = station.run([UPLOADER, *args], folder, RUN_SECONDS)
                    after = sorted(p.name for p in folder.iterdir())
                    runs_log = (folder / "runs.log").read_text("latin-1") \
                        if (folder / "runs.log").exists() else None
                    tosend_after = (folder / "tosend.txt").read_bytes() \
                        if (folder / "tosend.txt").is_file() else None
                    return (result, bool(sim.commands()), runs_log, before, after,
                            tosend_after)
                finally:
                    sim.stop()
                    server.stop()

        with ThreadPoolExecutor(len(FIRST_LOOK)) as pool:
            outcomes = dict(zip(FIRST_LOOK, pool.map(run, FIRST_LOOK)))
        for name, (result, port_used, runs_log, before, after, tosend) in outcomes.items():
            outbox, written, args, code, expected_use, text = FIRST_LOOK[name]
            with self.subTest(name):
                self.assertEqual((exit_code(result), port_used), (code, expected_use),
                                 result.out[-1500:])
                self.assertIn(text, result.out + result.err)
                if args:  # nothing touched, not even runs.log
                    self.assertEqual((after, runs_log), (before, None))
                elif code == -1:
                    self.assertIn(text.split("\n")[0], runs_log)
                    self.assertIn("tosend.txt: ", runs_log)  # the cause, in English
                    self.assertEqual(tosend, written if isinstance(written, bytes) else None)

    def test_a_closed_console_ends_nothing(self):
        # The console is a pipe whose reader is gone before the first write (uploader | head):
        # the writes are dropped, and the run delivers, closes and records as usual.
        with tempfile.TemporaryDirectory(prefix="closed-console-") as folder:
            folder = Path(folder)
            (folder / "peers").mkdir()
            server = ScriptedServer()
            self.addCleanup(server.stop)
            sim = station.start_sim(folder / "peers", ["--pin", PIN], lifetime=RUN_SECONDS)
            self.addCleanup(sim.stop)
            write_ini(folder, server, sim, read_mode="fast", pause_on_error="no", outbox="yes")
            (folder / "tosend.txt").write_bytes(b"13 2 417\n14 2 421\n")
            reader, writer = os.pipe()
            os.close(reader)
            try:
                process = subprocess.Popen([UPLOADER], cwd=folder, stdin=subprocess.DEVNULL,
                                           stdout=writer, stderr=writer)
            finally:
                os.close(writer)
            try:
                code = process.wait(timeout=RUN_SECONDS)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            self.assertEqual(code, 0)
            self.assertEqual(server.lines(), [(13, 2, 417), (14, 2, 421)])
            self.assertEqual(sim.commands()[-1], "AT+CIPCLOSE")
            self.assertRegex((folder / "runs.log").read_text(),
                             r"\A[^\n]*: Delivered 2 of 2 lines; 0 given up; 0 skipped; 0 kept for "
                             r"the next run; 0 moved to tosend-rejected.txt \(exit code 0, ")


NUL = "13 2 417\n".encode("utf-16-le")
UNREADABLE = "Nem tudom megnyitni a kuldendo adatok fajljat!"
USAGE = "Usage: uploader [--help | --version | --setting outbox]"
# name: (outbox, tosend.txt (bytes, None for none, "folder"), arguments, exit code, whether the
# port was used, a text of the console)
FIRST_LOOK = {
    "missing": ("no", None, [], -1, False, UNREADABLE),
    "missing, outbox": ("yes", None, [], 0, False, "Nothing to send"),
    "empty": ("no", b"", [], 0, True, "Delivered 0 of 0 lines"),
    "empty, outbox": ("yes", b"", [], 0, False, "Nothing to send"),
    "blank lines, outbox": ("yes", b"\r\n \t\n", [], 0, False, "Nothing to send"),
    "NUL bytes": ("no", NUL, [], -1, False, "holds NUL bytes"),
    # Every line holds a NUL: each goes to tosend-rejected.txt, and nothing is left to send.
    "NUL bytes, outbox": ("yes", NUL, [], 8, False, "1 moved to tosend-rejected.txt"),
    "a folder": ("yes", "folder", [], -1, False, "is not a regular file"),
    "--help": ("yes", b"13 2 417\n", ["--help"], 0, False, USAGE),
    "--version": ("yes", b"13 2 417\n", ["--version"], 0, False, "uploader "),
    "an unknown argument": ("yes", b"13 2 417\n", ["-h"], 64, False,
                            'uploader: unexpected argument "-h"; uploader --help shows the usage'),
}


if __name__ == "__main__":
    unittest.main()

"""uploader.exe under wine, through "COM6" to the module simulator and the reference server.

The scenarios and their checks are those of the native uploader (tests/integration): the same
exact commands, bytes on the port, requests, stored rows and "gprs.log" bytes hold for both
builds. Every scenario has a test here; CTest runs a chosen few, each on its own, side by side:

    test_uploader.py UploaderUnderWine.test_happy_path

Environment: UPLOADER_EXE, WINE_TEMPLATE (wine.py prepare), WINE, WINESERVER.
"""

import contextlib
import fnmatch
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "integration"), os.path.join(HERE, "..", "support")]
import station  # noqa: E402
import wine  # noqa: E402
from test_unattended import SCHEDULES, check_schedules  # noqa: E402
from uploader_scenarios import SCENARIOS, Target, check_scenario  # noqa: E402

# A port name that leads nowhere: wine reports it as Windows does, with a file or a path not
# found, and which of the two is wine's to choose.
NO_PORT = (rb"Serial port configuration is started!\r\nCreateFile failed with error [23]\.\r\n"
           rb"COM6: [^\r\n]+: no such port; check port in uploader\.ini and the module's cable\r\n")
# A port that opens but is no serial port.
NOT_A_PORT = (rb"Serial port configuration is started!\r\nGetCommState failed with error \d+\.\r\n"
              rb"COM6: [^\r\n]+: is it a serial port\?\r\n")


def read_until(stream, end, timeout):
    """What a program wrote to a pipe, up to and including end; fails after timeout seconds."""
    shown = b""
    deadline = time.monotonic() + timeout
    while not shown.endswith(end):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f"not shown within {timeout} s: {end!r}; shown: {shown!r}")
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise AssertionError(f"the program ended before it showed {end!r}: {shown!r}")
        shown += byte
    return shown


def station_folder(folder, **settings):
    """A station's uploader.ini and tosend.txt in folder, with settings beyond the usual."""
    station.write_ini(os.path.join(folder, "uploader.ini"),
                      {"server_address": "127.0.0.1", "server_host": "localhost",
                       "password": station.PASSWORD, "pin": station.PIN, **settings})
    station.write_tosend(os.path.join(folder, "tosend.txt"), ["13 2 417"])


@contextlib.contextmanager
def wine_session(bench):
    """A prefix whose COM6 leads to the simulator of this station; yields the environment."""
    with wine.Prefix(os.environ["WINE_TEMPLATE"], bench.folder, com6=str(bench.link)) as prefix:
        yield prefix.environment


def windows_target():
    return Target([wine.WINE, os.environ["UPLOADER_EXE"]], port="COM6", session=wine_session,
                  console=wine.native_text)


class UploaderUnderWine(unittest.TestCase):
    def test_missing_port_ends_with_exit_code_1_after_the_key_press(self):
        # Standard input is /dev/null, as on CI: the key press must not wait for it.
        with tempfile.TemporaryDirectory(prefix="missing_port-") as folder:
            station_folder(folder)
            with wine.Prefix(os.environ["WINE_TEMPLATE"], folder) as prefix:
                result = prefix.run(os.environ["UPLOADER_EXE"], folder, timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stdout, rb"\A" + NO_PORT)


    def test_missing_port_without_pause_ends_at_once_with_console_input_open(self):
        # A scheduled task's console input stays open: with pause_on_error = no the run must
        # not wait on it. The pipe is held open until the program has ended.
        with tempfile.TemporaryDirectory(prefix="missing_port_no_pause-") as folder:
            station_folder(folder, pause_on_error="no")
            console = os.path.join(folder, "console.out")
            with wine.Prefix(os.environ["WINE_TEMPLATE"], folder) as prefix, \
                    open(console, "wb") as out:
                program = subprocess.Popen([wine.WINE, os.environ["UPLOADER_EXE"]], cwd=folder,
                                           env=prefix.environment, stdin=subprocess.PIPE,
                                           stdout=out, stderr=subprocess.DEVNULL)
                try:
                    code = program.wait(timeout=60)
                finally:
                    program.kill()
                    program.wait()
                    program.stdin.close()
            with open(console, "rb") as f:
                shown = f.read()
        self.assertEqual(code, 1, shown)
        self.assertRegex(shown, rb"\A" + NO_PORT + rb"\Z")

    def test_a_port_that_is_no_serial_port_is_free_during_the_key_press(self):
        # COM6 leads to a plain file: it opens, and its set-up fails at GetCommState. While the
        # first run waits for the key press, a second run must find the port free, not held.
        with tempfile.TemporaryDirectory(prefix="not_a_port-") as folder:
            plain_file = os.path.join(folder, "plain-file")
            open(plain_file, "wb").close()
            runs = []
            for name, pause in (("waiting", "yes"), ("next", "no")):
                runs.append(os.path.join(folder, name))
                os.mkdir(runs[-1])
                station_folder(runs[-1], pause_on_error=pause)
            with wine.Prefix(os.environ["WINE_TEMPLATE"], folder, com6=plain_file) as prefix:
                waiting = subprocess.Popen([wine.WINE, os.environ["UPLOADER_EXE"]],
                                           cwd=runs[0], env=prefix.environment,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                try:
                    shown = read_until(waiting.stdout, b"is it a serial port?\r\n", timeout=60)
                    self.assertRegex(shown, rb"\A" + NOT_A_PORT)
                    self.assertIsNone(waiting.poll())  # still waiting for the key press
                    result = prefix.run(os.environ["UPLOADER_EXE"], runs[1], timeout=60)
                    waiting.stdin.close()  # its input ends: the key press returns
                    self.assertEqual(waiting.wait(timeout=60), 2)
                finally:
                    if waiting.poll() is None:
                        waiting.kill()
                    waiting.wait()
                    waiting.stdin.close()
                    waiting.stdout.close()
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertRegex(result.stdout, rb"\A" + NOT_A_PORT + rb"\Z")


BATCH_FILE = os.path.join(HERE, "..", "..", "packaging", "windows", "upload.bat")


class BatchFileUnderWine(unittest.TestCase):
    """packaging/windows/upload.bat started from another folder, as the Task Scheduler may."""

    def run_case(self, name):
        tosend, sim, _, _ = SCHEDULES[name]
        with tempfile.TemporaryDirectory(prefix="batch-file-") as folder, \
                station.Station(folder, sim, ini={"port": "COM6", "read_mode": "fast",
                                                  "pause_on_error": "no"}) as bench, \
                wine.Prefix(os.environ["WINE_TEMPLATE"], folder, com6=str(bench.link)) as prefix:
            shutil.copy(os.environ["UPLOADER_EXE"], folder)
            shutil.copy(BATCH_FILE, folder)
            with open(os.path.join(folder, "tosend.txt"), "wb") as file:
                file.write(tosend)
            batch = "Z:" + os.path.join(folder, "upload.bat").replace("/", "\\")
            result = subprocess.run([wine.WINE, "cmd", "/c", batch], cwd="/",
                                    env=prefix.environment, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=240, check=False)
            left = sorted(name for name in os.listdir(folder) if fnmatch.fnmatch(name, "tosend*.txt"))
            kept = []
            for name in left:
                with open(os.path.join(folder, name), "rb") as file:
                    kept.append(file.read())
            return result.returncode, left, kept

    def test_batch_file_deletes_only_what_was_delivered(self):
        with ThreadPoolExecutor(len(SCHEDULES)) as pool:
            check_schedules(self, dict(zip(SCHEDULES, pool.map(self.run_case, SCHEDULES))))

    def test_outbox_cycle(self):
        # A short cycle of scheduled runs with outbox = yes: a writer appends while upload.bat
        # runs, and saves the file anew by rename; a run finds nothing to send. Every line
        # reaches the server, and upload.bat leaves tosend.txt to the uploader.
        seed = int(os.environ.get("OUTBOX_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}", flush=True)
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="batch-outbox-") as folder, \
                station.Station(folder, ini={"port": "COM6", "read_mode": "fast", "outbox": "yes",
                                             "pause_on_error": "no"}) as bench, \
                wine.Prefix(os.environ["WINE_TEMPLATE"], folder, com6=str(bench.link)) as prefix:
            shutil.copy(os.environ["UPLOADER_EXE"], folder)
            shutil.copy(BATCH_FILE, folder)
            # Saved as an editor may: a byte order mark, tabs around "=". upload.bat must learn
            # outbox = yes from the uploader, or it deletes tosend.txt after a run.
            ini = Path(folder) / "uploader.ini"
            ini.write_bytes(b"\xef\xbb\xbf" + ini.read_bytes().replace(b" = ", b"\t=\t"))
            batch = "Z:" + os.path.join(folder, "upload.bat").replace("/", "\\")
            tosend = os.path.join(folder, "tosend.txt")
            written = []

            def write(count, by_rename):
                lines = []
                for _ in range(count):
                    written.append(len(written) + 1)
                    lines.append(f"{written[-1] % 24} 5 {written[-1]}\r\n".encode())
                if not by_rename:
                    with open(tosend, "ab") as file:
                        file.write(b"".join(lines))
                    return
                before = open(tosend, "rb").read() if os.path.exists(tosend) else b""
                with open(tosend + ".new", "wb") as file:
                    file.write(before + b"".join(lines))
                os.replace(tosend + ".new", tosend)

            codes = []
            for kind in ("write", "write during", "drain", "empty", "write"):
                if kind != "empty" and kind != "drain":
                    write(rng.randint(1, 4), rng.random() < 0.5)
                run = subprocess.Popen([wine.WINE, "cmd", "/c", batch], cwd="/",
                                       env=prefix.environment, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if kind == "write during":
                        time.sleep(rng.uniform(0.5, 3))
                        write(rng.randint(1, 3), rng.random() < 0.5)
                    codes.append((kind, run.wait(timeout=240),
                                  len(bench.commands())))
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
            stored = [row[3] for row in bench.rows()]
            left = sorted(name for name in os.listdir(folder) if name.startswith(("tosend", "outbox")))
        print(f"lines written {len(written)}, delivered {len(set(stored))}, sent twice "
              f"{len(stored) - len(set(stored))}; runs {codes}", flush=True)
        self.assertEqual(sorted(set(stored)), written)
        self.assertEqual([code for _, code, _ in codes], [0] * len(codes))
        self.assertEqual(codes[3][2], codes[2][2], "the run with nothing to send used the port")
        self.assertEqual(left, [])


def scenario_test(scenario):
    def test(self):
        with tempfile.TemporaryDirectory(prefix=f"{scenario.name}-") as folder:
            outcome = check_scenario(self, scenario, windows_target(), folder)
        if outcome.commands:  # a run that ends at its first look never opens the port
            self.assertIn(b"Serial port COM6 successfully reconfigured.\n", outcome.console)

    return test


for name, scenario in SCENARIOS.items():
    if scenario.program == "uploader":
        setattr(UploaderUnderWine, f"test_{name}", scenario_test(scenario))

if __name__ == "__main__":
    unittest.main()

"""A keeper's mistakes, one row each, with what the uploader must tell: the key to check, the
file it is in, what happens next. The module is the project's simulator, the server a scripted
HTTP peer on loopback (test_unattended.py); the rows run side by side.

    test_keeper_mistakes.py KeeperMistakes.test_each_mistake_names_what_to_do

Environment: UPLOADER.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from test_unattended import FAST, RUN_SECONDS, UPLOADER, WRONG_PIN, Bench, exit_code  # noqa: E402

FOUR = b"13 2 417\n14 2 421\n15 2 398\n16 2 400\n"


class Run:
    """What a run left: its exit code, console, gprs.log and runs.log (text, "" when missing)
    and the names of the files in its folder."""

    def __init__(self, folder, code, console):
        self.code, self.console = code, console
        self.files = sorted(p.name for p in Path(folder).iterdir())
        self.logs = {name: (Path(folder) / name).read_bytes().decode("latin-1")
                     if (Path(folder) / name).is_file() else "" for name in ("gprs.log", "runs.log")}


def run_in(folder, cwd=None):
    result = station.run(UPLOADER, cwd or folder, RUN_SECONDS)
    assert not result.timed_out, result.out[-2000:]
    return Run(folder, exit_code(result), result.out)


def port_run(folder, port):
    station.write_ini(Path(folder) / "uploader.ini", {
        "server_address": "127.0.0.1", "server_host": "localhost", "password": "secretpw",
        "pin": "1234", "port": port, **FAST})
    (Path(folder) / "tosend.txt").write_bytes(b"13 2 417\n")
    return run_in(folder)


def wrong_port(folder):
    return port_run(folder, str(Path(folder) / "ttyUSB7"))


def no_serial_port(folder):
    (Path(folder) / "a-file").write_bytes(b"")
    return port_run(folder, str(Path(folder) / "a-file"))


def bench_run(folder, tosend=b"13 2 417\n14 2 421\n", **bench):
    bench = Bench(folder, **bench)
    try:
        result = bench.run(tosend)
        return Run(folder, exit_code(result), result.out)
    finally:
        bench.close()


def server_down(folder):
    bench = Bench(folder)
    bench.server.stop()  # the module's connection finds no listener
    try:
        result = bench.run(b"13 2 417\n")
        return Run(folder, exit_code(result), result.out)
    finally:
        bench.close()


def stop_after_two(folder):
    # Ctrl-C while the third request waits for its reply, which never comes.
    started = {}

    def on_request(number):
        if number == 3:
            started["process"].send_signal(signal.SIGINT)
            deadline = time.monotonic() + RUN_SECONDS
            while started["process"].poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)

    bench = Bench(folder, on_request=on_request, ini={"outbox": "yes"})
    try:
        (Path(folder) / "tosend.txt").write_bytes(FOUR)
        process = started["process"] = subprocess.Popen(
            [UPLOADER], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        try:
            console = process.communicate(timeout=RUN_SECONDS)[0].decode("latin-1")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return Run(folder, exit_code(process), console)
    finally:
        bench.close()


def no_settings_file(folder):
    # Started by its full path from a folder that is no station's.
    (Path(folder) / "elsewhere").mkdir()
    return run_in(Path(folder) / "elsewhere")


CHECK_PORT = "Check port in {folder}/uploader.ini (now {folder}/{name}): it must name the serial " \
             "port of the module, free of other programs\n"
NO_CONNECTION = ("Error: No connection in 10 attempts (most failed at the connection to the "
                 "server): check that the server runs at 127.0.0.1:80, and server_address and "
                 "server_port in uploader.ini")
NO_FORM = ("Error: The server has no upload form at /gsm/process.php (404): check server_host in "
           "uploader.ini (the server's site, as its web server names it) and that the server's "
           "files are in its /gsm/ folder\n")
KEPT = ("Stopped: interrupted. Delivered 2 of 4 lines; 2 not delivered this run, kept for the "
        "next; 0 skipped; 0 moved to tosend-rejected.txt")

# name: (the run, its exit code, [(where, a text it must hold)], with {folder} for the run's
# folder; where is "console", "gprs.log" or "runs.log")
MISTAKES = {
    "a wrong port": (wrong_port, 1, [
        ("console", "{folder}/ttyUSB7: No such file or directory\n" +
         CHECK_PORT.replace("{name}", "ttyUSB7")),
        ("runs.log", "CreateFile failed with error 2. {folder}/ttyUSB7: No such file or "
                     "directory (exit code 1, ")]),
    "a file that is no serial port": (no_serial_port, 1, [
        ("console", "{folder}/a-file: Inappropriate ioctl for device: not a serial port\n" +
         CHECK_PORT.replace("{name}", "a-file")),
        ("runs.log", "{folder}/a-file: Inappropriate ioctl for device: not a serial port")]),
    "the server down": (server_down, 7, [
        ("gprs.log", "Error: Analysis:\r\nThe value of contextCounter: 0\r\nThe value of "
                     "connectionCounter: 10\r\nThe value of connectionCommandCounter: 0\r\n\r\n"
                     "\r\n" + NO_CONNECTION + "\r\n"),
        ("console", "\nNothing delivered: no connection to 127.0.0.1:80\n")]),
    "a wrong PIN on the first run": (lambda f: bench_run(f, ini={"pin": WRONG_PIN}), 100, [
        ("console", "\r\nWrong PIN code\nThe SIM refused pin in {folder}/uploader.ini: "
                    "{folder}/pin_refused.txt records it, so that no run offers this PIN again "
                    "(three wrong PINs lock the SIM until its PUK is typed). Correct pin to try "
                    "again\n")]),
    "a wrong password": (lambda f: bench_run(f, replies=[(403, [])]), 7, [
        ("console", "Error: The server refused the request (403): check password and "
                    "station_id in uploader.ini\n")]),
    "a server_host of another site": (lambda f: bench_run(f, replies=[(404, [])] * 2), 7, [
        ("console", "the server answered 404\n" + NO_FORM),
        ("gprs.log", NO_FORM.replace("\n", "\r\n"))]),
    # With the outbox, lines are numbered as in tosend.txt, not by their place in outbox.txt.
    "a bad field under the outbox": (lambda f: bench_run(f, tosend=b"13 2 417\n13 2 x\n",
                                                         ini={"outbox": "yes"}), 8, [
        ("console", "\nLine 2 of tosend.txt skipped: field 3 is not a whole number\n")]),
    "a line given up under the outbox": (lambda f: bench_run(
            f, tosend=b"13 2 417\n", replies=[(404, [])] * 2, ini={"outbox": "yes"}), 7, [
        ("gprs.log", "Error: Line 1 given up after 1 offer: hour 13, block 2; the server "
                     "answered 404\r\n")]),
    "Ctrl-C after two of four lines": (stop_after_two, 7, [
        ("console", "\n" + KEPT + "\n"), ("runs.log", ": " + KEPT + " (exit code 7, ")]),
}


class KeeperMistakes(unittest.TestCase):
    def test_each_mistake_names_what_to_do(self):
        def run(name):
            with tempfile.TemporaryDirectory(prefix="mistake-") as folder:
                folder = os.path.realpath(folder)  # as the uploader names it
                return folder, MISTAKES[name][0](folder)

        with ThreadPoolExecutor(len(MISTAKES)) as pool:
            outcomes = dict(zip(MISTAKES, pool.map(run, MISTAKES)))
        for name, (folder, result) in outcomes.items():
            _, code, texts = MISTAKES[name]
            with self.subTest(name):
                self.assertEqual(result.code, code, result.console[-1500:])
                for where, text in texts:
                    shown = result.console if where == "console" else result.logs[where]
                    self.assertIn(text.replace("{folder}", folder), shown)

    def test_no_settings_file_writes_nothing(self):
        with tempfile.TemporaryDirectory(prefix="mistake-") as folder:
            result = no_settings_file(os.path.realpath(folder))
            elsewhere = os.path.realpath(Path(folder) / "elsewhere")
        self.assertEqual(result.code, 6)
        self.assertEqual(result.console, f"{elsewhere}/uploader.ini: cannot be opened (No such "
                                         "file or directory)\n")
        self.assertEqual(result.files, [])


if __name__ == "__main__":
    unittest.main()

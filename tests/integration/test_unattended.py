"""The uploader as a scheduled task runs it: upload files as editors and loggers leave them, a
wrong PIN on every run, and the server's statuses, each with the requests it costs and the
exit code. The module is the project's simulator; the server is a scripted HTTP peer on
loopback that answers each request with the status its case names and records what came.

    test_unattended.py Unattended.test_upload_files

Environment: UPLOADER.
"""

import fnmatch
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import parse_qs

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402

UPLOADER = os.path.abspath(os.environ.get("UPLOADER", "uploader"))
PIN = "7391"
WRONG_PIN = "1111"
FAST = {"read_mode": "fast", "pause_on_error": "no"}
REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout",
           413: "Content Too Large", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable"}
SCHEDULE_SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "linux" / "upload.sh"
RUN_SECONDS = 240  # a bound far above any case's run


class ScriptedServer:
    """An HTTP peer on loopback. The nth request (from 1) gets replies[n - 1] when there is
    one, else 200 with the body OK; a reply is (status, extra header lines[, HTTP version]).
    The connection stays open whatever the reply says, so that only the reply can tell the
    uploader to make a new one. on_request(n) runs before the nth reply is sent. Every
    request's form fields are kept, in arrival order, and the connections are counted."""

    def __init__(self, replies=(), on_request=None):
        self.replies, self.on_request = list(replies), on_request
        self.forms = []
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            thread = threading.Thread(target=self._serve, args=(connection,))
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection):
        connection.settimeout(0.2)
        pending = b""
        with connection:
            while not self.stopping.is_set():
                pending = pending.lstrip(b"\r\n")  # the CR LF a request sends after its body
                header_end = pending.find(b"\r\n\r\n")
                length = (int(re.search(rb"(?im)^content-length:\s*(\d+)", pending).group(1))
                          if header_end >= 0 else 0)
                if header_end < 0 or len(pending) < header_end + 4 + length:
                    try:
                        chunk = connection.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        return
                    pending += chunk
                    continue
                body = pending[header_end + 4:header_end + 4 + length]
                pending = pending[header_end + 4 + length:]
                self._answer(connection, body)

    def _answer(self, connection, body):
        self.forms.append({k: v[0] for k, v in parse_qs(body.decode()).items()})
        number = len(self.forms)
        if self.on_request is not None:
            self.on_request(number)
        status, headers, version = (tuple(self.replies[number - 1]) + ("1.1",))[:3] \
            if number <= len(self.replies) else (200, [], "1.1")
        text = b"OK" if status == 200 else b""
        connection.sendall((f"HTTP/{version} {status} {REASONS[status]}\r\n" +
                            "".join(h + "\r\n" for h in headers) +
                            f"Content-Length: {len(text)}\r\n\r\n").encode() + text)

    def lines(self):
        """The upload lines that came, as (hour, block_id, data)."""
        return [(int(f["hour"]), int(f["block_id"]), int(f["data"])) for f in self.forms]

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)
        self.listener.close()


class Bench:
    """The simulator wired to a scripted server, in a folder of its own, with uploader.ini."""

    def __init__(self, folder, replies=(), on_request=None, sim=(), ini=None):
        self.folder = Path(folder)
        (self.folder / "peers").mkdir()
        self.server = ScriptedServer(replies, on_request)
        try:
            self.sim = station.start_sim(self.folder / "peers", [
                "--pin", PIN, "--latency", "0.2", "--port-map", f"80={self.server.port}", *sim],
                lifetime=RUN_SECONDS * 4)
        except BaseException:
            self.server.stop()
            raise
        self.settings = {"server_address": "127.0.0.1", "server_host": "localhost",
                         "password": "secretpw", "pin": PIN, "port": self.sim.link, **FAST,
                         **(ini or {})}
        self.write_ini()

    def write_ini(self, **changes):
        self.settings.update(changes)
        station.write_ini(self.folder / "uploader.ini", self.settings)

    def run(self, tosend=None):
        if tosend is not None:
            (self.folder / "tosend.txt").write_bytes(tosend)
        result = station.run(UPLOADER, self.folder, RUN_SECONDS)
        assert not result.timed_out, result.out[-2000:]
        return result

    def file(self, name):
        path = self.folder / name
        return path.read_bytes() if path.is_file() else None

    def close(self):
        self.sim.stop()
        self.server.stop()


def utf16(text, byte_order):
    return text.encode("utf-16-le" if byte_order == "le" else "utf-16-be")


THREE = "13 2 417\r\n14 2 421\r\n15 2 398\r\n"
THREE_LINES = [(13, 2, 417), (14, 2, 421), (15, 2, 398)]
NEW_LINE = b"16 2 400\n"
CHANGED = "tosend.txt changed during the run; its new lines are for the next run"


def rewrite_in_place(folder):
    def on_request(number):
        if number == 1:  # the logger overwrites the file from its start, a longer one
            with open(Path(folder) / "tosend.txt", "r+b") as file:
                file.write(b"33 4418 9\n44 4418 4\n55 4418 5\n66 4418 6\n")
    return on_request


def replace_by_rename(folder):
    def on_request(number):
        if number == 1:
            new = Path(folder) / "tosend.new"
            new.write_bytes(THREE.encode() + NEW_LINE)
            os.replace(new, Path(folder) / "tosend.txt")
    return on_request


# name: (the file's bytes, a change the server makes during the run or None, the lines that must
# reach the server, the exit code, the summary's or the cause's text)
UPLOAD_FILES = {
    "utf16_le_notepad": ("\ufeff" + THREE + "16 2 400\r\n", "le", None,
                         THREE_LINES + [(16, 2, 400)], 0, "Delivered 4 of 4 lines; 0 given up"),
    "utf16_be": ("\ufeff" + THREE, "be", None, THREE_LINES, 0, "Delivered 3 of 3 lines"),
    "cr_only": (THREE.replace("\r\n", "\r"), None, None, THREE_LINES, 0, "Delivered 3 of 3"),
    "blank_lines": ("\r\n13 2 417\r\n \t\r\n\r\n14 2 421\r\n\r\n", None, None,
                    THREE_LINES[:2], 0, "Delivered 2 of 2 lines; 0 given up; 0 skipped"),
    "a_header_line": ("hour block data\n13 2 417\n", None, None, THREE_LINES[:1], 8,
                      "Delivered 1 of 2 lines; 0 given up; 1 skipped; the skipped lines were "
                      "not delivered"),
    "two_readings_on_a_line": ("13 2 417 14 2 421\n15 2 398\n", None, None, THREE_LINES[2:], 8,
                               "Delivered 1 of 2 lines; 0 given up; 1 skipped; the skipped "
                               "lines were not delivered"),
    "nul_bytes_no_mark": (THREE, "le-no-mark", None, [], -1,
                          "tosend.txt: holds NUL bytes and no byte order mark"),
    "rewritten_in_place": (THREE, None, rewrite_in_place, THREE_LINES, 8, CHANGED),
    "replaced_by_rename": (THREE, None, replace_by_rename, THREE_LINES, 8, CHANGED),
}


REFUSED = "The server refused the request ({}): check password and station_id in uploader.ini"
TWO = b"13 2 417\n14 2 421\n"


def given_up(status, offers=1):
    return (f"Line 1 given up after {offers} offer{'s' if offers > 1 else ''}: hour 13, block 2; "
            f"the server answered {status}")


# name: (the replies, tosend.txt, the requests that reach the server, the connections made,
# the exit code, a text that the console and gprs.log hold, and runs.log too when the run stops)
STATUSES = {
    "401": ([(401, [])], TWO, 1, 1, 7, REFUSED.format(401)),
    "403": ([(403, [])], TWO, 1, 1, 7, REFUSED.format(403)),
    "429": ([(429, [("Retry-After: 3600")])], TWO, 1, 1, 7, "The server asks to wait (429)"),
    "404": ([(404, [])], TWO, 2, 1, 7, given_up(404)),
    "405": ([(405, [])], TWO, 2, 1, 7, given_up(405)),
    "413": ([(413, [])], TWO, 2, 1, 7, given_up(413)),
    "400 once": ([(400, [])], TWO, 3, 1, 0, None),
    "400 twice": ([(400, []), (400, [])], TWO, 3, 1, 7, given_up(400, 2)),
    "408 once": ([(408, [])], TWO, 3, 1, 0, None),
    "500 then 503": ([(500, []), (503, [])], TWO, 4, 1, 0, None),
    "kept alive": ([], TWO, 2, 1, 0, None),
    "Connection: close": ([(200, ["Connection: close"])], TWO, 2, 2, 0, None),
    "HTTP/1.0": ([(200, [], "1.0")], TWO, 2, 2, 0, None),
    "HTTP/1.0 kept alive": ([(200, ["Connection: keep-alive"], "1.0")], TWO, 2, 1, 0, None),
}


# The file that runs the uploader on a schedule, in its own folder, and then deletes, renames or
# keeps tosend.txt. name: (tosend.txt, simulator switches, exit code, what is left of the file)
SCHEDULES = {
    "all delivered": (b"13 2 417\n", [], 0, []),
    "a header line": (b"hour block data\n13 2 417\n", [], 8, ["tosend-*.txt"]),
    "no connection": (b"13 2 417\n", ["--reject-context"], 7, ["tosend.txt"]),
}


def check_schedules(test, outcomes):
    """outcomes: name -> (exit code, names of the tosend*.txt files left, their bytes)."""
    for name, (code, left, kept) in outcomes.items():
        tosend, _, expected_code, expected_left = SCHEDULES[name]
        with test.subTest(name):
            test.assertEqual(code, expected_code)
            test.assertEqual(len(left), len(expected_left), left)
            for found, pattern in zip(left, expected_left):
                test.assertTrue(fnmatch.fnmatch(found, pattern), found)
            test.assertEqual(kept, [tosend] * len(left))


def file_bytes(text, encoding):
    if encoding is None:
        return text.encode()
    if encoding == "le-no-mark":
        return utf16(text, "le")
    return utf16(text, encoding)


def exit_code(result):
    return result.returncode - 256 if result.returncode > 127 else result.returncode


class Unattended(unittest.TestCase):
    def test_upload_files(self):
        def run(name):
            text, encoding, change, _, _, _ = UPLOAD_FILES[name]
            with tempfile.TemporaryDirectory(prefix=f"{name}-") as folder:
                bench = Bench(folder, on_request=change and change(folder))
                try:
                    result = bench.run(file_bytes(text, encoding))
                    return result, bench.server.lines(), bench.file("runs.log")
                finally:
                    bench.close()

        with ThreadPoolExecutor(len(UPLOAD_FILES)) as pool:
            outcomes = dict(zip(UPLOAD_FILES, pool.map(run, UPLOAD_FILES)))
        for name, (result, lines, runs_log) in outcomes.items():
            _, _, _, expected, code, text = UPLOAD_FILES[name]
            with self.subTest(name):
                self.assertEqual(lines, expected, result.out[-1500:])
                self.assertEqual(exit_code(result), code, result.out[-1500:])
                self.assertIn(text, result.out)
                self.assertNotIn(" skipped: ", result.out if code != 8 else "")
                self.assertIn(f"(exit code {code}, uploader ".encode(), runs_log)

    def test_server_statuses(self):
        def run(name):
            replies, tosend, _, _, _, _ = STATUSES[name]
            with tempfile.TemporaryDirectory(prefix="status-") as folder:
                bench = Bench(folder, replies=replies)
                try:
                    result = bench.run(tosend)
                    return (result, len(bench.server.forms), bench.server.connections,
                            bench.file("gprs.log") or b"", bench.file("runs.log"))
                finally:
                    bench.close()

        with ThreadPoolExecutor(len(STATUSES)) as pool:
            outcomes = dict(zip(STATUSES, pool.map(run, STATUSES)))
        for name, (result, requests, connections, gprs_log, runs_log) in outcomes.items():
            _, _, expected_requests, expected_connections, code, text = STATUSES[name]
            with self.subTest(name):
                self.assertEqual((requests, connections, exit_code(result)),
                                 (expected_requests, expected_connections, code),
                                 result.out[-1500:])
                if text is not None:
                    self.assertIn(text, result.out)
                    self.assertIn(text.encode(), gprs_log)
                if text is not None and not text.startswith("Line"):
                    self.assertIn(text.encode(), runs_log)

    def test_the_schedule_script_deletes_only_what_was_delivered(self):
        # packaging/linux/upload.sh started from another folder, as cron and systemd do.
        def run(name):
            tosend, sim, _, _ = SCHEDULES[name]
            with tempfile.TemporaryDirectory(prefix="schedule-") as folder:
                bench = Bench(folder, sim=sim)
                try:
                    shutil.copy(UPLOADER, Path(folder) / "uploader")
                    shutil.copy(SCHEDULE_SCRIPT, folder)
                    (Path(folder) / "tosend.txt").write_bytes(tosend)
                    result = station.run(Path(folder) / "upload.sh", "/", RUN_SECONDS)
                    left = sorted(p.name for p in Path(folder).glob("tosend*.txt"))
                    kept = [(Path(folder) / name).read_bytes() for name in left]
                    return exit_code(result), left, kept
                finally:
                    bench.close()

        with ThreadPoolExecutor(len(SCHEDULES)) as pool:
            check_schedules(self, dict(zip(SCHEDULES, pool.map(run, SCHEDULES))))

    def test_a_refused_pin_is_not_offered_again(self):
        # Three runs of a schedule on one module: the wrong PIN is sent once, then kept back
        # (the SIM counts one wrong PIN, not three); the corrected PIN is sent and the run
        # delivers.
        with tempfile.TemporaryDirectory(prefix="pin-guard-") as folder:
            bench = Bench(folder, ini={"pin": WRONG_PIN})
            self.addCleanup(bench.close)
            state = Path(folder) / "pin_refused.txt"
            runs = []
            for pin in (WRONG_PIN, WRONG_PIN, PIN):
                bench.write_ini(pin=pin)
                before = len(bench.sim.commands())
                result = bench.run(b"13 2 417\n")
                runs.append((exit_code(result), [c for c in bench.sim.commands()[before:]
                                                 if c.startswith("AT+CPIN=")], result.out))
            self.assertEqual([(code, pins) for code, pins, _ in runs],
                             [(100, [f"AT+CPIN={WRONG_PIN}"]), (100, []), (0, [f"AT+CPIN={PIN}"])])
            self.assertIn("Wrong PIN code", runs[0][2])
            self.assertIn(f"The SIM refused this PIN before, as {state} records: it is not "
                          "offered again, so that the SIM does not lock itself. Correct pin in "
                          "uploader.ini, or delete that file (a new SIM with the same PIN), to "
                          "try again\n", runs[1][2])
            self.assertEqual(bench.server.lines(), [(13, 2, 417)])
            record = state.read_bytes()
            self.assertRegex(record, rb"\A# [^\r\n]*\r\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                                     rb"pbkdf2-sha256 50000 [0-9a-f]{32} [0-9a-f]{64}\r\n\Z")
            self.assertNotIn(WRONG_PIN.encode(), record)

    def test_an_unwritable_pin_state_file_keeps_the_pin_back(self):
        # The offer cannot be recorded first, or the file not read whole: no PIN goes out, and
        # a FIFO does not hold the run.
        for name, make in (("a folder", Path.mkdir), ("a FIFO", os.mkfifo)):
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="pin-guard-") as folder:
                bench = Bench(folder)
                self.addCleanup(bench.close)
                state = Path(folder) / "pin_refused.txt"
                make(state)
                result = bench.run(b"13 2 417\n")
                self.assertEqual(exit_code(result), 100)
                self.assertFalse([c for c in bench.sim.commands() if c.startswith("AT+CPIN=")])
                self.assertIn(f"{state} cannot be read whole (not a regular file, damaged, or "
                              "more than 8 records): no PIN is offered", result.out)


if __name__ == "__main__":
    unittest.main()

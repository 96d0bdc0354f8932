"""Exit codes of the uploader that need no module: settings errors and ports that cannot be opened.

Each test runs the real binary (path in $UPLOADER; under $EMULATOR, if set, for a cross build)
in its own temporary folder, stdin empty.
"""
import os
import re
import select
import subprocess
import tempfile
import time
import unittest

UPLOADER = os.path.abspath(os.environ["UPLOADER"])
VERSION = os.environ["STATION_VERSION"].encode()  # the project's, which every runs.log line names
EMULATOR = os.environ.get("EMULATOR", "").split()
PIN = "73916482"
PASSWORD = "Qx7secretZ"


def settings(**overrides):
    values = {
        "server_address": "127.0.0.1",
        "server_host": "localhost",
        "password": PASSWORD,
        "pin": PIN,
        "port": "/nonexistent/ttyS0",
    }
    values.update(overrides)
    return "".join(f"{key} = {value}\n" for key, value in values.items() if value is not None)


class UploaderFolder:
    """A temporary working folder with an optional uploader.ini."""

    def __init__(self, ini=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="uploader-exit-")
        self.path = self.tmp.name
        # A line to send, so that the run goes on from its first look to the port.
        with open(os.path.join(self.path, "tosend.txt"), "w") as f:
            f.write("13 2 417\n")
        if ini is not None:
            with open(os.path.join(self.path, "uploader.ini"), "w") as f:
                f.write(ini)

    def start(self, stdin=subprocess.DEVNULL):
        return subprocess.Popen(EMULATOR + [UPLOADER], cwd=self.path, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def runs_log(self):
        with open(os.path.join(self.path, "runs.log"), "rb") as f:
            return f.read()

    def run(self, timeout=20):
        proc = self.start()
        try:
            out, _ = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=5)
        return proc.returncode, out

    def close(self):
        self.tmp.cleanup()


def read_until(proc, marker, timeout):
    """Reads the process's output until marker shows up or the time runs out."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen


class SettingsErrors(unittest.TestCase):
    def check_exit_6(self, ini, must_name, folder=None):
        if folder is None:
            folder = UploaderFolder(ini)
            self.addCleanup(folder.close)
        code, out = folder.run()
        self.assertEqual(code, 6, out)
        self.assertIn(must_name.encode(), out)
        # Stopped before the port: nothing of the serial set-up was printed.
        self.assertNotIn(b"Serial port", out)
        self.assertNotIn(PIN.encode(), out)
        self.assertNotIn(PASSWORD.encode(), out)
        return out

    def test_missing_file(self):
        self.check_exit_6(None, "uploader.ini")

    def test_errors_never_show_secrets(self):
        cases = {
            "bad pin": settings(pin=PIN + "x"),
            "bad password": settings(password=PASSWORD + " " + PIN),
            "missing key": settings(server_host=None),
            "port with a comment": settings(port="/dev/ttyS0 ; my modem"),
            "pause in capitals": settings(pause_on_error="Yes"),
            "limit too high": settings(reconnect_limit="1001"),
        }
        for name, ini in cases.items():
            with self.subTest(name):
                self.check_exit_6(ini, "uploader.ini")


    def test_batches_without_the_outbox(self):
        for protocol in ("batch", "batch-or-form"):
            with self.subTest(protocol):
                out = self.check_exit_6(settings(protocol=protocol), "'protocol'")
                self.assertIn(b"'outbox' = yes", out)

    def test_settings_that_are_no_regular_file(self):
        # A FIFO would block its reader for ever and /dev/zero never end: both are refused.
        for name, make in (("fifo", os.mkfifo),
                           ("device", lambda path: os.symlink("/dev/zero", path))):
            with self.subTest(name):
                folder = UploaderFolder()
                self.addCleanup(folder.close)
                make(os.path.join(folder.path, "uploader.ini"))
                code, out = folder.run()
                self.assertEqual(code, 6, out)
                self.assertEqual(out, b"uploader.ini: is not a regular file\n")

    def test_trace_file_that_would_take_another_files_place(self):
        # name: (trace_file, how the folder is prepared, what the message names); each file
        # keeps its bytes.
        files = {"tosend.txt": b"13 2 417\n", "notes.txt": b"readings of May\n",
                 "pin_refused.txt": b"record\n", "gprs.log": b"Error: x\r\n"}
        cases = {
            "tosend.txt": ("tosend.txt", None, "names tosend.txt"),
            "its full path, other case": (None, None, "names tosend.txt"),
            "the settings": ("./uploader.ini", None, "names uploader.ini"),
            "the PIN guard": ("pin_refused.txt", None, "names pin_refused.txt"),
            "a log": ("gprs.log", None, "names gprs.log"),
            "a log not made yet": ("runs.log", None, "names runs.log"),
            "a link to tosend.txt": ("link.jsonl", "link", "names tosend.txt"),
            "another program's file": ("notes.txt", None, "notes.txt: the trace file holds "
                                                           "something other than a trace"),
            "a FIFO": ("trace.fifo", "fifo", "trace.fifo: the trace file is not a regular file"),
        }
        for name, (trace, prepare, must_name) in cases.items():
            with self.subTest(name):
                folder = UploaderFolder()
                self.addCleanup(folder.close)
                for file, data in files.items():
                    with open(os.path.join(folder.path, file), "wb") as f:
                        f.write(data)
                if trace is None:
                    trace = os.path.join(folder.path, "TOSEND.TXT")
                if prepare == "link":
                    os.symlink("tosend.txt", os.path.join(folder.path, trace))
                elif prepare == "fifo":
                    os.mkfifo(os.path.join(folder.path, trace))
                with open(os.path.join(folder.path, "uploader.ini"), "w") as f:
                    f.write(settings(trace_file=trace))
                self.check_exit_6(None, must_name, folder)
                for file, data in files.items():
                    with open(os.path.join(folder.path, file), "rb") as f:
                        self.assertEqual(f.read(), data, file)
        # A trace the uploader wrote goes on: this run ends at the missing port.
        folder = UploaderFolder(settings(trace_file="trace.jsonl"))
        self.addCleanup(folder.close)
        with open(os.path.join(folder.path, "trace.jsonl"), "wb") as f:
            f.write(b'{"t": 0.000, "dir": "run", "program": "uploader"}\n')
        code, out = folder.run()
        self.assertEqual(code, 1, out)

    def test_a_file_the_run_writes_that_is_no_regular_file(self):
        # A FIFO or a device would block the run beyond any stop: refused at start, named with
        # its path, before the port; the run ends by itself.
        device = lambda path: os.symlink("/dev/zero", path)
        for name, make, code, must_name in (
                ("gprs.log", os.mkfifo, 6, "gprs.log: the log is a FIFO or a device"),
                ("runs.log", os.mkfifo, 6, "runs.log: the log is a FIFO or a device"),
                ("save.log", device, 6, "save.log: the log is a FIFO or a device"),
                ("pin_refused.txt", os.mkfifo, 100, "pin_refused.txt cannot be read whole")):
            with self.subTest(name):
                folder = UploaderFolder(settings())
                self.addCleanup(folder.close)
                make(os.path.join(folder.path, name))
                returned, out = folder.run()
                self.assertEqual(returned, code, out)
                self.assertIn(must_name.encode(), out)
                self.assertNotIn(b"Serial port", out)

    def test_settings_error_is_recorded_in_runs_log(self):
        folder = UploaderFolder(settings(pin="12"))
        self.addCleanup(folder.close)
        code, _ = folder.run()
        self.assertEqual(code, 6)
        self.assertRegex(folder.runs_log(), re.compile(
            rb"\A" + TIME + rb" \(no settings\): uploader.ini, line 4: key 'pin' needs "
            rb"4 to 8 decimal digits \(exit code 6, uploader " + re.escape(VERSION) + rb"\)\r\n\Z"))


TIME = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


class PortErrors(unittest.TestCase):
    def test_missing_port(self):
        folder = UploaderFolder(settings())
        self.addCleanup(folder.close)
        code, out = folder.run()
        self.assertEqual(code, 1, out)
        self.assertEqual(out, b"Serial port configuration is started!\n"
                              b"CreateFile failed with error 2.\n"
                              b"/nonexistent/ttyS0: No such file or directory\n"
                              b"Check port in " + os.path.realpath(folder.path).encode() +
                              b"/uploader.ini (now "
                              b"/nonexistent/ttyS0): it must name the serial port of the "
                              b"module, free of other programs\n"
                              b"Press any key to continue . . . \n")
        self.assertRegex(folder.runs_log(), re.compile(
            rb"\A" + TIME + rb" /nonexistent/ttyS0: CreateFile failed with error 2\. "
            rb"/nonexistent/ttyS0: No such file or directory "
            rb"\(exit code 1, uploader " + re.escape(VERSION) + rb"\)\r\n\Z"))

    def test_key_press_wait_only_with_pause_on_error(self):
        # Console input stays open, as for a scheduled task: with "no" the run ends at once;
        # by default it waits until a key comes.
        for pause, ends_by_itself in (("no", True), ("yes", False)):
            with self.subTest(pause_on_error=pause):
                folder = UploaderFolder(settings(pause_on_error=pause))
                self.addCleanup(folder.close)
                proc = folder.start(stdin=subprocess.PIPE)
                self.addCleanup(lambda p=proc: (p.kill(), p.wait(timeout=5), p.stdout.close(),
                                                p.stdin.close()))
                seen = read_until(proc, b"Press any key" if not ends_by_itself else b"\0",
                                  timeout=10)
                if ends_by_itself:
                    self.assertEqual(proc.wait(timeout=10), 1)
                    self.assertNotIn(b"Press any key", seen)
                else:
                    self.assertIn(b"Press any key", seen)
                    self.assertIsNone(proc.poll())
                    proc.stdin.write(b"x")
                    proc.stdin.flush()
                    self.assertEqual(proc.wait(timeout=10), 1)

    def test_unwritable_runs_log_warns_once_and_keeps_the_exit_code(self):
        folder = UploaderFolder(settings())
        self.addCleanup(folder.close)
        os.mkdir(os.path.join(folder.path, "runs.log"))
        code, out = folder.run()
        self.assertEqual(code, 1, out)
        self.assertEqual(out.count(b"Warning: runs.log cannot be written; the run goes on\n"), 1)

    def test_port_held_by_another_process(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        ini = settings(port=os.ttyname(slave))

        holder_folder = UploaderFolder(ini)
        self.addCleanup(holder_folder.close)
        holder = holder_folder.start()
        self.addCleanup(lambda: (holder.kill(), holder.wait(timeout=5), holder.stdout.close()))
        seen = read_until(holder, b"successfully reconfigured", timeout=10)
        self.assertIn(b"successfully reconfigured", seen)

        second = UploaderFolder(ini)
        self.addCleanup(second.close)
        code, out = second.run()
        self.assertEqual(code, 1, out)
        self.assertIn(b"CreateFile failed with error ", out)
        self.assertIn(b": held by another program\n", out)
        self.assertIsNone(holder.poll(), "the first uploader should still hold the port")


class UnexpectedArguments(unittest.TestCase):
    def test_control_bytes_and_bytes_from_0x7f_on_are_shown_escaped(self):
        cases = {b"\x1b[2J\x7f\t": b"\\x1B[2J\\x7F\\x09"}
        # Bytes above ASCII reach a Windows program in its code page: it is not asked of one.
        if not EMULATOR or not os.path.basename(EMULATOR[0]).startswith("wine"):
            cases[b"\xc3\x81RV\xff"] = b"\\xC3\\x81RV\\xFF"
        for argument, shown in cases.items():
            with self.subTest(argument=argument), tempfile.TemporaryDirectory() as folder:
                run = subprocess.run(EMULATOR + [UPLOADER, argument], cwd=folder, timeout=20,
                                     stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertIn(b'uploader: unexpected argument "' + shown + b'"; uploader --help '
                              b"shows the usage", run.stderr)
                self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()

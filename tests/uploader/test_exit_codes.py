"""Exit codes of the uploader that need no module: settings errors and ports that cannot be opened.

Each test runs the real binary (path in $UPLOADER) in its own temporary folder, stdin empty.
"""
import os
import select
import subprocess
import tempfile
import time
import unittest

UPLOADER = os.path.abspath(os.environ["UPLOADER"])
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
        if ini is not None:
            with open(os.path.join(self.path, "uploader.ini"), "w") as f:
                f.write(ini)

    def start(self):
        return subprocess.Popen([UPLOADER], cwd=self.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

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
    def check_exit_6(self, ini, must_name):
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
        }
        for name, ini in cases.items():
            with self.subTest(name):
                self.check_exit_6(ini, "uploader.ini")


class PortErrors(unittest.TestCase):
    def test_missing_port(self):
        folder = UploaderFolder(settings())
        self.addCleanup(folder.close)
        code, out = folder.run()
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith(b"Serial port configuration is started!\n"
                                       b"CreateFile failed with error 2.\n"), out)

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
        self.assertIsNone(holder.poll(), "the first uploader should still hold the port")


if __name__ == "__main__":
    unittest.main()

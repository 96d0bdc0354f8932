"""uploader.exe under wine, through "COM6" to the module simulator and the reference server.

Where the issue asks for the native behaviour, the native uploader runs the same scenario at
the same time, on a station of its own, and the two outcomes are compared.

Environment: UPLOADER (native), UPLOADER_EXE, WINE_TEMPLATE (wine.py prepare), WINE, WINESERVER.
"""

import os
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import station  # noqa: E402
import wine  # noqa: E402

RUN_TIMEOUT = 240  # seconds; the longest scenario takes about two minutes


@dataclass
class Outcome:
    returncode: int
    console: bytes  # as the native build prints it
    commands: list
    requests: bytes
    rows: list
    gprs_log: bytes


def run_station(folder, windows, tosend, sim_args=(), ini=None):
    """Runs one uploader, native or under wine, on a station of its own in folder."""
    ini = dict(ini or {})
    if windows:
        ini["port"] = "COM6"
    with station.Station(folder, sim_args, ini=ini) as bench:
        if windows:
            with wine.Prefix(os.environ["WINE_TEMPLATE"], folder, com6=str(bench.link)) as prefix:
                result = bench.run_uploader([wine.WINE, os.environ["UPLOADER_EXE"]], tosend,
                                            RUN_TIMEOUT, env=prefix.environment)
            console = wine.native_text(result.stdout)
        else:
            result = bench.run_uploader(os.environ["UPLOADER"], tosend, RUN_TIMEOUT)
            console = result.stdout
        if result.timed_out:
            raise AssertionError(f"uploader still running after {RUN_TIMEOUT} s:\n{result.out}")
        return Outcome(result.returncode, console, bench.commands(), bench.tcp_sent(),
                       bench.rows(), bench.file("gprs.log"))


class UploaderUnderWineTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def folder(self, name):
        path = os.path.join(self.scratch, name)
        os.mkdir(path)
        return path

    def run_both(self, tosend, sim_args=()):
        """The native and the Windows outcome of one scenario, run side by side."""
        with ThreadPoolExecutor(2) as pool:
            native, windows = (pool.submit(run_station, self.folder(name), name == "windows",
                                           tosend, sim_args)
                               for name in ("native", "windows"))
            return native.result(), windows.result()

    def test_happy_path_matches_the_native_run(self):
        native, windows = self.run_both(["13 2 417", "14 3 -5"])
        self.assertEqual(windows.returncode, 0, windows.console)
        self.assertIn(b"Serial port COM6 successfully reconfigured.", windows.console)
        self.assertEqual(windows.rows, [(1, 13, 2, 417), (1, 14, 3, -5)])
        self.assertEqual(windows.commands, native.commands)
        self.assertEqual(windows.requests, native.requests)
        self.assertEqual(windows.rows, native.rows)
        self.assertEqual(windows.gprs_log, native.gprs_log)

    def test_no_connection_logs_the_native_run_bytes(self):
        # Ten failed attempts of all three kinds: rejected context, rejected connection
        # command, failed connection; the log holds the module's CR LF inside the entries.
        native, windows = self.run_both(
            ["13 2 417"], ["--reject-context", "2", "--reject-start", "2", "--connect-fail"])
        self.assertEqual(windows.returncode, 0, windows.console)
        self.assertEqual(windows.rows, [])
        self.assertIn(b"Analysis:\r\nThe value of contextCounter: 2\r\n"
                      b"The value of connectionCounter: 6\r\n"
                      b"The value of connectionCommandCounter: 2\r\n", windows.gprs_log)
        self.assertEqual(windows.gprs_log, native.gprs_log)

    def test_wrong_pin_ends_with_exit_code_100(self):
        windows = run_station(self.folder("windows"), True, ["13 2 417"], ini={"pin": "4321"})
        self.assertEqual(windows.returncode, 100, windows.console)
        self.assertIn(b"Wrong PIN code", windows.console)
        self.assertEqual(windows.commands[-1], "AT+CPIN=4321")
        self.assertEqual(windows.rows, [])

    def test_missing_port_ends_with_exit_code_1_after_the_key_press_without_console(self):
        # Standard input is /dev/null, as on CI: the key press must not wait for it.
        folder = self.folder("windows")
        station.write_ini(os.path.join(folder, "uploader.ini"),
                          {"server_address": "127.0.0.1", "server_host": "localhost",
                           "password": station.PASSWORD, "pin": station.PIN})
        with wine.Prefix(os.environ["WINE_TEMPLATE"], folder) as prefix:
            result = prefix.run(os.environ["UPLOADER_EXE"], folder, timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(b"CreateFile failed with error 2.\r\n", result.stdout)


if __name__ == "__main__":
    unittest.main()

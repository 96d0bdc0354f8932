"""server/stations.py against a running reference server: stations added, rotated, disabled and
enabled without a restart, the file hashed, the status and the CSV export."""

import csv
import fcntl
import io
import os
import pwd
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import body, request  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"


def run_tool(stations, db, *args):
    return station.run([station.PYTHON, TOOL, "--stations", stations, "--db", db, *args],
                       cwd=Path(stations).parent, timeout=60)


def upload(port, form):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(request(form))
        return read_reply(sock).status


class StationsToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())
        self.server = station.start_server(self.folder, {1: station.PASSWORD}, lifetime=100)
        self.addCleanup(self.server.stop)
        self.stations = self.server.stations_path

    def tool(self, *args, fails=False):
        result = run_tool(self.stations, self.server.db, *args)
        self.assertEqual(result.returncode != 0, fails, result.err)
        return result.out

    def upload(self, station_id, password, data=417):
        return upload(self.server.port, body(13, 2, data, password, station_id))

    def test_stations_are_managed_while_the_server_runs(self):
        password = self.tool("add", "5").strip()
        self.assertRegex(password, r"^[a-z]{20}$")
        self.assertEqual(self.upload(5, password), 200)
        self.tool("add", "5", fails=True)
        text = self.stations.read_text()
        self.assertNotIn(password, text)
        self.assertNotIn(station.PASSWORD, text)  # the plain entry was hashed along
        self.assertEqual(self.upload(1, station.PASSWORD), 200)
        rotated = self.tool("rotate", "5").strip()
        cases = [("rotate", [(password, 403), (rotated, 200)]),
                 ("disable", [(password, 403), (rotated, 403)]),
                 ("enable", [(password, 403), (rotated, 200)])]
        for command, expected in cases:
            with self.subTest(command):
                if command != "rotate":
                    self.tool(command, "5")
                self.assertEqual([(pw, self.upload(5, pw)) for pw, _ in expected], expected)
        self.assertEqual(self.tool("list"), "1 enabled\n5 enabled\n")
        self.tool("rotate", "6", fails=True)

    def test_changes_at_once_all_land_and_no_reader_sees_a_broken_file(self):
        # 20 adds and 5 rotations at once, while a reader and the server read the file. Each
        # may wait long for the lock (a loaded machine), so that all land whatever the timing.
        broken, done = [], threading.Event()

        def read_all_the_time():
            while not done.is_set():
                text = self.stations.read_text()
                if not text.splitlines():
                    broken.append(text)
        reader = threading.Thread(target=read_all_the_time)
        reader.start()
        commands = [("add", str(100 + number)) for number in range(20)] + [("rotate", "1")] * 5
        runs = []
        try:
            for command in commands:
                runs.append(subprocess.Popen(
                    [station.PYTHON, TOOL, "--stations", self.stations, "--lock-wait", "120",
                     *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            results = [(run.communicate(timeout=150), run.returncode) for run in runs]
        finally:
            done.set()
            reader.join(10)
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.wait(10)
        self.assertEqual([code for _, code in results], [0] * len(commands),
                         [err for (_, err), _ in results])
        passwords = [out.strip() for (out, _), _ in results]
        self.assertEqual(broken, [])
        self.assertEqual(sorted(self.tool("list").splitlines()),
                         sorted(f"{id} enabled" for id in ["1"] + [c[1] for c in commands[:20]]))
        for (_, station_id), password in zip(commands[:20], passwords):
            self.assertEqual(self.upload(int(station_id), password), 200)
        self.assertEqual(sorted(self.upload(1, password) for password in passwords[20:]),
                         [200] + [403] * 4)
        self.assertNotIn("no station", self.server.log())
        with open(f"{self.stations}.lock", "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            before = self.stations.read_text()
            result = run_tool(self.stations, self.server.db, "--lock-wait", "0.5", "add", "7")
            self.assertEqual(result.returncode, 1)
            self.assertIn("lock for more than 0.5 s; nothing changed", result.err)
            self.assertEqual(self.stations.read_text(), before)

    def test_a_bad_line_is_skipped_and_a_repeated_id_takes_the_first_entry(self):
        with open(self.stations, "a") as file:
            file.write("seven = x\n1 = otherpwd\n")
        self.assertEqual(self.upload(1, station.PASSWORD), 200)
        self.assertEqual(self.upload(1, "otherpwd"), 403)
        log = self.server.log()
        self.assertIn("stations.txt:2: expected 'station_id = password'; line skipped", log)
        self.assertIn("stations.txt:3: station 1 again; the first entry counts", log)

    def test_a_file_it_cannot_find_is_named_by_its_full_path(self):
        elsewhere = Path(self.enterContext(tempfile.TemporaryDirectory())).resolve()
        cases = [(["--stations", "missing.txt", "rotate", "1"],
                  f"{elsewhere}/missing.txt: No such file or directory"),
                 (["--stations", "missing.txt", "list"],
                  f"{elsewhere}/missing.txt: No such file or directory"),
                 (["--stations", self.stations, "rotate", "9"],
                  f"station 9 is not in {self.stations}"),
                 (["--operators", "ops.txt", "operator", "remove", "ops"],
                  f"operator ops is not in {elsewhere}/ops.txt"),
                 (["migrate", "--db", "old.db"], f"{elsewhere}/old.db: no such database")]
        for args, message in cases:
            with self.subTest(args):
                result = station.run([station.PYTHON, TOOL, *args], elsewhere, timeout=60)
                self.assertEqual((result.returncode, result.err), (1, message + "\n"))

    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another user takes root")
    def test_owner_gives_a_new_file_to_the_web_servers_user(self):
        user = pwd.getpwnam("nobody")
        for args in (["--stations", "new.txt", "add", "1"],
                     ["--operators", "ops.txt", "operator", "add", "ops"]):
            with self.subTest(args):
                result = station.run([station.PYTHON, TOOL, "--owner", "nobody", *args],
                                     self.folder, timeout=60)
                self.assertEqual(result.returncode, 0, result.err)
                written = (Path(self.folder) / args[1]).stat()
                self.assertEqual((written.st_uid, written.st_gid, written.st_mode & 0o777),
                                 (user.pw_uid, user.pw_gid, 0o600))

    def test_status_and_export(self):
        password = self.tool("add", "5").strip()
        for data in (417, 418, 418):  # the last is a resend
            self.assertEqual(self.upload(1, station.PASSWORD, data), 200)
        status = self.tool("status", fails=True).splitlines()
        self.assertEqual(status[0], "STATIONS CRITICAL - 1 silent, 0 warnings | stations=2"
                                    " silent=1 warnings=0 ok=1")
        # station 1 began with a password in the clear: hashed by the tool, but weak
        self.assertRegex(status[2], r"^ +1  - +enabled  20[0-9-]+T[0-9:]+Z, 0 min ago +2 +- +-"
                                    r" +-; weak secret, rotate$")
        self.assertRegex(status[3], r"^ +5  - +enabled  never +0 +- +- +-$")
        self.assertEqual(status[4], "silent for more than 24 h: 5")
        self.assertEqual(self.upload(5, password), 200)
        self.assertEqual(self.tool("status", "--silent", "1").splitlines()[-2],
                         "silent for more than 1 h: none")
        cases = [
            ("readings", [], "station_id,hour,block_id,data,first_arrival,last_arrival,arrivals,reading_time",
             [("1", "13", "2", "417", 1), ("1", "13", "2", "418", 2), ("5", "13", "2", "417", 1)]),
            ("one station", ["--station", "5"], None, [("5", "13", "2", "417", 1)]),
            ("arrivals", ["--arrivals", "--station", "1"],
             "station_id,hour,block_id,data,arrival,address,reading_time",
             [("1", "13", "2", "417"), ("1", "13", "2", "418"), ("1", "13", "2", "418")]),
            ("since a later time", ["--since", "2999-01-01T00:00"], None, []),
            ("until a later time", ["--until", "2999-01-01T00:00Z", "--station", "5"], None,
             [("5", "13", "2", "417", 1)]),
        ]
        for name, args, header, expected in cases:
            with self.subTest(name):
                out = self.tool("export", *args)
                self.assertTrue(out.endswith("\r\n") and "\n" not in out.replace("\r\n", ""))
                rows = list(csv.reader(io.StringIO(out, newline="")))
                if header:
                    self.assertEqual(",".join(rows[0]), header)
                if args[:1] == ["--arrivals"]:
                    self.assertEqual([tuple(row[:4]) for row in rows[1:]], expected)
                    self.assertEqual({row[5] for row in rows[1:]}, {"127.0.0.1"})
                else:
                    self.assertEqual([(*row[:4], int(row[6])) for row in rows[1:]], expected)
                    self.assertTrue(all(row[4] <= row[5] for row in rows[1:]))


if __name__ == "__main__":
    unittest.main()

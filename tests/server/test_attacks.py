"""Clients that try to turn a server against its stations, as one table run against both
servers (the reference one, and process.php on Apache): during or right after each attack a
station uploads, and must be answered 200 within its deadline, its reading stored once.

    test_attacks.py ReferenceServerAttacks     test_attacks.py ProcessPhpAttacks
"""

import random
import selectors
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import quote_plus

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import body, request  # noqa: E402

sys.path.insert(0, str(station.REPO / "server"))
import station_passwords  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
PASSWORD = station_passwords.new_password()  # station 1's, as the tool makes them
DEADLINE = 30.0  # seconds a station waits for its reply
CROWD = 600  # silent connections from one address: more than upload_server.py's waiting room


class Attackers:
    """Connections that a thread keeps busy until stopped, each sending what next(conn)
    gives every pause seconds; every reply is read and dropped."""

    def __init__(self, port, count, sources, pause, data, come_back=True):
        self.stop_flag, self.come_back = threading.Event(), come_back
        self.socks = []
        for number in range(count):
            sock = socket.socket()
            sock.bind((sources[number % len(sources)], 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            self.socks.append(sock)
        self.thread = threading.Thread(target=self._run, args=(port, sources, pause, data))
        self.thread.start()

    def _run(self, port, sources, pause, data):
        due = {sock: time.monotonic() + random.uniform(0, pause[1]) for sock in self.socks}
        with selectors.DefaultSelector() as selector:
            for sock in self.socks:
                selector.register(sock, selectors.EVENT_READ)
            while not self.stop_flag.is_set():
                for key, _ in selector.select(0.02):
                    try:
                        if key.fileobj.recv(4096):
                            continue
                    except OSError:
                        pass
                    selector.unregister(key.fileobj)  # closed by the server: come back
                    key.fileobj.close()
                    del due[key.fileobj]
                    sock = self.come_back and self._reconnect(port, sources)
                    if sock:
                        selector.register(sock, selectors.EVENT_READ)
                        due[sock] = time.monotonic()
                now = time.monotonic()
                for sock, when in list(due.items()):
                    if when <= now:
                        due[sock] = now + random.uniform(*pause)
                        try:
                            sock.send(data)
                        except OSError:
                            pass
            for sock in due:
                sock.close()

    @staticmethod
    def _reconnect(port, sources):
        sock = socket.socket()
        try:
            sock.bind((random.choice(sources), 0))
            sock.settimeout(2)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            return sock
        except OSError:
            sock.close()
            return None

    def stop(self):
        self.stop_flag.set()
        self.thread.join(20)


class AttackCases:
    """Mixed into a unittest.TestCase whose start_peer(folder, stations) starts a server
    (.port, .db, .stations_path) and whose log() is the text of its log; SOURCE is the
    station's loopback address, HOGS the keep-alive attack as (connections, sources, pause)
    and TRICKLERS the slow one as (connections, sources)."""

    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())
        stations = {1: station_passwords.hash_password(PASSWORD), 8: "hogpw", 9: "oldplain"}
        self.peer = self.start_peer(self.folder, stations)
        self.addCleanup(self.peer.stop)
        self.data = 1000

    def upload(self, form=None, source=None, timeout=DEADLINE):
        """The station's upload of a new reading; its status."""
        if form is None:
            self.data += 1
            form = body(13, 2, self.data, PASSWORD)
        with socket.create_connection(("127.0.0.1", self.peer.port), timeout=timeout,
                                      source_address=(source or self.SOURCE, 0)) as sock:
            sock.sendall(request(form))
            return read_reply(sock).status

    def assert_served(self):
        self.assertEqual(self.upload(), 200)
        self.assert_stored_once()

    def assert_stored_once(self):
        with sqlite3.connect(self.peer.db) as db:
            count = db.execute("SELECT COUNT(*) FROM uploads WHERE station_id = 1 AND data = ?",
                               (self.data,)).fetchone()[0]
        self.assertEqual(count, 1)

    def during(self, attack, check):
        """Runs attack() in a thread while check() runs; both to their end."""
        thread = threading.Thread(target=attack)
        thread.start()
        try:
            check()
        finally:
            thread.join(120)

    def test_a_station_is_served_whatever_others_do(self):
        for name, attack in [
                ("rotations of another station at once", self.rotations),
                ("wrong passwords for 50 station ids from its address", self.neighbour),
                ("spellings of its id", self.spellings),
                ("a forged log line in a field name", self.forged_log_line),
                ("keep-alive connections that never rest", self.keep_alive_hogs),
                ("slowly trickling connections", self.tricklers),
                ("more silent connections than the server keeps waiting", self.crowd),
                ("its stations file with a byte order mark, then removed", self.stations_file)]:
            with self.subTest(name):
                self.assert_served()  # verified before the attack
                attack()
                self.assert_served()

    def rotations(self):
        # Each may wait long for the lock, so that all land on a loaded machine.
        runs = []
        for _ in range(10):
            runs.append(subprocess.Popen([station.PYTHON, TOOL, "--stations",
                                          self.peer.stations_path, "--lock-wait", "120",
                                          "rotate", "9"], stdout=subprocess.DEVNULL))
            self.addCleanup(lambda run=runs[-1]: run.poll() is None and (run.kill(), run.wait()))
        deadline = time.monotonic() + 120
        while any(run.poll() is None for run in runs) and time.monotonic() < deadline:
            self.assert_served()
        self.assertEqual([run.wait(60) for run in runs], [0] * len(runs))

    def neighbour(self):
        def attack():
            for station_id in range(1, 51):
                for _ in range(10):
                    self.upload(body(13, 2, 417, "wrongpassword", station_id))
        self.during(attack, lambda: [self.assert_served() for _ in range(5)])

    def spellings(self):
        cases = [("01", 200), ("00000000001", 200), ("%2B1", 400), ("+1", 400), ("-1", 400),
                 ("1.0", 400), ("0", 400), ("2147483648", 400), ("9999999999", 400)]
        self.data += 1
        for spelling, status in cases:
            form = body(13, 2, self.data, PASSWORD).replace("station_id=1", "station_id=" +
                                                            spelling)
            self.assertEqual((spelling, self.upload(form)), (spelling, status))
        self.assert_stored_once()
        with sqlite3.connect(self.peer.db) as db:  # a refusal names no station by them
            named = db.execute("SELECT station_id, station FROM refusals WHERE station_id IN"
                               " ('+1', '-1', '1.0', '0')").fetchall()
        self.assertEqual(sorted(named), [("+1", None), ("-1", None), ("0", None), ("1.0", None)])

    def forged_log_line(self):
        fake = "\n2026-05-04T13:00:02.513+00:00 10.1.2.3:40112 station=77777 200 hour=13 stored"
        form = body(13, 2, 417, PASSWORD).replace("&data=417", "&x" + quote_plus(fake) + "=1")
        self.assertEqual(self.upload(form), 400)
        lines = [line for line in self.log().splitlines() if "station=77777" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"unknown field x\\{1,2}x0a2026")  # Apache doubles the backslash

    def keep_alive_hogs(self):
        count, sources, pause = self.HOGS
        hogs = Attackers(self.peer.port, count, sources, pause,
                         request(body(13, 2, 1, "hogpw", station_id=8)))
        try:
            time.sleep(2 * pause[1])
            self.assert_served()
        finally:
            hogs.stop()

    def tricklers(self):
        count, sources = self.TRICKLERS
        slow = Attackers(self.peer.port, count, sources, (1.0, 2.0), b"P", come_back=False)
        try:
            time.sleep(1)
            self.assert_served()
        finally:
            slow.stop()

    def crowd(self):
        silent = Attackers(self.peer.port, CROWD, ["127.0.0.9"], (DEADLINE, DEADLINE), b"",
                           come_back=False)
        try:
            self.assert_served()
        finally:
            silent.stop()

    def stations_file(self):
        # Only this attack's part of the log: a rotation above may have met the file while it
        # was replaced, which keeps the stations read before too.
        logged_before = len(self.log())
        path = Path(self.peer.stations_path)
        path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
        self.assert_served()
        path.rename(path.with_suffix(".away"))
        for _ in range(3):
            self.assert_served()
        self.assertEqual(self.log()[logged_before:].count("the stations read before still count"),
                         1)
        path.with_suffix(".away").rename(path)


class ReferenceServerAttacks(AttackCases, unittest.TestCase):
    SOURCE = "127.0.0.1"
    HOGS = (32, ["127.0.0.1"], (0.5, 0.9))  # the slots' number, from the station's address
    TRICKLERS = (300, ["127.0.0.1"])

    def start_peer(self, folder, stations):
        return station.start_server(folder, stations, lifetime=300)

    def log(self):
        return self.peer.log()

    def test_numeric_options_are_checked_at_start(self):
        stations = Path(self.folder) / "stations.txt"
        for option, value in [("--resend-window", "nan"), ("--resend-window", "inf"),
                              ("--resend-window", "1e12"), ("--resend-window", "0"),
                              ("--max-connections", "0"), ("--idle-timeout", "-1"),
                              ("--port", "65536"), ("--max-hold", "nan")]:
            with self.subTest(option=option, value=value):
                result = station.run([station.PYTHON, station.SERVER, "--port", "0",
                                      "--stations", stations, option, value],
                                     cwd=self.folder, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.err.splitlines()), 1, result.err)
                self.assertIn(option, result.err)

    def test_without_a_stations_file_uploads_get_503(self):
        folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        server = station.Process("server", [
            station.PYTHON, station.SERVER, "--port", "0", "--port-file", folder / "port",
            "--db", folder / "uploads.db", "--stations", folder / "none.txt", "--lifetime", "60"],
            folder)
        self.addCleanup(server.stop)
        port = int(server.wait_for_file(folder / "port"))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(request(body(13, 2, 417)))
            reply = read_reply(sock)
        self.assertEqual((reply.status, reply.header("Retry-After")), (503, b"60"))


class ProcessPhpAttacks(AttackCases, unittest.TestCase):
    SOURCE = "127.0.0.5"
    # Three addresses at the virtual host's limit K, a request every 2 s on each connection.
    HOGS = (3 * station.APACHE_PER_ADDRESS, ["127.0.0.2", "127.0.0.3", "127.0.0.4"], (1.5, 2.0))
    TRICKLERS = (3 * station.APACHE_PER_ADDRESS, ["127.0.0.6", "127.0.0.7", "127.0.0.8"])

    def start_peer(self, folder, stations):
        apache = station.start_apache(folder, stations, lifetime=300)
        apache.stations_path = apache.root / "etc" / "stations.txt"
        return apache

    def log(self):
        return self.peer.errors()


if __name__ == "__main__":
    unittest.main()

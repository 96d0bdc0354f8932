"""Clients that try to turn a server against its stations, as one table run against both
servers (the reference one, and process.php on Apache): during or right after each attack a
station uploads, and must be answered 200 within its deadline, its reading stored once.

    test_attacks.py ReferenceServerAttacks     test_attacks.py ProcessPhpAttacks
"""

import base64
import os
import random
import selectors
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
from pathlib import Path
from urllib.parse import quote_plus

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import body, request  # noqa: E402

sys.path.insert(0, str(station.REPO / "server"))
import readings_db  # noqa: E402
import refusal_log  # noqa: E402
import station_passwords  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
PASSWORD = station_passwords.new_password()  # station 1's, as the tool makes them
DEADLINE = 30.0  # seconds a station waits for its reply
CROWD = 600  # silent connections from one address: more than upload_server.py's waiting room
SOON = 5.0  # seconds within which a station is answered while others send slowly
OPERATOR = station_passwords.new_password()  # the status page's operator "ops"
SECURITY_HEADERS = ("Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options",
                    "Referrer-Policy", "Cache-Control")


def owned_like_folder(path):
    """The database and its journal files owned as their folder, for a web server's user."""
    if os.geteuid() == 0:
        owner = Path(path).parent.stat()
        for file in Path(path).parent.glob(Path(path).name + "*"):
            os.chown(file, owner.st_uid, owner.st_gid)


def proxy_v2(address, port):
    """A PROXY protocol version 2 header of a TCP client over IPv4."""
    return (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + socket.inet_aton(address)
            + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big") + b"\x00\x50")


class Attackers:
    """Connections that a thread keeps busy until stopped, each sending what next(conn)
    gives every pause seconds; every reply is read and dropped."""

    def __init__(self, port, count, sources, pause, data, come_back=True, opening=b""):
        self.stop_flag, self.come_back, self.opening = threading.Event(), come_back, opening
        self.socks = []
        for number in range(count):
            sock = socket.socket()
            sock.bind((sources[number % len(sources)], 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            sock.sendall(opening)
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

    def _reconnect(self, port, sources):
        sock = socket.socket()
        try:
            sock.bind((random.choice(sources), 0))
            sock.settimeout(2)
            sock.connect(("127.0.0.1", port))
            sock.sendall(self.opening)
            sock.setblocking(False)
            return sock
        except OSError:
            sock.close()
            return None

    def stop(self):
        self.stop_flag.set()
        self.thread.join(20)


class AttackCases:
    """Mixed into a unittest.TestCase whose start_peer(folder, stations, operators) starts a
    server (.port, .db, .stations_path) with the status page for the operators file, whose
    status_socket(source) connects to that page's site and whose log() is the text of its log;
    SOURCE is the
    station's loopback address, HOGS the keep-alive attack as (connections, sources, pause),
    TRICKLERS the slow one as (connections, sources) and SLOW_BODIES the one whose heads are
    whole as (connections, sources)."""

    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())
        stations = {1: station_passwords.hash_password(PASSWORD), 8: "hogpw", 9: "oldplain",
                    60: "weakpw"}  # 60: no id the neighbour below guesses
        operators = Path(self.folder) / "operators.txt"
        operators.write_text(f"ops = {station_passwords.hash_password(OPERATOR)}\n")
        operators.chmod(0o600)
        self.peer = self.start_peer(self.folder, stations, operators)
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
                ("an added station while a neighbour guesses", self.add_while_guessed),
                ("wrong passwords for 50 station ids from its address", self.neighbour),
                ("spellings of its id", self.spellings),
                ("a forged log line in a field name", self.forged_log_line),
                ("keep-alive connections that never rest", self.keep_alive_hogs),
                ("slowly trickling connections", self.tricklers),
                ("bodies trickling in after a whole head", self.slow_bodies),
                ("more silent connections than the server keeps waiting", self.crowd),
                ("its stations file with a byte order mark, then removed", self.stations_file),
                ("idle connections to the status page's site", self.idle_at_status_site),
                ("60 wrong passwords at once for a weak station", self.weak_station_burst),
                ("wrong operator logins at once", self.operator_burst),
                ("error replies of the status page", self.status_errors),
                ("400s of distinct field names in its name", self.refusal_flood),
                ("a neighbour's 200,000 readings in 20,000 block ids", self.huge_station)]:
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

    def add_while_guessed(self):
        """A neighbour on the station's address keeps its password checks used up while another
        station is added: the station's remembered password still counts, without a check."""
        stop = threading.Event()

        def guess():
            while not stop.is_set():
                self.upload(body(13, 2, 417, "wrongpassword", 77))

        def guessers():  # a few at once: more checks than H even where one takes 30 ms
            threads = [threading.Thread(target=guess) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)

        def add_then_upload():
            time.sleep(2)  # the address's burst of checks used up
            try:
                result = station.run([station.PYTHON, TOOL, "--stations", self.peer.stations_path,
                                      "add", "20"], self.folder, 60)
                self.assertEqual(result.returncode, 0, result.err)
                self.assert_served()
            finally:
                stop.set()
        self.during(guessers, add_then_upload)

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
        for spelling, status in cases:  # from an address of their own: each gets its row
            form = body(13, 2, self.data, PASSWORD).replace("station_id=1", "station_id=" +
                                                            spelling)
            self.assertEqual((spelling, self.upload(form, "127.0.0.32")), (spelling, status))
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

    def slow_bodies(self):
        """A whole head announcing a body of 1,000 bytes, then a byte every 2 s, from other
        addresses: the station is answered within SOON."""
        count, sources = self.SLOW_BODIES
        head = (b"POST /gsm/process.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                b"application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n")
        slow = Attackers(self.peer.port, count, sources, (2.0, 2.0), b"x", opening=head)
        try:
            time.sleep(4)
            for _ in range(3):
                self.assertEqual(self.upload(timeout=SOON), 200)
                self.assert_stored_once()
        finally:
            slow.stop()

    def crowd(self):
        silent = Attackers(self.peer.port, CROWD, ["127.0.0.9"], (DEADLINE, DEADLINE), b"",
                           come_back=False)
        try:
            self.assert_served()
        finally:
            silent.stop()

    def status_request(self, data, source="127.0.0.1"):
        with self.status_socket(source) as sock:
            sock.sendall(data)
            return read_reply(sock)

    def status_get(self, target, name="ops", password=OPERATOR, source="127.0.0.1"):
        """The status of the page at target; its body in self.page."""
        login = base64.b64encode(f"{name}:{password}".encode()).decode()
        reply = self.status_request(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
                                    f"Authorization: Basic {login}\r\nConnection: close\r\n"
                                    "\r\n".encode(), source)
        self.page = reply.body.decode("utf-8")
        return reply.status

    def at_once(self, count, send):
        """The results of count calls of send(number) at once."""
        results = [None] * count
        threads = [threading.Thread(target=lambda number=number: results.__setitem__(
            number, send(number))) for number in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(2 * DEADLINE)
        return results

    def idle_at_status_site(self):
        """200 connections from one address that never begin to speak to the status page's
        site, coming back when closed: the uploads' site still serves the station."""
        idle = Attackers(self.status_port(), 200, ["127.0.0.20"], (DEADLINE, DEADLINE), b"")
        try:
            for _ in range(4):  # the workers a site without limits loses fill in about 30 s
                time.sleep(10)
                self.assert_served()
        finally:
            idle.stop()

    def weak_station_burst(self):
        """Guesses sent at once cannot pass the limit: of 60, exactly 10 are checked."""
        sources = ["127.0.0.21", "127.0.0.22", "127.0.0.23"]  # within H and K each
        statuses = self.at_once(60, lambda number: self.upload(
            body(13, 2, 417, f"guess{number}", 60), sources[number % 3]))
        self.assertEqual(sorted(set(statuses)), [403, 429])
        self.assertEqual(statuses.count(403), 10)

    def operator_burst(self):
        def guess(number):  # again while the site refuses connections beyond its limit
            for _ in range(100):
                try:
                    return self.status_get("/status", password=f"guess{number}",
                                           source="127.0.0.24")
                except OSError:
                    time.sleep(0.1)
            return None
        statuses = self.at_once(30, guess)
        self.assertEqual(sorted(set(statuses)), [401, 429])
        self.assertEqual(statuses.count(401), 10)

    def status_errors(self):
        """Every reply of the status page's site carries its security headers, the server's
        own errors too."""
        cases = [("no login", b"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n", 401),
                 ("another method", b"POST /status HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Length: 0\r\n\r\n", 405),
                 ("another path", b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404),
                 ("a malformed request", b"GET /status HTTP/1.1\r\nHost: localhost\r\n"
                  b"bad header\r\n\r\n", 400)]
        for name, data, status in cases:
            reply = self.status_request(data)
            self.assertEqual((name, reply.status), (name, status))
            for header in SECURITY_HEADERS:
                self.assertIsNotNone(reply.header(header), (name, header))
        self.assertEqual(self.status_get("/status/2147483648"), 404)
        self.assertEqual(self.status_get("/status/9999999999"), 404)

    def refusal_flood(self):
        """One address's flood of malformed forms in the station's name is counted, not logged
        row by row: a guesser's row from another address stays, and the station's last
        refusal is of a whole form, not the flood's text."""
        self.assertEqual(self.upload(body(13, 2, 417, "wrongpassword"), "127.0.0.30"), 403)
        flood = 300
        for number in range(flood):
            form = body(13, 2, 417, PASSWORD).replace("&data=417", f"&x{number}=1")
            self.assertEqual(self.upload(form, "127.0.0.31"), 400)
        with sqlite3.connect(self.peer.db) as db:
            rows, refused = db.execute("SELECT COUNT(*), SUM(times) FROM refusals"
                                       " WHERE address = '127.0.0.31'").fetchone()
            guesser = db.execute("SELECT status, reason FROM refusals"
                                 " WHERE address = '127.0.0.30'").fetchall()
            last = db.execute("SELECT status, reason FROM refusals WHERE station = 1"
                              " ORDER BY at DESC LIMIT 1").fetchone()
        self.assertLessEqual(rows, 2 * 11)  # 10 rows a minute and their count; a minute may turn
        self.assertEqual(refused, flood)
        self.assertEqual(guesser, [(403, "wrong password")])
        self.assertEqual(last, (403, "wrong password"))

    def huge_station(self):
        """Whatever a station sent, its page and the overview stay bounded: 12 block ids
        plotted, the others summarised, each plot a point or two per pixel column."""
        now = time.time()
        at = [time.strftime("%Y-%m-%dT%H:%M:%S.000+00:00", time.gmtime(now - 3600 * hours))
              for hours in (0.5, 1.5, 2.5, 3.5, 4.5)]
        rows = [(11, 5, block, (block * number) % 997, at[number % 5])
                for block in range(20000) for number in range(10)]
        with sqlite3.connect(self.peer.db) as db:
            db.executemany("INSERT INTO uploads (station_id, hour, block_id, data, received_at,"
                           " last_arrival, arrivals) VALUES (?, ?, ?, ?, ?, ?, 1)",
                           [(*row, row[-1]) for row in rows])
        owned_like_folder(self.peer.db)
        for target in ("/status/11?days=1", "/status/11?days=90", "/status"):
            with self.subTest(target):
                self.assertEqual(self.status_get(target), 200)
                self.assertLess(len(self.page), 64_000)
        plot = self.page[self.page.index('aria-label="station 11,'):]
        plot = plot[:min(plot.index("</svg>"), 2000)]  # the overview's plot of station 11
        self.assertIn("blocks 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 and more", plot)
        self.assertEqual(plot.count('data-block="'), 12)
        self.status_get("/status/11?days=90")  # a pixel column of three or four hours
        self.assertRegex(self.page, r"<title>\d{4}-\d\d-\d\d \d\d:00 to \d{4}-\d\d-\d\d \d\d:59"
                                    r" UTC: \d+</title></circle>")
        self.status_get("/status/11?days=1")
        self.assertEqual(self.page.count("<figure>"), 12)
        self.assertIn("19988 more block ids, up to 19999, not plotted", self.page)
        self.assertIn("19988 more block ids not shown: only the lowest 12 are.", self.page)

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
    # More than its slots, waiting room and listen backlog hold, from 4 other addresses.
    SLOW_BODIES = (800, ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"])

    def start_peer(self, folder, stations, operators):
        return station.start_server(folder, stations, ["--operators", operators], lifetime=300)

    def status_port(self):
        return self.peer.status_port

    def status_socket(self, source):
        return socket.create_connection(("127.0.0.1", self.peer.status_port), timeout=DEADLINE,
                                        source_address=(source, 0))

    def log(self):
        return self.peer.log()

    def test_behind_a_stream_proxy_each_client_has_its_own_address(self):
        """With --proxy-protocol the clients' own addresses count: a stranger's flood of wrong
        passwords leaves the station's first check alone, and no client of the proxied port
        reaches the status page, which has a listener of its own."""
        folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (folder / "operators.txt").write_text(f"ops = {station_passwords.hash_password('x')}\n")
        server = station.start_server(folder, {1: station_passwords.hash_password(PASSWORD)},
                                      ["--proxy-protocol", "--operators", folder / "operators.txt"],
                                      lifetime=120)
        self.addCleanup(server.stop)

        def send(header, data):
            with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
                sock.sendall(header + data)
                return read_reply(sock).status
        stranger = b"PROXY TCP4 192.0.2.1 127.0.0.1 40000 80\r\n"
        for number in range(60):  # more than one address's burst of password checks
            send(stranger, request(body(13, 2, 417, "wrongpassword", 2 + number)))
        own = proxy_v2("198.51.100.7", 40001)
        self.assertEqual(send(own, request(body(13, 2, 417, PASSWORD))), 200, server.log()[-600:])
        self.assertEqual(send(stranger, request(body(13, 2, 418, "wrongpassword", 99))), 429)
        self.assertEqual(send(own, b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"), 404)
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as sock:
            sock.sendall(request(body(13, 2, 419, PASSWORD)))  # no PROXY header: closed
            self.assertEqual(sock.recv(100), b"")
        with socket.create_connection(("127.0.0.1", server.status_port), timeout=DEADLINE) as sock:
            sock.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = read_reply(sock)
        self.assertEqual(reply.status, 401)
        self.assertIn(b"default-src 'none'", reply.header("Content-Security-Policy"))
        with sqlite3.connect(server.db) as db:
            self.assertEqual(db.execute("SELECT address FROM arrivals").fetchall(),
                             [("198.51.100.7",)])
        self.assertIn(" 198.51.100.7:40001 station=1 200 ", server.log())

    def test_one_address_keeps_to_its_own_rows_of_the_refusal_log(self):
        """Past its cap an address's oldest rows go, not another's (the cap made small)."""
        path = str(Path(self.folder) / "refusals.db")
        readings_db.open_writer(path).close()
        log = refusal_log.RefusalLog(path)
        self.addCleanup(log.db.close)
        self.enterContext(unittest.mock.patch.multiple(refusal_log, ADDRESS_CAP=5,
                                                       ROWS_PER_MINUTE=100))
        log.record("192.0.2.2", "1", 403, "wrong password")
        for number in range(20):
            log.record("192.0.2.1", "1", 400, f"unknown field x{number}")
        rows = log.db.execute("SELECT address, station, reason FROM refusals ORDER BY id")
        self.assertEqual(rows.fetchall(), [("192.0.2.2", 1, "wrong password")] + [
            ("192.0.2.1", None, f"unknown field x{number}") for number in range(15, 20)])

    def test_bad_options_end_the_start_in_one_line(self):
        stations = Path(self.folder) / "stations.txt"
        usage, start = 2, 1
        for option, value, code in [
                ("--resend-window", "nan", usage), ("--resend-window", "inf", usage),
                ("--resend-window", "1e12", usage), ("--resend-window", "0", usage),
                ("--max-connections", "0", usage), ("--idle-timeout", "-1", usage),
                ("--port", "65536", usage), ("--max-hold", "nan", usage),
                ("--min-rate", "-1", usage), ("--db", stations, start),
                ("--db", Path(self.folder) / "none" / "uploads.db", start),
                ("--bind", "300.1.1.1", start), ("--status-bind", "192.0.2.1", start),
                ("--port-file", Path(self.folder) / "none" / "port", start)]:
            with self.subTest(option=option, value=value):
                result = station.run([station.PYTHON, station.SERVER, "--port", "0",
                                      "--status-port", "0", "--lifetime", "5",
                                      "--db", Path(self.folder) / "options.db",
                                      "--stations", stations, option, value],
                                     cwd=self.folder, timeout=30)
                self.assertEqual(result.returncode, code, result.err)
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
    SLOW_BODIES = TRICKLERS

    def start_peer(self, folder, stations, operators):
        apache = station.start_apache(folder, stations, lifetime=300, https=True)
        apache.stations_path = apache.root / "etc" / "stations.txt"
        operators.rename(apache.operators)
        if os.geteuid() == 0:
            owner = apache.db.parent.stat()
            os.chown(apache.operators, owner.st_uid, owner.st_gid)
        self.tls = ssl.create_default_context(cafile=apache.root / "etc" / "cert.pem")
        return apache

    def status_port(self):
        return self.peer.https_port

    def status_socket(self, source):
        sock = socket.create_connection(("127.0.0.1", self.peer.https_port), timeout=DEADLINE,
                                        source_address=(source, 0))
        return self.tls.wrap_socket(sock, server_hostname="localhost")

    def log(self):
        return self.peer.errors()


if __name__ == "__main__":
    unittest.main()

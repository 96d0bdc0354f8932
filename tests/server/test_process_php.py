"""server/php/process.php on Debian's Apache with mod_php, over loopback HTTP with the uploader's
exact bytes: resends, its set-up, the stations file, slow clients, and the cases both servers
share (upload_peer_cases: server/CONTRACT.md's examples among them)."""

import os
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
import upload_peer_cases  # noqa: E402
from http_reply import read_reply  # noqa: E402
from upload_requests import ODD_PASSWORD, body, exchange_all, request, statuses  # noqa: E402

sys.path.insert(0, str(station.REPO / "server"))
import station_passwords  # noqa: E402

GOOD = body(13, 2, 417)


class ProcessPhpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.apache = station.start_apache(self.tmp.name, {1: station.PASSWORD, 2: ODD_PASSWORD},
                                           lifetime=60)

    def tearDown(self):
        self.apache.stop()
        self.tmp.cleanup()

    def exchange(self, data):
        """Sends data on a new connection; the first reply."""
        with socket.create_connection(("127.0.0.1", self.apache.port), timeout=10) as sock:
            sock.sendall(data)
            return read_reply(sock)

    def rows(self):
        return station.db_rows(self.apache.db)

    def assert_refused(self, data, status):
        reply = self.exchange(data)
        self.assertEqual(reply.status, status, reply.raw)
        self.assertNotIn(b"OK", reply.raw)
        return reply

    def test_lines_on_one_connection_each_stored_once(self):
        # The uploader's CR LF after each body reads as an empty line before the next request.
        # A resend after a lost reply, on the same or a new connection, is answered OK again.
        first = request(body(13, 2, 417))
        second = request(body(-1, 3, -2147483648, ODD_PASSWORD, station_id=2))
        with socket.create_connection(("127.0.0.1", self.apache.port), timeout=10) as sock:
            for data in (first, second, first):
                sock.sendall(data)
                reply = read_reply(sock)
                self.assertEqual((reply.status, reply.body), (200, b"OK"), reply.raw)
        self.assertEqual(self.exchange(first).status, 200)
        self.assertEqual(self.rows(), [(1, 13, 2, 417), (2, -1, 3, -2147483648)])
        self.assertEqual(self.apache.log(replies=4).count("200 POST /gsm/process.php"), 4)

    def test_a_faulty_set_up_is_a_500_that_names_the_fault(self):
        settings = self.apache.root / "etc" / "upload.ini"
        stations = self.apache.root / "etc" / "stations.txt"
        published = self.apache.root / "www" / "stations.txt"
        cases = [
            ("stations in the document root", f"stations = {published}\n", 500, "document root"),
            ("database in the document root",
             f"stations = {stations}\ndsn = sqlite:{published.parent}/uploads.db\n", 500,
             "document root"),
            ("unknown setting", f"stations = {stations}\npassword = x\n", 500,
             "unknown setting"),
            ("resend window past 30 days", f"stations = {stations}\nresend_window = 1e12\n", 500,
             "resend_window"),
            ("no stations file ever read", f"stations = {stations}.missing\n", 503,
             "stations.txt.missing: cannot read the stations file (No such file or directory);"
             " no stations read yet"),
        ]
        if os.geteuid() == 0:  # the web server runs as www-data: a file as root left it
            root_only = stations.with_name("root-only.txt")
            shutil.copy(stations, root_only)
            os.chown(root_only, 0, 0)
            root_only.chmod(0o600)
            cases.append(("stations file not the web server's", f"stations = {root_only}\n", 503,
                          "root-only.txt: cannot read the stations file (Permission denied)"))
        for name, text, status, fault in cases:
            with self.subTest(name):
                settings.write_text(text)
                self.assert_refused(request(GOOD), status)
                self.assertIn(fault, self.apache.errors())
        self.assertEqual(self.rows(), [])


    def test_stations_added_by_the_tool_upload_and_a_bad_line_is_skipped(self):
        stations = self.apache.root / "etc" / "stations.txt"
        tool = station.run([station.PYTHON, station.REPO / "server" / "stations.py",
                            "--stations", stations, "add", "5"], cwd=self.tmp.name, timeout=60)
        self.assertEqual(tool.returncode, 0, tool.err)
        with open(stations, "a") as file:
            file.write("seven = x\n5 = plainpwd\n")
        cases = [("hashed by the tool", 5, tool.out.strip(), 200),
                 ("the repeated id's password", 5, "plainpwd", 403),
                 ("hashed from the plain entry", 1, station.PASSWORD, 200)]
        for name, station_id, password, status in cases:
            with self.subTest(name):
                form = body(13, 2, 417, password, station_id)
                self.assertEqual(self.exchange(request(form)).status, status)
        self.assertNotIn(station.PASSWORD, stations.read_text())
        errors = self.apache.errors()
        self.assertIn("stations.txt:4: expected 'station_id = password'; line skipped", errors)
        self.assertIn("stations.txt:5: station 5 again; the first entry counts", errors)


class SlowClientsTest(unittest.TestCase):
    """The virtual host's per-address connection limit against clients that hold connections
    open without a whole request, until mod_reqtimeout's 20 s would end them."""

    def test_slow_sockets_from_other_addresses_leave_room_for_k_stations_from_one(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        # A tool's password: 40 first checks at once of a weak one would count as failures.
        apache = station.start_apache(folder, {1: station_passwords.hash_password(
            station.PASSWORD)}, lifetime=100)
        self.addCleanup(apache.stop)
        slow = [self.slow_socket(apache.port, f"127.0.0.{2 + number % 2}") for number in range(400)]
        per_address = station.APACHE_PER_ADDRESS
        refused = len(slow) - 2 * per_address
        deadline = time.monotonic() + 60
        while sum(map(self.closed, slow)) < refused and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertGreaterEqual(sum(map(self.closed, slow)), refused)
        forms = [body(13, block, 417) for block in range(per_address)]
        answers = exchange_all(apache.port, [request(form) for form in forms], 15)
        self.assertEqual([statuses(answer) if answer else None for answer in answers],
                         [[200]] * per_address)
        self.assertEqual(len(station.db_rows(apache.db)), per_address)

    def slow_socket(self, port, source):
        sock = socket.socket()
        self.addCleanup(sock.close)
        sock.bind((source, 0))
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"P")  # a request begun, never ended
        return sock

    @staticmethod
    def closed(sock):
        """Whether the server has closed sock, without waiting."""
        if not select.select([sock], [], [], 0)[0]:
            return False
        try:
            return sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True


class ProcessPhpPeerTest(upload_peer_cases.PeerCases, unittest.TestCase):
    def start_peer(self, folder, stations, database):
        apache = station.start_apache(folder, stations, lifetime=200)
        if database:
            shutil.copy(database, apache.db)
            upload_peer_cases.owned_like_folder(apache.db)
        return apache

    def log(self):
        return self.peer.errors()


if __name__ == "__main__":
    unittest.main()

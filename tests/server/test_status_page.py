"""The operator's status page on both servers: the same page from the same database, HTTP Basic
against the operators file, off without it, only over HTTPS (Apache) or loopback (the
reference server), request-derived text escaped, no script allowed."""

import base64
import contextlib
import http.client
import json
import os
import re
import shutil
import sqlite3
import ssl
import sys
import tempfile
import types
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
import alarms  # noqa: E402
import station  # noqa: E402
import status_fixture  # noqa: E402
import status_data  # noqa: E402
import status_page  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
HOSTILE_ID, STATIONS = status_fixture.HOSTILE_ID, status_fixture.SAMPLE_STATIONS
NAMES = {"stations": {"1": {"name": "<b>Hill</b> & \"top\"", "place": "North",
                            "blocks": {"2": {"name": "Rain", "unit": "mm", "stuck_hours": 0}}},
                      "3": {"blocks": {"2": {"name": "Wind"}}}}}
# Headers that claim a loopback client or TLS; neither server believes them.
FOOLING = {"X-Forwarded-For": "127.0.0.1", "X-Real-IP": "127.0.0.1", "Host": "127.0.0.1",
           "X-Forwarded-Proto": "https", "X-Forwarded-Ssl": "on", "HTTPS": "on"}


def add_operator(path, name):
    result = station.run([station.PYTHON, TOOL, "--operators", path, "operator", "add", name],
                         cwd=Path(path).parent, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(result.err)
    if os.geteuid() == 0:  # readable by the web server's user, as the tests' Apache runs
        folder = os.stat(Path(path).parent)
        os.chown(path, folder.st_uid, folder.st_gid)
    return result.out.strip()


def authorization(name, password):
    return "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()


class Peers:
    """Both servers on the same readings, with the same operator: the reference server on a
    copy of the sample database, Apache on another copy, or with dsn=(PDO DSN, user) on
    another database that load(peers, sample) fills once Apache runs."""

    def __init__(self, case, folder, dsn=None, load=None):
        folder = Path(folder)
        source = folder / "source.db"
        status_fixture.sample(source)
        python = folder / "python"
        python.mkdir()
        shutil.copy(source, python / "uploads.db")
        self.password = add_operator(python / "operators.txt", "ops")
        names = folder / "names.json"
        names.write_text(json.dumps(NAMES))
        self.server = station.start_server(python, STATIONS,
                                           ["--operators", python / "operators.txt",
                                            "--names", names], lifetime=200)
        case.addCleanup(self.server.stop)
        self.apache = station.start_apache(folder, STATIONS, lifetime=200, https=True, dsn=dsn)
        case.addCleanup(self.apache.stop)
        shutil.copy(python / "operators.txt", self.apache.operators)
        settings = self.apache.root / "etc" / "upload.ini"
        settings.write_text(settings.read_text() + f"names = {names}\n")
        owned = [self.apache.operators]
        if dsn:
            load(self, source)
        else:
            shutil.copy(source, self.apache.db)
            owned.append(self.apache.db)
        if os.geteuid() == 0:
            folder_status = os.stat(self.apache.db.parent)
            for path in owned:
                os.chown(path, folder_status.st_uid, folder_status.st_gid)
        self.tls = ssl.create_default_context(cafile=self.apache.root / "etc" / "cert.pem")

    def get(self, peer, target, password=None, method="GET", name="ops", extra=()):
        """(status, headers, body) of a request to the page of peer "python" or "apache"."""
        if peer == "python":
            connection = http.client.HTTPConnection("127.0.0.1", self.server.status_port,
                                                    timeout=30)
        elif peer == "apache":  # localhost: the certificate's name
            connection = http.client.HTTPSConnection("localhost", self.apache.https_port,
                                                     timeout=30, context=self.tls)
        else:  # Apache without TLS
            connection = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=30)
        headers = {} if password is None else {"Authorization": authorization(name, password)}
        headers.update(extra)
        try:
            connection.request(method, target, headers=headers)
            response = connection.getresponse()
            return response.status, response, response.read().decode("utf-8")
        finally:
            connection.close()


class StatusPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.folder.cleanup)
        cls.peers = Peers(cls, cls.folder.name)

    @classmethod
    def addCleanup(cls, function, *args):  # the servers live as long as the class
        cls.addClassCleanup(function, *args)

    def test_both_servers_give_the_same_page_for_the_same_database(self):
        for target in ("/status", "/status/1?days=3", "/status/3", "/status/4?days=90",
                       "/status/5?days=2"):
            with self.subTest(target):
                pages = []
                for _ in range(3):  # a minute may turn between two renders: their ages differ
                    pages = [self.peers.get(peer, target, self.peers.password)
                             for peer in ("python", "apache", "python")]
                    if pages[1][2] in (pages[0][2], pages[2][2]):
                        break
                self.assertEqual([page[0] for page in pages], [200] * 3)
                self.assertIn(pages[1][2], (pages[0][2], pages[2][2]))
                for status, response, body in pages[:2]:
                    self.assertEqual(response.getheader("Content-Type"),
                                     "text/html; charset=utf-8")
                    self.assertIn("default-src 'none'", response.getheader(
                        "Content-Security-Policy"))
                    self.assertNotIn("script-src", response.getheader("Content-Security-Policy"))
                    self.assertNotIn("<script", body)

    def test_a_station_page_plots_readings_at_their_reading_time(self):
        # Station 5's readings arrived two hours after the reading times that batches gave.
        db = status_data.open_database(str(self.peers.server.db))
        self.addCleanup(db.close)
        slots = status_page.hour_slots(status_data.utc_now(), 48)
        last = {block: series[-1][0] for block, series in
                status_page.station_series(db, 5, slots).items()}
        arrived = {block: series[-1][0] for block, series in
                   status_page.station_series(db, 6, slots).items()}
        self.assertEqual(last, {block: slot - 2 for block, slot in arrived.items()})

    def test_request_derived_text_is_escaped_silent_and_warned_stations_come_first(self):
        _, _, overview = self.peers.get("python", "/status", self.peers.password)
        rows = [line for line in overview.splitlines() if line.startswith("<tr class=")]
        self.assertEqual([re.match(r'<tr class="(silent.|warned)"><td data-label="Station"><a'
                                   r' href="/status/(.)"', row)
                          .groups() for row in rows],
                         [("silent2", "7"), ("silent1", "2"), ("warned", "3"), ("silent0", "1"),
                          ("silent0", "4"), ("silent0", "5"), ("silent0", "6")])
        self.assertIn('href="/status/7">7</a></td><td data-label="State"><span class="mark">'
                      'silent</span> over 48 h, enabled</td><td data-label="Last upload">never'
                      '</td>', overview)
        self.assertIn('href="/status/4">4</a></td><td data-label="State">enabled <span class='
                      '"note">weak secret, rotate</span></td>', overview)
        self.assertIn('href="/status/1">1</a> &lt;b&gt;Hill&lt;/b&gt; &amp; &quot;top&quot;,'
                      ' North</td>', overview)
        self.assertRegex(overview, r'data-block="2" d="[^"]+"><title>block 2 \(Rain\): 1[0-9]{2}'
                                   r' to 2[0-9]{2} mm \(6-hour means\)</title></path>')
        self.assertIn('<td data-label="State">enabled <span class="note">block 2 (Wind) stopped;'
                      ' block 3 stopped; block 4 stopped</span></td>', overview)
        _, _, page = self.peers.get("python", "/status/3?days=2", self.peers.password)
        self.assertIn("<tr><td>expected per day</td><td class=\"number\">24</td>", page)
        self.assertRegex(page, r'<td class="number">24 \(100 %\)</td><td class="number low">'
                               r'0 \(0 %\)</td>')  # block 2 stopped 30 h ago
        _, _, page = self.peers.get("python", "/status/4", self.peers.password)
        self.assertIn("unknown field &lt;b&gt;&amp;amp;&lt;/b&gt;", page)
        _, _, page = self.peers.get("python", "/status/1", self.peers.password)
        self.assertIn("<td>10.1.2.3</td><td>1</td><td>403</td><td>wrong password</td>", page)
        self.assertIn("<figcaption>Block 2 (Rain), mm</figcaption>", page)
        self.assertNotIn(HOSTILE_ID, overview + page)

    def test_the_page_is_for_operators_only(self):
        password = self.peers.password
        login = "An operator&#39;s name and password are needed"
        cases = [  # and the short page a refusal comes with
            ("no login", "/status", None, "ops", "GET", 401, login),
            ("wrong password", "/status", "wrong", "ops", "GET", 401, login),
            ("unknown operator", "/status", password, "other", "GET", 401, login),
            ("a station's password", "/status", station.PASSWORD, "1", "GET", 401, login),
            ("another method", "/status", password, "ops", "POST", 405, "GET and HEAD only"),
            ("days over 90", "/status/1?days=91", password, "ops", "GET", 400,
             "days must be a whole number from 1 to 90."),
            ("days not a number", "/status/1?days=x", password, "ops", "GET", 400,
             "from 1 to 90"),
            ("an unknown station", "/status/99", password, "ops", "GET", 404, "No such station"),
            ("not a station id", "/status/x", password, "ops", "GET", 404, "/status/ID"),
            ("the overview", "/status/", password, "ops", "GET", 200, "<h1>Stations</h1>"),
        ]
        for peer in ("python", "apache"):
            for name, target, given, operator, method, code, told in cases:
                with self.subTest(f"{peer}: {name}"):
                    status, response, body = self.peers.get(peer, target, given, method,
                                                             operator)
                    self.assertEqual(status, code, body)
                    if method == "GET":
                        self.assertIn(told, body)
                    if code == 401:
                        self.assertIn("Basic", response.getheader("WWW-Authenticate"))
                    if code != 200:
                        self.assertNotIn("Station", body)
        status, _, _ = self.peers.get("plain", "/gsm/status.php", password, extra=FOOLING)
        self.assertEqual(status, 403)  # Apache without TLS, whatever the headers claim

    def test_a_refused_operator_name_is_escaped_once(self):
        databases = {"python": Path(self.peers.server.db), "apache": self.peers.apache.db}
        for peer, path in databases.items():
            with self.subTest(peer):
                status, _, _ = self.peers.get(peer, "/status", "wrong", name="x\\y\nz")
                self.assertEqual(status, 401)
                with contextlib.closing(sqlite3.connect(path)) as db:
                    reasons = [row[0] for row in db.execute(
                        "SELECT reason FROM refusals WHERE reason LIKE 'operator x%'")]
                self.assertEqual(reasons, ["operator x\\x5cy\\x0az: wrong name or password"])

    def test_the_reference_server_serves_the_page_to_loopback_only_and_not_without_operators(self):
        folder = Path(self.peers.server.db).parent
        site = status_page.Site(str(folder / "operators.txt"), str(folder / "uploads.db"),
                                str(folder / "stations.txt"), None)
        header = {"authorization": authorization("ops", self.peers.password),
                  **{name.lower(): value for name, value in FOOLING.items()}}
        self.assertEqual(site.answer("GET", "/status", header, "10.1.2.3")[0], 403)
        self.assertEqual(site.answer("GET", "/status", header, "::ffff:10.1.2.3")[0], 403)
        off = status_page.Site(None, str(folder / "uploads.db"), str(folder / "stations.txt"),
                               None)
        status, _, body, _ = off.answer("GET", "/status", header, "127.0.0.1")
        self.assertEqual(status, 404)
        self.assertIn("The status page is off: the server has no operators file", body)
        operators = str(folder / "operators.txt")
        self.assertEqual([status_page.start_line(path, host, 8080) for path, host in (
            (None, "127.0.0.1"), (operators, "0.0.0.0"), (operators, "10.1.2.3"),
            (operators, None))],
            ["status page off: no --operators",
             f"status page on at http://127.0.0.1:8080/status for the operators of {operators},"
             " to loopback only",
             "status page off: it answers loopback only, and the server listens on 10.1.2.3",
             "status page off: no --status-port"])
        stations = str(folder / "stations.txt")
        same = status_page.Site(stations, str(folder / "uploads.db"), stations, None)
        self.assertEqual(same.answer("GET", "/status", {"authorization": authorization(
            "1", station.PASSWORD)}, "127.0.0.1")[0], 404)


class BoundsTest(unittest.TestCase):
    def test_a_station_names_twelve_warnings_and_counts_the_others(self):
        enabled = types.SimpleNamespace(level=0, state="enabled", weak=False)
        found = alarms.Findings([alarms.Alarm("stopped", block, f"block {block} stopped")
                                 for block in range(14)], {})
        cell = status_page.state_cell(enabled, 24.0, found)
        self.assertEqual(cell.count(" stopped"), 12)
        self.assertTrue(cell.endswith("block 11 stopped; and 2 more</span>"), cell)


if __name__ == "__main__":
    unittest.main()

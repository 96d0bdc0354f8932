"""process.php and the station tool on Debian's PostgreSQL, on a cluster of the test's own (see
tests/support/postgres.py): the peer case table of the SQLite servers, the migration of the
first table form by the SQL of server/README.md, the status page (the same as the reference
server's on the same readings in SQLite), and stations.py status and export reading it."""

import contextlib
import json
import re
import socket
import sqlite3
import sys
import tempfile
import unittest
from pathlib import Path

import psycopg2
import psycopg2.extras

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import postgres  # noqa: E402
import station  # noqa: E402
import upload_peer_cases  # noqa: E402
from test_status_page import Peers  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
FIRST_FORM = """CREATE TABLE uploads (id BIGSERIAL PRIMARY KEY, station_id INTEGER NOT NULL,
    hour INTEGER NOT NULL, block_id INTEGER NOT NULL, data INTEGER NOT NULL,
    received_at VARCHAR(32) NOT NULL, UNIQUE (station_id, hour, block_id, data))"""


def readme_statements(introduction):
    """The statements of the server/README.md block after the paragraph ending introduction."""
    text = (station.REPO / "server" / "README.md").read_text()
    block = re.search(introduction + r":\n\n((?:    .*\n)+)", text)[1]
    return [statement.strip() for statement in
            " ".join(line.strip() for line in block.splitlines()).split(";") if statement.strip()]


def readme_migration():
    """The statements of the migration of a PostgreSQL table of the first form."""
    return readme_statements(r"For PostgreSQL \(the\s+tests run these statements on a table of"
                             r" the first form\)")


def readme_batch_tables():
    """The statements that add the batch form's columns and table to process.php's tables."""
    return readme_statements(r"PostgreSQL \(the tests run these statements on process.php's"
                             r" tables\)")


class OnPostgres:
    """Apache with process.php storing into a PostgreSQL cluster; stopped together."""

    def __init__(self, folder, stations, cluster=None, https=False):
        self.cluster = cluster or postgres.start(folder)
        try:
            self.apache = station.start_apache(folder, stations, lifetime=300, https=https,
                                               dsn=(self.cluster.dsn, self.cluster.user))
        except BaseException:
            self.cluster.stop()
            raise
        self.port, self.db = self.apache.port, None

    def errors(self):
        return self.apache.errors()

    def stop(self):
        self.apache.stop()
        self.cluster.stop()


def connect(cluster):
    return contextlib.closing(psycopg2.connect(cluster.url))


class ProcessPhpOnPostgresPeerTest(upload_peer_cases.PeerCases, unittest.TestCase):
    def start_peer(self, folder, stations, database):
        return OnPostgres(folder, stations, getattr(self, "cluster", None))

    def log(self):
        return self.peer.errors()

    def rows(self, query):
        with connect(self.peer.cluster) as db, db.cursor() as cursor:
            cursor.execute(query)
            return cursor.fetchall()

    def start_on_first_form(self, lines):
        # As process.php of the first form left it, migrated by hand with the handler off.
        self.cluster = postgres.start(self.folder)
        with connect(self.cluster) as db, db, db.cursor() as cursor:
            cursor.execute(FIRST_FORM)
            cursor.executemany("INSERT INTO uploads (station_id, hour, block_id, data,"
                               " received_at) VALUES (%s, %s, %s, %s, %s)", lines)
            for statement in readme_migration():
                cursor.execute(statement)
        self.start()

    @contextlib.contextmanager
    def write_lock_held(self):
        with connect(self.peer.cluster) as db, db, db.cursor() as cursor:
            cursor.execute("LOCK TABLE uploads IN ACCESS EXCLUSIVE MODE")
            yield

    def refuse_arrivals(self, message):
        with connect(self.peer.cluster) as db, db, db.cursor() as cursor:
            cursor.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                           f" $$ BEGIN RAISE EXCEPTION '{message}'; END $$")
            cursor.execute("CREATE TRIGGER refuse BEFORE INSERT ON arrivals FOR EACH ROW"
                           " EXECUTE FUNCTION refuse()")

    @unittest.skip("SQLite's own migration step: a PostgreSQL table is migrated by the "
                   "README's SQL (the resends case)")
    def test_a_large_old_database_is_migrated_by_the_tool_while_uploads_go_on(self):
        pass


def copy_readings(source, cluster):
    """The SQLite file's readings, arrivals and refusals into the cluster's tables, ids kept."""
    with contextlib.closing(sqlite3.connect(source)) as sqlite, connect(cluster) as db, db, \
            db.cursor() as cursor:
        cursor.execute("TRUNCATE uploads, arrivals, refusals")
        for table, columns in (
                ("uploads", "id, station_id, hour, block_id, data, received_at, last_arrival,"
                            " arrivals, reading_at"),
                ("arrivals", "id, upload_id, received_at, address"),
                ("refusals", "id, minute, at, address, station_id, station, status, reason")):
            psycopg2.extras.execute_values(
                cursor, f"INSERT INTO {table} ({columns}) VALUES %s",
                sqlite.execute(f"SELECT {columns} FROM {table} ORDER BY id").fetchall())


def load_sample(peers, source, cluster):
    """Apache's tables made in the cluster by process.php (at a refusal) with the batch form's
    columns, then the sample's rows copied in."""
    with socket.create_connection(("127.0.0.1", peers.apache.port), timeout=30) as sock:
        sock.sendall(b"POST /gsm/process.php HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                     b"Connection: close\r\n\r\nx")
        sock.recv(1000)
    with connect(cluster) as db, db, db.cursor() as cursor:
        for statement in readme_batch_tables():
            cursor.execute(statement)
    copy_readings(source, cluster)


class StatusOnPostgresTest(unittest.TestCase):
    """The sample network in SQLite for the reference server, and the same in PostgreSQL for
    status.php and the station tool."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(cls.enterClassContext(tempfile.TemporaryDirectory()))
        cls.cluster = postgres.start(cls.folder)
        cls.addClassCleanup(cls.cluster.stop)
        cls.peers = Peers(cls, cls.folder, (cls.cluster.dsn, cls.cluster.user),
                          lambda peers, source: load_sample(peers, source, cls.cluster))
        cls.sqlite = Path(cls.peers.server.db)

    @classmethod
    def addCleanup(cls, function, *args):  # the servers live as long as the class
        cls.addClassCleanup(function, *args)

    def tool(self, db, *args):
        result = station.run([station.PYTHON, TOOL, "--stations", self.peers.server.stations_path,
                              "--db", db, *args], self.folder, 60)
        return result

    def test_the_status_page_from_postgresql_is_the_reference_servers_from_sqlite(self):
        for target in ("/status", "/status/1?days=3", "/status/4"):
            with self.subTest(target):
                for _ in range(3):  # a minute may turn between two renders
                    pages = [self.peers.get(peer, target, self.peers.password)
                             for peer in ("python", "apache", "python")]
                    if pages[1][2] in (pages[0][2], pages[2][2]):
                        break
                self.assertEqual([page[0] for page in pages], [200] * 3, pages[1][2])
                self.assertIn(pages[1][2], (pages[0][2], pages[2][2]))

    def test_a_station_id_past_32_bits_is_no_station(self):
        for target in ("/status/2147483648", "/status/9999999999"):
            with self.subTest(target):
                self.assertEqual([self.peers.get(peer, target, self.peers.password)[0]
                                  for peer in ("python", "apache")], [404, 404])

    def test_status_and_export_read_postgresql_as_they_read_sqlite(self):
        cases = [("status", ["status", "--format", "json"]),
                 ("export", ["export"]),
                 ("export of arrivals of a station since", ["export", "--arrivals", "--station",
                                                            "1", "--since", "2026-01-01"])]
        for name, args in cases:
            with self.subTest(name):
                results = [self.tool(db, *args) for db in (self.cluster.url, self.sqlite)]
                self.assertEqual([result.returncode for result in results],
                                 [2, 2] if name == "status" else [0, 0], results[0].err)
                if name == "status":
                    reports = [json.loads(result.out) for result in results]
                    for report in reports:
                        for entry in report["stations"]:
                            entry.pop("age_seconds")
                    self.assertEqual(reports[0], reports[1])
                else:
                    self.assertEqual(results[0].out, results[1].out)
                    self.assertGreater(results[0].out.count("\r\n"), 100)
        missing = self.tool(self.cluster.url.replace("/station?", "/nothing?"), "status")
        self.assertEqual(missing.returncode, 3)
        self.assertRegex(missing.out, r"\ASTATIONS UNKNOWN - [^\n]*nothing[^\n]*\n\Z")
        self.assertIn("nothing", missing.err)


if __name__ == "__main__":
    unittest.main()

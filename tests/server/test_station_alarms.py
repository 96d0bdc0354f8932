"""The warnings beyond silence as `server/stations.py status` and `alerts` give them: blocks
that stopped or stuck, incomplete data, the summary line and exit code a monitoring system
reads, the alert events once per change; and the completeness arithmetic on a small network
with known gaps."""

import contextlib
import fcntl
import json
import os
import sqlite3
import sys
import tempfile
import unittest
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
import alarms  # noqa: E402
import readings_db  # noqa: E402
import station  # noqa: E402
import station_names  # noqa: E402
import status_data  # noqa: E402
import status_fixture  # noqa: E402
import status_page  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
MAIL = station.REPO / "examples" / "alert_mail.py"
STATIONS = f"1 = {status_fixture.HASHED}\n2 = {status_fixture.HASHED}\n"
# Takes an event: appends it to events.jsonl, ending with the code in the file exit if any.
RECORDER = """import pathlib, sys
here = pathlib.Path(__file__).parent
event = sys.stdin.read()
code = int((here / "exit").read_text()) if (here / "exit").exists() else 0
if code == 0:
    with open(here / "events.jsonl", "a") as file:
        file.write(event)
sys.exit(code)
"""


def hours_ago(hours):
    return readings_db.iso(datetime.now(timezone.utc) - timedelta(hours=hours))


def change(path, *statements):
    """Runs (SQL, hours ago, ...) statements on the database, each time a parameter: the
    faults of a case."""
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        for statement, *hours in statements:
            db.execute(statement, [hours_ago(moment) for moment in hours])


STUCK = ("UPDATE uploads SET data = 250 WHERE station_id = 1 AND block_id = 2"
         " AND received_at >= ?", 120)
STOPPED = ("DELETE FROM uploads WHERE station_id = 1 AND block_id = 2 AND received_at >= ?",
           30)
GAPS = ("DELETE FROM uploads WHERE station_id = 2 AND received_at >= ? AND received_at < ?",
        50, 40)  # 10 h of 7 d: 94 %
SILENT = ("DELETE FROM uploads WHERE station_id = 2 AND received_at >= ?", 30)
SILENT_LONG = ("DELETE FROM uploads WHERE station_id = 2 AND received_at >= ?", 50)


class StatusAndAlertsTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (self.folder / "stations.txt").write_text(STATIONS)
        self.db = self.folder / "uploads.db"
        status_fixture.make(self.db, 2, 10, blocks=2)

    def tool(self, *args, env=None):
        return station.run([station.PYTHON, TOOL, "--stations", self.folder / "stations.txt",
                            "--db", self.db, *args], cwd=self.folder, timeout=60, env=env)

    def names(self, stuck_hours):
        names = self.folder / "names.json"
        result = self.tool("--names", names, "block", "1", "2", "--name", "Rain", "--unit",
                           "mm", "--stuck-hours", stuck_hours)
        self.assertEqual(result.returncode, 0, result.err)
        return ["--names", names]

    def test_the_exit_code_and_summary_line_as_a_monitoring_system_reads_them(self):
        ok = "STATIONS OK - 0 silent, 0 warnings | stations=2 silent=0 warnings=0 ok=2"
        warned = "STATIONS WARNING - 0 silent, 1 warning | stations=2 silent=0 warnings=1 ok=1"
        cases = [
            ("a network without faults", [], None, [], 0, ok, None),
            ("a block stuck for five days", [STUCK], None, [], 1, warned,
             "block 2 stuck at 250 since "),
            ("named, with a unit", [STUCK], "24", [], 1, warned,
             "block 2 (Rain) stuck at 250 mm since "),
            ("a gauge that may stay flat", [STUCK], "0", [], 0, ok, None),
            ("a longer stuck threshold", [STUCK], "200", [], 0, ok, None),
            ("a block that stopped", [STOPPED], None, [], 1, warned, "block 2 stopped"),
            ("ten hours missing in 7 days", [GAPS], None, [], 1, warned,
             "block 1 94 % complete over 7 d; block 2 94 % complete over 7 d"),
            ("a lower threshold", [GAPS], None, ["--complete", "90"], 0, ok, None),
            ("a station silent for 30 h", [SILENT], None, [], 1,
             "STATIONS WARNING - 1 silent, 0 warnings | stations=2 silent=1 warnings=0 ok=1",
             None),
            ("silent for 50 h and a stuck block", [SILENT_LONG, STUCK], None, [], 2,
             "STATIONS CRITICAL - 1 silent, 1 warning | stations=2 silent=1 warnings=1 ok=0",
             "block 2 stuck at 250 since "),
        ]
        for name, faults, stuck_hours, args, code, summary, warning in cases:
            with self.subTest(name):
                self.db.unlink()  # afresh
                status_fixture.make(self.db, 2, 10, blocks=2)
                change(self.db, *faults)
                names = [] if stuck_hours is None else self.names(stuck_hours)
                result = self.tool(*names, "status", *args)
                self.assertEqual(result.returncode, code, result.out + result.err)
                lines = result.out.splitlines()
                self.assertEqual(lines[0], summary)
                if warning:
                    self.assertIn(warning, "\n".join(lines[2:4]))
                report = json.loads(self.tool(*names, "status", "--format", "json", *args).out)
                self.assertEqual(report["summary"], summary)
                kinds = [(entry["kind"], entry["block"]) for entry
                         in report["stations"][0]["warnings"] + report["stations"][1]["warnings"]]
                self.assertEqual(bool(kinds), bool(warning), kinds)

    def test_the_page_sorts_a_stuck_block_up_and_names_it(self):
        change(self.db, STUCK)
        names = station_names.read(self.names("24")[1])
        db = status_data.open_database(str(self.db))
        self.addCleanup(db.close)
        stations = status_data.read_stations(self.folder / "stations.txt")
        overview = status_page.overview(db, stations, status_data.utc_now(), 24.0, names)
        rows = [row for row in overview.splitlines() if row.startswith("<tr class=")]
        self.assertRegex(rows[0], r'^<tr class="warned">.*href="/status/1">1</a></td><td data-'
                                  r'label="State">enabled <span class="note">block 2 \(Rain\)'
                                  r' stuck at 250 mm since ')
        self.assertRegex(rows[1], r'^<tr class="silent0">.*href="/status/2"')
        page = status_page.station_page(db, stations, 1, 3, status_data.utc_now(), 24.0, names)
        self.assertIn("<th>24 h to</th><th>block 1</th><th>block 2 (Rain)</th>", page)
        self.assertIn("block 2 (Rain) stuck at 250 mm since ", page)

    def test_usage_errors_and_a_missing_status_are_unknown(self):
        cases = [
            ("a typo in the command", ["statsu"]),
            ("a typo in an option", ["status", "--silnt", "3"]),
            ("no such database", ["--db", self.folder / "none.db", "status"]),
            ("alerts without a command", ["alerts"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = station.run([station.PYTHON, TOOL, "--stations",
                                      self.folder / "stations.txt", *args], cwd=self.folder,
                                     timeout=60)
                self.assertEqual(result.returncode, 3, result.out + result.err)
                self.assertRegex(result.out, r"^STATIONS UNKNOWN - \S")
                self.assertTrue(result.err.strip())

    def test_status_runs_from_the_names_file_without_the_stations_file(self):
        names = self.folder / "names.json"
        result = self.tool("--names", names, "disable", "2")
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(json.loads(names.read_text())["stations"],
                         {"1": {"enabled": True, "weak": False},
                          "2": {"enabled": False, "weak": False}})
        self.tool("--names", names, "name", "1", "--name", "Hilltop", "--place", "North ridge")
        (self.folder / "stations.txt").chmod(0)  # as for a monitoring user
        change(self.db, SILENT_LONG)  # station 2 silent, but disabled
        result = station.run([station.PYTHON, TOOL, "--names", names, "--db", self.db,
                              "status"], cwd=self.folder, timeout=60)
        self.assertEqual(result.returncode, 0, result.out + result.err)
        rows = result.out.splitlines()
        self.assertRegex(rows[2], r"^ +1  Hilltop, North ridge  enabled ")
        self.assertRegex(rows[3], r"^ +2  -  +disabled ")
        (self.folder / "stations.txt").chmod(0o600)
        self.tool("--names", names, "block", "1", "2", "--name", "Rain", "--unit", "mm")
        export = self.tool("--names", names, "export", "--station", "1").out.splitlines()
        self.assertTrue(export[0].endswith(",arrivals,reading_time,station_name,block_name,unit"))
        self.assertTrue(export[1].endswith(",1,,Hilltop,,"))  # no reading time: no batch
        self.assertTrue(export[2].endswith(",1,,Hilltop,Rain,mm"))

    def alerts(self, *args):
        return self.tool("alerts", "--command", f"{station.PYTHON} {self.folder / 'take.py'}",
                         "--state", self.folder / "alerts.json", *args)

    def events(self):
        path = self.folder / "events.jsonl"
        found = [json.loads(line) for line in path.read_text().splitlines()] \
            if path.exists() else []
        path.unlink(missing_ok=True)
        return [(event["event"], event["station"], event["kind"], event["block"])
                for event in found]

    def test_alerts_send_each_change_once_and_retry_what_was_not_taken(self):
        (self.folder / "take.py").write_text(RECORDER)
        result = self.alerts()
        self.assertEqual((result.returncode, self.events()), (0, []), result.err)
        change(self.db, STUCK, SILENT)
        (self.folder / "exit").write_text("1")  # the program fails: nothing counts as sent
        self.assertEqual(self.alerts().returncode, 1)
        self.assertEqual(self.events(), [])
        (self.folder / "exit").unlink()
        self.assertEqual(self.alerts().returncode, 0)
        self.assertEqual(self.events(), [("warning", 1, "stuck", 2),
                                         ("warning", 2, "silent", None)])
        self.assertEqual(self.alerts().returncode, 0)
        self.assertEqual(self.events(), [])  # no change, no event
        change(self.db, ("UPDATE uploads SET data = data + id % 3 WHERE station_id = 1"
                         " AND received_at >= ?", 120))
        self.assertEqual(self.alerts().returncode, 0)
        self.assertEqual(self.events(), [("recovery", 1, "stuck", 2)])
        with open(self.folder / "alerts.json.lock", "a") as lock:  # another run under way
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = self.tool("--lock-wait", "0.2", "alerts", "--command", "/bin/false",
                               "--state", self.folder / "alerts.json")
        self.assertEqual(result.returncode, 1)
        self.assertIn("alerts.json.lock", result.err)

    def test_the_example_program_mails_the_event_through_sendmail(self):
        sendmail = self.folder / "sendmail"
        sendmail.write_text(f"#!/bin/sh\necho \"$@\" > {self.folder}/argv\n"
                            f"cat > {self.folder}/mail\n")
        sendmail.chmod(0o755)
        event = {"event": "warning", "station": 1, "name": "Hilltop", "kind": "stuck",
                 "block": 2, "text": "block 2 stuck at 250 since 2027-01-01T04:02Z",
                 "at": "2027-01-05T05:00:00.000+00:00"}
        result = station.run([station.PYTHON, MAIL, "ops@example.org"], self.folder, 60,
                             json.dumps(event).encode(),
                             {**os.environ, "ALERT_SENDMAIL": str(sendmail)})
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual((self.folder / "argv").read_text(), "-t -oi\n")
        mail = (self.folder / "mail").read_text().replace("\n ", " ")  # unfolded
        self.assertIn("To: ops@example.org\n", mail)
        self.assertIn("Subject: station 1 (Hilltop): warning: block 2 stuck at 250 since", mail)
        result = station.run([station.PYTHON, MAIL, "ops@example.org"], self.folder, 60,
                             json.dumps(event).encode(),
                             {**os.environ, "ALERT_SENDMAIL": str(self.folder / "none")})
        self.assertEqual(result.returncode, 1)  # tried again at the next run


class CompletenessTest(unittest.TestCase):
    """Two stations of 2 blocks over 10 days, their days ending at 12:00: station 1 missed 5
    hours of day 1, station 2 has been silent for 30 hours."""

    NOW = datetime(2027, 1, 5, 12, 30, tzinfo=timezone.utc)

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(cls.enterClassContext(tempfile.TemporaryDirectory()))
        cls.path = cls.folder / "uploads.db"
        status_fixture.make(cls.path, 2, 10, blocks=2, now=cls.NOW, silent={2},
                            gaps={(1, ago) for ago in range(30, 35)})
        cls.db = status_data.open_database(str(cls.path))
        cls.addClassCleanup(cls.db.close)

    def test_received_against_the_median_day_per_block(self):
        one = alarms.completeness(alarms.day_counts(self.db, 1, self.NOW))
        self.assertEqual(list(one), [1, 2])
        block = one[1]
        self.assertEqual(block.days, [24, 19] + [24] * 8 + [0] * 20)
        self.assertEqual((block.expected, block.day_percent(1), block.percent(7),
                          block.percent(30)), (24, 79, 97, 97))  # 163 of 168, 235 of 240
        two = alarms.completeness(alarms.day_counts(self.db, 2, self.NOW))[2]
        self.assertEqual(two.days[:3], [0, 18, 24])
        self.assertEqual((two.expected, two.percent(7)), (24, 82))  # 138 of 168
        self.assertEqual(alarms.station_percent({**one, 3: two}, 7), 92)  # 464 of 504

    def test_a_setting_no_history_and_the_cap(self):
        counts = alarms.day_counts(self.db, 1, self.NOW)
        self.assertEqual(alarms.completeness(counts, expected=12)[1].percent(7), 100)
        self.assertEqual(alarms.completeness(counts, expected=48)[1].percent(7), 48)
        young = alarms.completeness({1: [24] + [0] * 29, 2: [0, 20, 24] + [0] * 27})
        self.assertEqual((young[1].expected, young[1].percent(7)), (None, None))
        self.assertEqual((young[2].expected, young[2].percent(7)), (20, 73))  # since it began

    def test_counted_by_reading_time_where_one_is_kept(self):
        copy = self.folder / "batch.db"
        with contextlib.closing(sqlite3.connect(copy)) as db, db, \
                contextlib.closing(sqlite3.connect(self.path)) as source:
            source.backup(db)
            db.execute("ALTER TABLE uploads ADD COLUMN reading_at TEXT")
            # station 1's day 0 readings of block 1 were read a day earlier, sent late
            db.execute("UPDATE uploads SET reading_at = strftime('%Y-%m-%dT%H:%M:%f+00:00',"
                       " received_at, '-1 day') WHERE station_id = 1 AND block_id = 1 AND"
                       " received_at >= '2027-01-04T12:00'")
        batch = status_data.open_database(str(copy))
        self.addCleanup(batch.close)
        days = alarms.day_counts(batch, 1, self.NOW)
        self.assertEqual(days[1][:3], [0, 43, 24])
        self.assertEqual(days[2][:3], [24, 19, 24])


if __name__ == "__main__":
    unittest.main()

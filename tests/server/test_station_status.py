"""`server/stations.py status` as a monitoring system reads it: the exit code for each kind of
database and silence, and what the text and JSON say per station."""

import json
import sqlite3
import sys
import tempfile
import unittest
from datetime import timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
import readings_db  # noqa: E402
import refusal_log  # noqa: E402
import station  # noqa: E402
import station_passwords  # noqa: E402

TOOL = station.REPO / "server" / "stations.py"
HASHED = station_passwords.hash_password("abcdefghijklmnopqrst", iterations=1)


def make_database(path, uploads):
    """A server's database with readings (station, block_id, hours ago) and a refusal."""
    db = readings_db.open_writer(path)
    refusal_log.prepare(db)
    now = readings_db.now()
    for station_id, block, hours in uploads:
        readings_db.add_arrival(db, (station_id, 13, block, 417), "10.0.0.9",
                                moment=now - timedelta(hours=hours))
    db.execute(refusal_log.INSERT, ("2026-05-04T13:00", "2026-05-04T13:00:09.020+00:00",
                                    "10.1.2.3", "01", 1, 403, "wrong password"))
    db.close()


class StatusExitCodesTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.stations = self.folder / "stations.txt"
        self.stations.write_text(f"1 = {HASHED}\n2 = {HASHED}\n3 = !{HASHED}\n4 = plainpw\n")

    def status(self, db, *args, cwd=None):
        result = station.run([station.PYTHON, TOOL, "--stations", self.stations, "--db", db,
                              "status", *args], cwd=cwd or self.folder, timeout=60)
        return result

    def test_the_exit_code_tells_the_worst_silence_of_an_enabled_station(self):
        # Station 3 is disabled: its silence never counts. Station 4 is not in every case.
        recent = [(1, 1, 1), (2, 1, 2), (4, 1, 0.5)]
        cases = [
            ("all uploaded within the time", recent, [], 0),
            ("one silent for more than 24 h", [(1, 1, 1), (2, 1, 30), (4, 1, 1)], [], 1),
            ("one silent for more than 48 h", [(1, 1, 1), (2, 1, 30), (4, 1, 49)], [], 2),
            ("an enabled station that never uploaded", [(1, 1, 1), (2, 1, 1)], [], 2),
            ("a longer time given", [(1, 1, 1), (2, 1, 30), (4, 1, 49)], ["--silent", "50"], 0),
            ("a shorter time given", recent, ["--silent", "0.75"], 2),
            ("a disabled station silent", recent + [(3, 1, 200)], [], 0),
            ("json", [(1, 1, 1), (2, 1, 30), (4, 1, 1)], ["--format", "json"], 1),
            ("no such database", None, [], 3),
            ("a database of another program", "other", [], 3),
            ("a file that is no database", "text", [], 3),
            ("--silent not a number", recent, ["--silent", "soon"], 3),
            ("--silent not finite", recent, ["--silent", "inf"], 3),
            ("--silent zero", recent, ["--silent", "0"], 3),
            ("an unknown format", recent, ["--format", "xml"], 3),
        ]
        for number, (name, uploads, args, code) in enumerate(cases):
            with self.subTest(name):
                db = self.folder / f"case{number}.db"
                if uploads == "other":
                    sqlite3.connect(db).execute("CREATE TABLE notes (text TEXT)")
                elif uploads == "text":
                    db.write_text("station readings\n")
                elif uploads is not None:
                    make_database(db, uploads)
                result = self.status(db, *args)
                self.assertEqual(result.returncode, code, result.out + result.err)
                if code == 3:  # a monitoring plugin's first line, the message for people
                    self.assertRegex(result.out, r"\ASTATIONS UNKNOWN - [^\n]+\n\Z")
                    self.assertTrue(result.err.strip(), name)

    def test_run_from_another_folder_it_says_so_instead_of_listing_every_station_silent(self):
        make_database(self.folder / "uploads.db", [(1, 1, 1)])
        elsewhere = self.enterContext(tempfile.TemporaryDirectory())
        result = station.run([station.PYTHON, TOOL, "--stations", self.stations, "status"],
                             cwd=elsewhere, timeout=60)
        looked_in = Path(elsewhere).resolve() / "uploads.db"
        self.assertEqual((result.returncode, result.out, result.err),
                         (3, f"STATIONS UNKNOWN - {looked_in}: no such database\n",
                          f"{looked_in}: no such database\n"))

    def test_each_station_shows_age_refusal_weak_secret_and_a_block_that_stopped(self):
        db = self.folder / "uploads.db"
        make_database(db, [(1, 1, 3.2), (1, 2, 3.3), (1, 3, 40), (2, 1, 0.1), (4, 1, 26)])
        text = self.status(db)
        self.assertEqual(text.returncode, 1, text.err)
        lines = {line.split()[0]: line for line in text.out.splitlines()}
        self.assertRegex(lines["1"], r" enabled +20[0-9T:-]+Z, 3 h 1[12] min ago +2 +- +"
                                     r"block 3 stopped +2026-05-04T13:00:09Z 403 wrong password"
                                     r" \(10\.1\.2\.3\)$")
        self.assertRegex(lines["3"], r" disabled +never +0 +- +- +-$")
        self.assertRegex(lines["4"], r" enabled .*, 2[56] h [0-9]+ min ago +0 +- +- +-; weak "
                                     r"secret, rotate$")
        self.assertEqual(text.out.splitlines()[-2:], ["silent for more than 24 h: 4",
                                                      "silent for more than 48 h: none"])
        report = json.loads(self.status(db, "--format", "json").out)
        first = report["stations"][0]
        self.assertEqual((first["station"], first["stopped_blocks"], first["readings_24h"],
                          first["last_refusal"]["station_id"]), (1, [3], 2, "01"))
        self.assertEqual(first["warnings"], [{"kind": "stopped", "block": 3,
                                              "text": "block 3 stopped"}])
        self.assertEqual([(entry["state"], entry["silent"], entry["weak_secret"])
                          for entry in report["stations"]],
                         [("enabled", 0, False), ("enabled", 0, False),
                          ("disabled", 0, False), ("enabled", 1, True)])


if __name__ == "__main__":
    unittest.main()

"""The constants that process.php shares with the reference server (server/php/contract.php and
server/php/refusal_log.php), as PHP's command line reads them, against the Python modules' own:
the form, the limits, the limits on passwords, the refusals' texts and the tables."""

import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import station  # noqa: E402
sys.path.insert(0, str(station.REPO / "server"))
import migration  # noqa: E402
import readings_db  # noqa: E402
import refusal_log  # noqa: E402
import station_passwords  # noqa: E402
import upload_server  # noqa: E402

PHP = os.environ.get("PHP", "php")
PHP_FILES = [station.REPO / "server" / "php" / name for name in ("contract.php", "refusal_log.php")]
SHARED = {
    "FIELDS": list(upload_server.FIELDS),
    "NUMBER_FIELDS": list(upload_server.NUMBER_FIELDS),
    "LARGEST_STATION": station_passwords.LARGEST_STATION,
    "MAX_HEADER": upload_server.MAX_HEADER,
    "MAX_BODY": upload_server.MAX_BODY,
    "STAND_IN": station_passwords.STAND_IN.secret,
    "VERIFIED_RATE": upload_server.VERIFIED_RATE,
    "VERIFIED_BURST": upload_server.VERIFIED_BURST,
    "HASH_RATE": upload_server.HASH_RATE,
    "HASH_BURST": upload_server.HASH_BURST,
    "FAILURES": upload_server.FAILURES,
    "FAILURE_PERIOD": upload_server.FAILURE_PERIOD,
    "RETRY_AFTER": upload_server.RETRY_AFTER,
    "RESEND_WINDOW": readings_db.RESEND_WINDOW,
    "LONGEST_RESEND_WINDOW": upload_server.LONGEST_RESEND_WINDOW,
    "BUSY_TIMEOUT": readings_db.BUSY_TIMEOUT,
    "LOCKED": upload_server.LOCKED,
    "OVER_VERIFIED": upload_server.OVER_VERIFIED,
    "OVER_HASHING": upload_server.OVER_HASHING,
    "NO_STATIONS": upload_server.NO_STATIONS,
    "INLINE_MIGRATION": migration.INLINE,
    "MIGRATION_PENDING": migration.PENDING,
    "REFUSALS_CAP": refusal_log.CAP,
    "MAX_STATION_ID": refusal_log.MAX_STATION_ID,
    "MAX_REASON": refusal_log.MAX_REASON,
}
# PHP's patterns are anchored as /\A...\z/, Python's taken with fullmatch.
PATTERNS = {"INTEGER": upload_server.INTEGER, "HASHED": station_passwords.HASHED}
PHP_ONLY_TABLES = {"failures"}  # its workers share no memory: the failed passwords


def php_constants():
    code = "".join(f"require '{path}';" for path in PHP_FILES)
    result = subprocess.run([PHP, "-r", code + 'echo json_encode(get_defined_constants(true)'
                                                '["user"]);'],
                            capture_output=True, text=True, timeout=60, check=True)
    return json.loads(result.stdout)


def affinity(declared):
    """SQLite's type affinity of a column's declared type (its rules, in their order)."""
    kind = declared.upper()
    if "INT" in kind:
        return "INTEGER"
    if any(word in kind for word in ("CHAR", "CLOB", "TEXT")):
        return "TEXT"
    if not kind or "BLOB" in kind:
        return "BLOB"
    if any(word in kind for word in ("REAL", "FLOA", "DOUB")):
        return "REAL"
    return "NUMERIC"


def shape(statements):
    """Per table of an SQLite database made by statements: its columns (name, affinity, not
    null, primary key) and its indexes (name: unique, columns)."""
    with contextlib.closing(sqlite3.connect(":memory:")) as db:
        for statement in statements:
            db.execute(statement)
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master"
                                               " WHERE type = 'table'")]
        return {table: (
            [(name, affinity(kind), notnull, key)
             for _, name, kind, notnull, _, key in db.execute(f"PRAGMA table_info({table})")],
            {index: (unique, [row[2] for row in db.execute(f"PRAGMA index_info({index})")])
             for _, index, unique, *_ in db.execute(f"PRAGMA index_list({table})")})
            for table in tables}


class ContractConstantsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.php = php_constants()

    def test_the_limits_and_texts_are_the_python_modules_own(self):
        for name, value in SHARED.items():
            with self.subTest(name):
                self.assertEqual(self.php.get(name), value)

    def test_the_patterns_are_the_python_modules_own(self):
        for name, pattern in PATTERNS.items():
            with self.subTest(name):
                php = self.php.get(name, "")
                self.assertTrue(php.startswith("/\\A") and php.endswith("\\z/"), php)
                self.assertEqual(php[3:-3], pattern.pattern)

    def test_the_tables_are_the_python_modules_own(self):
        # The same columns (SQLite reads PHP's portable types by their affinity), keys and
        # indexes, as each server makes them in SQLite.
        id_column = self.php["ID_COLUMNS"]["sqlite"]
        php = shape(statement.replace("%s", id_column)
                    for statement in self.php["TABLES"] + self.php["REFUSAL_TABLES"])
        python = shape(readings_db.SCHEMA + refusal_log.SCHEMA + refusal_log.INDEXES)
        self.assertEqual(set(php) - set(python), PHP_ONLY_TABLES)
        self.assertEqual({table: php[table] for table in python}, python)


if __name__ == "__main__":
    unittest.main()

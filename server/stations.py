#!/usr/bin/python3
"""The operator's tool for the upload servers: the stations file's entries, the stations'
status and the readings as CSV. See --help and README.md."""

import argparse
import csv
import json
import math
import os
import pwd
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import migration
import operators
import readings_db
import station_passwords as passwords
import status_data

READINGS_HEADER = ("station_id", "hour", "block_id", "data", "first_arrival", "last_arrival",
                   "arrivals", "reading_time")
ARRIVALS_HEADER = ("station_id", "hour", "block_id", "data", "arrival", "address",
                   "reading_time")


def read_file(path, missing_ok=False):
    """The stations file's lines; its problems go to standard error."""
    if missing_ok and not os.path.exists(path):
        return []
    try:
        lines, problems = passwords.read_lines(path)
    except OSError as error:
        raise SystemExit(f"{full(path)}: {error.strerror}") from None
    for problem in problems:
        print(problem, file=sys.stderr)
    return lines


def hashed(lines):
    """The lines with every password still in the clear replaced by its hash, marked weak."""
    return [line if line.station is None or line.entry.hashed else
            station_line(line.station, passwords.hash_password(line.entry.secret, weak=True))
            for line in lines]


def station_line(station, secret):
    return passwords.Line(f"{station} = {secret}", station, passwords.Entry(secret))


def rewrite(settings, change, missing_ok=False):
    """Applies change(entry) to the station's first line (None when there is none), which
    returns the new secret; the file is written back with every password hashed. Changes run
    one at a time (a lock beside the file), each on the file as the one before left it."""
    path, station = settings.stations, settings.id
    with passwords.changing(path, settings.lock_wait):
        lines = read_file(path, missing_ok)
        index = next((number for number, line in enumerate(lines) if line.station == station),
                     None)
        secret = change(None if index is None else lines[index].entry)
        if index is None:
            lines.append(station_line(station, secret))
        else:
            lines[index] = station_line(station, secret)
        passwords.write_lines(path, hashed(lines), settings.owner)


def add(settings):
    password = passwords.new_password()

    def change(entry):
        if entry is not None:
            raise SystemExit(f"station {settings.id} is there already; see rotate")
        return passwords.hash_password(password)
    rewrite(settings, change, missing_ok=True)
    print(password)


def rotate(settings):
    password = passwords.new_password()

    def change(entry):
        known(settings, entry)
        return ("!" if entry.disabled else "") + passwords.hash_password(password)
    rewrite(settings, change)
    print(password)


def disable(settings):
    def change(entry):
        known(settings, entry)
        secret = entry.secret if entry.hashed else passwords.hash_password(entry.secret)
        return secret if entry.disabled else "!" + secret
    rewrite(settings, change)


def enable(settings):
    def change(entry):
        known(settings, entry)
        return entry.secret.removeprefix("!") if entry.disabled else entry.secret
    rewrite(settings, change)


def known(settings, entry):
    if entry is None:
        raise SystemExit(f"station {settings.id} is not in {full(settings.stations)}")


def list_stations(settings):
    for station, entry in passwords.entries(read_file(settings.stations)).items():
        state = "disabled" if entry.disabled else "enabled"
        print(f"{station} {state}{'' if entry.hashed else ' (password in the clear)'}")


def status(settings):
    """Per station of the file or the database: the last upload and its age, the readings of
    the last 24 hours, the last refusal, whether it is enabled, a weak secret, the block ids
    that stopped coming. The exit code tells monitoring the worst silence of an enabled
    station: 0 none, 1 silent for more than --silent hours, 2 for twice that, 3 no status."""
    try:
        stations = status_data.read_stations(settings.stations)
        db = status_data.open_database(settings.db)
        found = status_data.statuses(db, stations, status_data.utc_now(), settings.silent)
    except OSError as error:
        raise StatusError(f"{full(settings.stations)}: {error.strerror}") from None
    except status_data.NoStatus as error:
        raise StatusError(str(error)) from None
    (print_json if settings.format == "json" else print_text)(found, settings.silent)
    return max((station.level for station in found), default=0)


class StatusError(SystemExit):
    """The status could not be found: its message, exit code 3."""

    def __init__(self, message):
        super().__init__(3)
        self.message = message


def print_text(found, silent):
    print(f"{'station':>10}  {'state':8}  {'last upload':40}  {'24 h':>5}  last refusal")
    for station in found:
        last = "never" if station.last is None else \
            f"{station.last[:19]}Z, {status_data.age_text(station.age)}"
        refusal = station.refusal
        refused = "-" if refusal is None else \
            f"{refusal.at[:19]}Z {refusal.status} {refusal.reason} ({refusal.address})"
        notes = "".join((f"; blocks {', '.join(map(str, station.stopped))} stopped"
                         if station.stopped else "", "; weak secret, rotate" if station.weak
                         else "", f"; last reading {station.last_reading[:19]}Z"
                         if station.last_reading else ""))
        print(f"{station.station:>10}  {station.state:8}  {last:40}  {station.recent:>5}  "
              f"{refused}{notes}")
    for level, text in ((1, f"more than {silent:g} h"), (2, f"more than {2 * silent:g} h")):
        names = [str(station.station) for station in found if station.level >= level]
        print(f"silent for {text}: {', '.join(names) or 'none'}")


def print_json(found, silent):
    json.dump({"silent_hours": silent, "stations": [
        {"station": station.station, "state": station.state, "weak_secret": station.weak,
         "last_upload": station.last, "age_seconds": station.age,
         "readings_24h": station.recent, "silent": station.level,
         "stopped_blocks": station.stopped, "last_reading": station.last_reading,
         "last_refusal": None if station.refusal is None else vars(station.refusal)}
        for station in found]}, sys.stdout, indent=1)
    print()


def operator(settings):
    """Adds, rotates or removes an operator of the status page; prints a new password once."""
    if not settings.operators:
        raise SystemExit("operator: --operators FILE is required")
    path, name = settings.operators, settings.name
    password = None if settings.action == "remove" else operators.new_password()
    with passwords.changing(path, settings.lock_wait):
        present = name in read_operators(path)
        if (settings.action == "add") == present:
            raise SystemExit(f"operator {name} is there already; see rotate" if present else
                             f"operator {name} is not in {full(path)}")
        operators.change(path, name, password, settings.owner)
    if password:
        print(password)


def read_operators(path):
    try:
        return operators.read(path)
    except FileNotFoundError:
        return {}
    except OSError as error:
        raise SystemExit(f"{full(path)}: {error.strerror}") from None


def full(path):
    """A path as messages name it: whole, since the tool is run from any folder."""
    return os.path.abspath(path)


def owner(name):
    """An option's type: a user, as (uid, gid) of the user and its group."""
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        raise argparse.ArgumentTypeError(f"no such user: {name!r}") from None
    if os.geteuid() not in (0, user.pw_uid):
        raise argparse.ArgumentTypeError(f"giving a file to {name} takes root")
    return user.pw_uid, user.pw_gid


def operator_name(text):
    if not operators.NAME.fullmatch(text):
        raise argparse.ArgumentTypeError("1 to 32 letters, digits, '_', '.' or '-'")
    return text


def positive(unit):
    """An option's type: a positive, finite number of unit."""
    def convert(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value) or value <= 0:
            raise argparse.ArgumentTypeError(f"not a positive number of {unit}: {text!r}")
        return value
    return convert


def moment(text):
    """An ISO 8601 time, UTC when it names no zone, as the database writes it."""
    try:
        parsed = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {text!r}") from None
    return readings_db.iso(parsed if parsed.tzinfo else parsed.replace(tzinfo=timezone.utc))


def station_id(text):
    """A station id as the servers read it."""
    station = passwords.station_id(text)
    if station is None:
        raise argparse.ArgumentTypeError(
            f"not a station id (1 to {passwords.LARGEST_STATION}): {text!r}")
    return station


def migrate(settings):
    path = settings.migrate_db or settings.db
    if not Path(path).is_file():
        raise SystemExit(f"{full(path)}: no such database")
    db = readings_db.open_writer(path)
    if os.geteuid() == 0:  # the journal's files stay the server's, as the database is
        owner = os.stat(path)
        for journal in (f"{path}-wal", f"{path}-shm"):
            os.chown(journal, owner.st_uid, owner.st_gid)
    started = time.monotonic()

    def progress(copied, total):
        print(f"{path}: {copied} of {total} rows migrated ({100 * copied // max(total, 1)} %, "
              f"{time.monotonic() - started:.0f} s)", file=sys.stderr, flush=True)
    if not readings_db.first_form(db):
        print(f"{path}: already of the current form", file=sys.stderr)
    migration.migrate(db, progress)
    readings_db.make_schema(db)


def export(settings):
    """The readings, or with --arrivals each arrival, as CSV (RFC 4180) on standard output,
    row by row from the database, so that any number of rows takes the same memory."""
    try:
        db = status_data.open_database(settings.db)
    except status_data.NoStatus as error:
        raise SystemExit(str(error)) from None
    time = "arrivals.received_at" if settings.arrivals else "uploads.received_at"
    reading = "uploads.reading_at" if db.has_reading_times else "NULL"
    conditions, values = [], []
    for condition, value in ((" AND uploads.station_id = ?", settings.station),
                             (f" AND {time} >= ?", settings.since),
                             (f" AND {time} < ?", settings.until)):
        if value is not None:
            conditions.append(condition)
            values.append(value)
    if settings.arrivals:
        header = ARRIVALS_HEADER
        query = ("SELECT station_id, hour, block_id, data, arrivals.received_at, address,"
                 f" {reading} FROM arrivals JOIN uploads ON uploads.id = arrivals.upload_id"
                 f" WHERE TRUE{''.join(conditions)} ORDER BY arrivals.id")
    else:
        header = READINGS_HEADER
        query = ("SELECT station_id, hour, block_id, data, received_at, last_arrival, arrivals,"
                 f" {reading} FROM uploads WHERE TRUE{''.join(conditions)} ORDER BY id")
    out = csv.writer(sys.stdout, lineterminator="\r\n")
    out.writerow(header)
    for row in db.stream(query, values):
        out.writerow(row)


class Parser(argparse.ArgumentParser):
    """Usage errors end with the command's usage_exit: 3 for status, which monitoring reads."""

    usage_exit = 2

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(self.usage_exit, f"{self.prog}: error: {message}\n")


def build_parser():
    parser = Parser(
        prog="stations.py",
        description="Manages the upload servers' stations file and shows what the stations "
                    "sent. The file holds salted hashes, never a password; the servers read "
                    "it again whenever it changes.")
    parser.add_argument("--stations", metavar="FILE",
                        help="the stations file, as upload_server.py names it (required but "
                             "for operator and migrate)")
    parser.add_argument("--operators", metavar="FILE",
                        help="the status page's operators file, as upload_server.py names it")
    parser.add_argument("--owner", type=owner, metavar="USER",
                        help="give the file that a change writes (the stations or the "
                             "operators file) to USER and its group, such as www-data for "
                             "process.php (run as root); a new file has mode 0600")
    parser.add_argument("--lock-wait", type=positive("seconds"), default=passwords.LOCK_WAIT,
                        metavar="SECONDS",
                        help="how long a change waits for another change's lock on the file "
                             "before it gives up, changing nothing "
                             f"(default {passwords.LOCK_WAIT:g})")
    parser.add_argument("--db", default="uploads.db",
                        help="the SQLite database, as upload_server.py names it "
                             "(default uploads.db)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)
    for name, command, text in (
            ("add", add, "add a station; prints its new password, only this once"),
            ("rotate", rotate, "give a station a new password; prints it, only this once"),
            ("disable", disable, "refuse a station's uploads, keeping its password"),
            ("enable", enable, "take a disabled station's uploads again")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("id", type=station_id, metavar="ID",
                         help=f"station id, 1 to {passwords.LARGEST_STATION}")
        sub.set_defaults(run=command)
    commands.add_parser("list", help="the stations and whether each is enabled") \
        .set_defaults(run=list_stations)
    sub = commands.add_parser(
        "migrate", help="move a database of the first form to readings and arrivals",
        description="Moves a readings database of the first form (one row per line) to "
                    "readings and arrivals, in batches of short transactions, printing the "
                    "progress; safe while a server runs on it, and resumed where it stopped "
                    "when run again. Until it is done the servers answer uploads with 503.")
    sub.add_argument("--db", dest="migrate_db", metavar="FILE", help="the SQLite database "
                                                                     "(default: --db)")
    sub.set_defaults(run=migrate)
    sub = commands.add_parser(
        "status", help="per station the last upload, the readings of the last 24 hours, the "
                       "last refusal; the silent ones; the exit code for monitoring",
        description="Per station: the last upload and how long ago, the readings first "
                    "received in the last 24 hours, the last refused attempt, enabled or not, "
                    "a weak secret, block ids that stopped coming while others still come. "
                    "Exit code: 0 every enabled station uploaded within --silent hours, 1 one "
                    "or more did not, 2 one or more not within twice that time, 3 the status "
                    "could not be found (no database, not an upload server's, a usage error).")
    sub.usage_exit = 3
    sub.add_argument("--silent", type=positive("hours"), default=24.0, metavar="HOURS",
                     help="an enabled station without an upload for this long is silent "
                          "(default 24)")
    sub.add_argument("--format", choices=("text", "json"), default="text",
                     help="text for people (default), json for programs")
    sub.set_defaults(run=status)
    sub = commands.add_parser(
        "export", help="the readings as CSV on standard output",
        description="Writes the readings as CSV (RFC 4180) to standard output, with the "
                    f"header {','.join(READINGS_HEADER)}; with --arrivals one row per "
                    f"arrival, with the header {','.join(ARRIVALS_HEADER)}. Times are UTC "
                    "in ISO 8601; --since and --until take the first arrival of a reading "
                    "(with --arrivals the arrival), a time without a zone as UTC.")
    sub.add_argument("--station", type=station_id, metavar="ID", help="only this station")
    sub.add_argument("--since", type=moment, metavar="T", help="from this time on")
    sub.add_argument("--until", type=moment, metavar="T", help="before this time")
    sub.add_argument("--arrivals", action="store_true", help="one row per arrival")
    sub.set_defaults(run=export)
    sub = commands.add_parser(
        "operator", help="add, rotate or remove an operator of the status page",
        description="Manages the operators file (--operators): add and rotate print the "
                    "operator's new password, only this once; the file keeps its hash.")
    sub.add_argument("action", choices=("add", "rotate", "remove"))
    sub.add_argument("name", type=operator_name, metavar="NAME", help="the operator's name")
    sub.set_defaults(run=operator)
    return parser


def main(argv):
    parser = build_parser()
    parser.usage_exit = 3 if "status" in argv else 2
    settings = parser.parse_args(argv)
    if settings.command not in ("operator", "migrate") and not settings.stations:
        parser.error("--stations FILE is required")
    try:
        return settings.run(settings) or 0
    except StatusError as error:
        print(error.message, file=sys.stderr)
        return error.code
    except BrokenPipeError:  # the reader of an export went away
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

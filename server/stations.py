#!/usr/bin/python3
"""The operator's tool for the upload servers: the stations file's entries, the stations'
status and the readings as CSV. See --help and README.md."""

import argparse
import csv
import os
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import readings_db
import station_passwords as passwords

READINGS_HEADER = ("station_id", "hour", "block_id", "data", "first_arrival", "last_arrival",
                   "arrivals")
ARRIVALS_HEADER = ("station_id", "hour", "block_id", "data", "arrival", "address")


def read_file(path, missing_ok=False):
    """The stations file's lines; its problems go to standard error."""
    if missing_ok and not os.path.exists(path):
        return []
    try:
        lines, problems = passwords.read_lines(path)
    except OSError as error:
        raise SystemExit(f"{path}: {error.strerror}") from None
    for problem in problems:
        print(problem, file=sys.stderr)
    return lines


def hashed(lines):
    """The lines with every password still in the clear replaced by its hash."""
    return [line if line.station is None or line.entry.hashed else
            station_line(line.station, passwords.hash_password(line.entry.secret))
            for line in lines]


def station_line(station, secret):
    return passwords.Line(f"{station} = {secret}", station, passwords.Entry(secret))


def rewrite(path, station, change, missing_ok=False):
    """Applies change(entry) to the station's first line (None when there is none), which
    returns the new secret; the file is written back with every password hashed."""
    lines = read_file(path, missing_ok)
    index = next((number for number, line in enumerate(lines) if line.station == station), None)
    secret = change(None if index is None else lines[index].entry)
    if index is None:
        lines.append(station_line(station, secret))
    else:
        lines[index] = station_line(station, secret)
    passwords.write_lines(path, hashed(lines))


def add(settings):
    password = passwords.new_password()

    def change(entry):
        if entry is not None:
            raise SystemExit(f"station {settings.id} is there already; see rotate")
        return passwords.hash_password(password)
    rewrite(settings.stations, settings.id, change, missing_ok=True)
    print(password)


def rotate(settings):
    password = passwords.new_password()

    def change(entry):
        known(settings, entry)
        return ("!" if entry.disabled else "") + passwords.hash_password(password)
    rewrite(settings.stations, settings.id, change)
    print(password)


def disable(settings):
    def change(entry):
        known(settings, entry)
        secret = entry.secret if entry.hashed else passwords.hash_password(entry.secret)
        return secret if entry.disabled else "!" + secret
    rewrite(settings.stations, settings.id, change)


def enable(settings):
    def change(entry):
        known(settings, entry)
        return entry.secret.removeprefix("!") if entry.disabled else entry.secret
    rewrite(settings.stations, settings.id, change)


def known(settings, entry):
    if entry is None:
        raise SystemExit(f"station {settings.id} is not in {settings.stations}")


def list_stations(settings):
    for station, entry in passwords.entries(read_file(settings.stations)).items():
        state = "disabled" if entry.disabled else "enabled"
        print(f"{station} {state}{'' if entry.hashed else ' (password in the clear)'}")


def status(settings):
    """Per station of the file or the database: the last upload, the readings first received
    in the last 24 hours, and which stations are silent for more than --silent hours."""
    stations = passwords.entries(read_file(settings.stations))
    now = readings_db.now()
    found = {}
    if Path(settings.db).exists():
        db = readings_db.open_reader(settings.db)
        found = {row[0]: row[1:] for row in db.execute(
            "SELECT station_id, MAX(last_arrival), SUM(received_at >= ?) FROM uploads"
            " GROUP BY station_id", (readings_db.iso(now - timedelta(hours=24)),))}
    silent_since = readings_db.iso(now - timedelta(hours=settings.silent))
    silent = []
    print(f"{'station':>10}  {'state':8}  {'last upload':29}  readings in 24 h")
    for station in sorted(set(stations) | set(found)):
        entry = stations.get(station)
        state = "unknown" if entry is None else "disabled" if entry.disabled else "enabled"
        last, recent = found.get(station, (None, 0))
        print(f"{station:>10}  {state:8}  {last or 'never':29}  {recent}")
        if state == "enabled" and (last is None or last < silent_since):
            silent.append(str(station))
    print(f"silent for more than {settings.silent:g} h: {', '.join(silent) or 'none'}")


def moment(text):
    """An ISO 8601 time, UTC when it names no zone, as the database writes it."""
    try:
        parsed = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {text!r}") from None
    return readings_db.iso(parsed if parsed.tzinfo else parsed.replace(tzinfo=timezone.utc))


def export(settings):
    """The readings, or with --arrivals each arrival, as CSV (RFC 4180) on standard output,
    row by row from the database, so that any number of rows takes the same memory."""
    db = readings_db.open_reader(settings.db)
    time = "arrivals.received_at" if settings.arrivals else "uploads.received_at"
    conditions, values = [], []
    for condition, value in ((" AND uploads.station_id = ?", settings.station),
                             (f" AND {time} >= ?", settings.since),
                             (f" AND {time} < ?", settings.until)):
        if value is not None:
            conditions.append(condition)
            values.append(value)
    if settings.arrivals:
        header = ARRIVALS_HEADER
        query = ("SELECT station_id, hour, block_id, data, arrivals.received_at, address"
                 " FROM arrivals JOIN uploads ON uploads.id = arrivals.upload_id WHERE 1"
                 f"{''.join(conditions)} ORDER BY arrivals.id")
    else:
        header = READINGS_HEADER
        query = ("SELECT station_id, hour, block_id, data, received_at, last_arrival, arrivals"
                 f" FROM uploads WHERE 1{''.join(conditions)} ORDER BY id")
    out = csv.writer(sys.stdout, lineterminator="\r\n")
    out.writerow(header)
    for row in db.execute(query, values):
        out.writerow(row)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="stations.py",
        description="Manages the upload servers' stations file and shows what the stations "
                    "sent. The file holds salted hashes, never a password; the servers read "
                    "it again whenever it changes.")
    parser.add_argument("--stations", metavar="FILE", required=True,
                        help="the stations file, as upload_server.py names it")
    parser.add_argument("--db", default="uploads.db",
                        help="the SQLite database, as upload_server.py names it "
                             "(default uploads.db)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, command, text in (
            ("add", add, "add a station; prints its new password, only this once"),
            ("rotate", rotate, "give a station a new password; prints it, only this once"),
            ("disable", disable, "refuse a station's uploads, keeping its password"),
            ("enable", enable, "take a disabled station's uploads again")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("id", type=int, metavar="ID", help="station id")
        sub.set_defaults(run=command)
    commands.add_parser("list", help="the stations and whether each is enabled") \
        .set_defaults(run=list_stations)
    sub = commands.add_parser("status", help="per station the last upload and the readings "
                                             "of the last 24 hours; the silent ones")
    sub.add_argument("--silent", type=float, default=24.0, metavar="HOURS",
                     help="name the enabled stations without an upload for this long "
                          "(default 24)")
    sub.set_defaults(run=status)
    sub = commands.add_parser(
        "export", help="the readings as CSV on standard output",
        description="Writes the readings as CSV (RFC 4180) to standard output, with the "
                    f"header {','.join(READINGS_HEADER)}; with --arrivals one row per "
                    f"arrival, with the header {','.join(ARRIVALS_HEADER)}. Times are UTC "
                    "in ISO 8601; --since and --until take the first arrival of a reading "
                    "(with --arrivals the arrival), a time without a zone as UTC.")
    sub.add_argument("--station", type=int, metavar="ID", help="only this station")
    sub.add_argument("--since", type=moment, metavar="T", help="from this time on")
    sub.add_argument("--until", type=moment, metavar="T", help="before this time")
    sub.add_argument("--arrivals", action="store_true", help="one row per arrival")
    sub.set_defaults(run=export)
    return parser


def main(argv):
    settings = build_parser().parse_args(argv)
    try:
        settings.run(settings)
    except BrokenPipeError:  # the reader of an export went away
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

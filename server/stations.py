#!/usr/bin/python3
"""The operator's tool for the upload servers: the stations file's entries, the stations'
status and the readings as CSV. See --help and README.md."""

import argparse
import csv
import json
import math
import os
import pwd
import shlex
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import alarms
import migration
import operators
import readings_db
import station_names
import station_passwords as passwords
import status_data

READINGS_HEADER = ("station_id", "hour", "block_id", "data", "first_arrival", "last_arrival",
                   "arrivals", "reading_time")
ARRIVALS_HEADER = ("station_id", "hour", "block_id", "data", "arrival", "address",
                   "reading_time")
NAMES_HEADER = ("station_name", "block_name", "unit")  # with --names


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
        written = hashed(lines)
        passwords.write_lines(path, written, settings.owner)
        station_names.sync_flags(settings.names, passwords.entries(written), settings.lock_wait)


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


def gather(settings):
    """(the StationStatus of every station, station id -> alarms.Findings, station id ->
    Names): the stations' flags from the stations file, or without one from the names file."""
    try:
        names = station_names.read(settings.names)
        stations = status_data.read_stations(settings.stations) if settings.stations else \
            station_names.flags(settings.names)
        db = status_data.open_database(settings.db)
        now = status_data.utc_now()
        found = status_data.statuses(db, stations, now, settings.silent)
        findings = {status.station: alarms.findings(
            db, status, now, names.get(status.station, station_names.NONE), settings.complete)
            for status in found}
    except OSError as error:
        raise StatusError(f"{full(settings.stations)}: {error.strerror}") from None
    except (status_data.NoStatus, station_names.NamesError) as error:
        raise StatusError(str(error)) from None
    return found, findings, names


def status(settings):
    """Per station of the file or the database: the last upload and its age, the readings of
    the last 24 hours and over 7 days against those expected, its warnings, the last refusal,
    whether it is enabled, a weak secret. The exit code as a monitoring plugin's: 0 OK, 1
    WARNING (an enabled station silent for more than --silent hours, or a warning), 2 CRITICAL
    (silent for twice that), 3 UNKNOWN (no status)."""
    found, findings, names = gather(settings)
    code, summary = alarms.summary_of(found, findings)
    if settings.format == "json":
        print_json(found, findings, names, settings, summary)
    else:
        print(summary)
        print_text(found, findings, names, settings.silent)
    return code


class StatusError(SystemExit):
    """The status could not be found: its message, exit code 3."""

    def __init__(self, message):
        super().__init__(3)
        self.message = message


def name_text(names):
    return ", ".join(text for text in (names.name, names.place) if text) or "-"


def percent_text(value):
    return "-" if value is None else f"{value} %"


def print_text(found, findings, names, silent):
    rows = [("station", "name", "state", "last upload", "24 h", "7 d", "warnings",
             "last refusal")]
    for station in found:
        last = "never" if station.last is None else \
            f"{station.last[:19]}Z, {status_data.age_text(station.age)}"
        refusal = station.refusal
        refused = "-" if refusal is None else \
            f"{refusal.at[:19]}Z {refusal.status} {refusal.reason} ({refusal.address})"
        found_here = findings[station.station]
        notes = "".join(("; weak secret, rotate" if station.weak else "",
                         f"; last reading {station.last_reading[:19]}Z"
                         if station.last_reading else ""))
        rows.append((str(station.station),
                     name_text(names.get(station.station, station_names.NONE)), station.state,
                     last, str(station.recent),
                     percent_text(alarms.station_percent(found_here.completeness,
                                                         alarms.SPANS[0])),
                     "; ".join(alarm.text for alarm in found_here.alarms) or "-",
                     refused + notes))
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.rjust(width) if column in (0, 4, 5) else cell.ljust(width)
                 for column, (cell, width) in enumerate(zip(row, widths))]
        print("  ".join(cells + [row[-1]]))
    for level, text in ((1, f"more than {silent:g} h"), (2, f"more than {2 * silent:g} h")):
        names_silent = [str(station.station) for station in found if station.level >= level]
        print(f"silent for {text}: {', '.join(names_silent) or 'none'}")


def completeness_json(found):
    return {str(block): {"expected_per_day": complete.expected, "days": complete.days,
                         **{f"percent_{span}d": complete.percent(span)
                            for span in alarms.SPANS}}
            for block, complete in found.completeness.items()}


def print_json(found, findings, names, settings, summary):
    json.dump({"summary": summary, "silent_hours": settings.silent,
               "complete_percent": settings.complete,
               "stations": [station_json(station, findings[station.station],
                                         names.get(station.station, station_names.NONE))
                            for station in found]}, sys.stdout, indent=1)
    print()


def station_json(station, found, named):
    return {"station": station.station, "name": named.name, "place": named.place,
            "state": station.state, "weak_secret": station.weak,
            "last_upload": station.last, "age_seconds": station.age,
            "readings_24h": station.recent, "silent": station.level,
            "stopped_blocks": station.stopped, "last_reading": station.last_reading,
            "warnings": [{"kind": alarm.kind, "block": alarm.block, "text": alarm.text,
                          **alarm.details} for alarm in found.alarms],
            **{f"percent_{span}d": alarms.station_percent(found.completeness, span)
               for span in alarms.SPANS},
            "completeness": completeness_json(found),
            "last_refusal": None if station.refusal is None else vars(station.refusal)}


def current_warnings(found, findings, names, silent):
    """Key -> the event of each warning now: silence and the alarms of each station."""
    current = {}
    for station in found:
        name = names.get(station.station, station_names.NONE).name
        if station.level:
            text = "never uploaded" if station.last is None else \
                f"silent for more than {silent * station.level:g} h"
            current[f"{station.station} silent"] = {
                "station": station.station, "name": name, "kind": "silent", "block": None,
                "text": text}
        for alarm in findings[station.station].alarms:
            current[f"{station.station} {alarm.kind} {alarm.block}"] = {
                "station": station.station, "name": name, "kind": alarm.kind,
                "block": alarm.block, "text": alarm.text, **alarm.details}
    return current


def alerts(settings):
    """Runs --command once for every warning that came and every one that went since those
    sent last, the event as JSON on its standard input; an event counts as sent when the
    command ends with 0, else it is tried again at the next run. Exit code 0 every change
    sent, 1 one or more not, 3 no status."""
    with passwords.changing(settings.state, settings.lock_wait):  # one run at a time
        found, findings, names = gather(settings)
        current = current_warnings(found, findings, names, settings.silent)
        sent = read_sent(settings.state)
        at, unsent = readings_db.iso(status_data.utc_now()), 0
        for key in sorted(set(current) ^ set(sent)):
            event = {"event": "warning", **current[key]} if key in current else \
                {**sent[key], "event": "recovery"}
            if not deliver(settings, {**event, "at": at}):
                unsent += 1
                continue
            if key in current:
                sent[key] = current[key]
            else:
                del sent[key]
            passwords.replace_file(settings.state, json.dumps({"sent": sent}, indent=1) + "\n")
    return 1 if unsent else 0


def read_sent(path):
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)["sent"]
    except FileNotFoundError:
        return {}
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise StatusError(f"{path}: not a state of alerts: {error}") from None


def deliver(settings, event):
    """Whether the command took the event: it ran and ended with 0 within its time."""
    try:
        result = subprocess.run(shlex.split(settings.command), input=json.dumps(event) + "\n",
                                text=True, timeout=settings.command_timeout)
    except (OSError, subprocess.TimeoutExpired) as error:
        print(f"{settings.command}: {error}", file=sys.stderr)
        return False
    if result.returncode != 0:
        print(f"{settings.command}: exit code {result.returncode}; the {event['event']} of"
              f" station {event['station']} is tried again at the next run", file=sys.stderr)
    return result.returncode == 0


def set_names(settings):
    """Sets a station's name, place and readings expected per day, or a block's name, unit
    and stuck threshold, in the names file; an empty value removes one."""
    def update(stations):
        entry = stations.setdefault(str(settings.id), {})
        if settings.command == "name":
            station_names.set_station(entry, {"name": settings.name, "place": settings.place,
                                              "expected_per_day": settings.expected})
        else:
            block = entry.setdefault("blocks", {}).setdefault(str(settings.block), {})
            station_names.set_station(block, {"name": settings.name, "unit": settings.unit,
                                              "stuck_hours": settings.stuck_hours})
            entry["blocks"] = {key: value for key, value in entry["blocks"].items() if value}
            if not entry["blocks"]:
                del entry["blocks"]
    if not settings.names:
        raise SystemExit(f"{settings.command}: --names FILE is required")
    station_names.change(settings.names, update, settings.lock_wait)
    if settings.stations:  # the flags too, for a status without the stations file
        station_names.sync_flags(settings.names, passwords.entries(read_file(settings.stations)),
                                 settings.lock_wait)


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


def positive(unit, zero=False):
    """An option's type: a positive, finite number of unit; with zero, 0 too."""
    def convert(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value) or value < 0 or (value == 0 and not zero):
            raise argparse.ArgumentTypeError(
                f"not a {'' if zero else 'positive '}number of {unit}"
                f"{' (0 or more)' if zero else ''}: {text!r}")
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
    try:
        names = station_names.read(settings.names)
    except station_names.NamesError as error:
        raise SystemExit(str(error)) from None
    out = csv.writer(sys.stdout, lineterminator="\r\n")
    out.writerow(header + (NAMES_HEADER if settings.names else ()))
    for row in db.stream(query, values):
        out.writerow(row + (named(names, row[0], row[2]) if settings.names else ()))


def named(names, station, block):
    """The station's name, the block's name and its unit, "" where none is known."""
    entry = names.get(station, station_names.NONE)
    known = entry.blocks.get(block, {})
    return entry.name, known.get("name", ""), known.get("unit", "")


class Parser(argparse.ArgumentParser):
    """Usage errors end with exit code 3, UNKNOWN to a monitoring system, so that a typo in a
    check's command is not read as CRITICAL; with summary, the first line on standard output
    says so as a monitoring plugin's does."""

    summary = False

    def error(self, message):
        if self.summary:
            print(f"{SUMMARY_UNKNOWN}{message}")
        self.print_usage(sys.stderr)
        self.exit(3, f"{self.prog}: error: {message}\n")


SUMMARY_UNKNOWN = "STATIONS UNKNOWN - "


def optional(convert):
    """An option's type that also takes "" (to remove a value from the names file)."""
    return lambda text: "" if text == "" else convert(text)


def whole(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return value


def block_id(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a block id: {text!r}") from None
    if not -2**31 <= value < 2**31:
        raise argparse.ArgumentTypeError(f"not a 32-bit block id: {text!r}")
    return value


def add_status_options(sub):
    sub.add_argument("--silent", type=positive("hours"), default=24.0, metavar="HOURS",
                     help="an enabled station without an upload for this long is silent "
                          "(default 24)")
    sub.add_argument("--complete", type=positive("per cent"), default=alarms.COMPLETE_PERCENT,
                     metavar="PERCENT",
                     help="a block with fewer of its expected readings over 7 days warns "
                          f"(default {alarms.COMPLETE_PERCENT:g})")
    sub.summary = True


def build_parser():
    parser = Parser(
        prog="stations.py",
        description="Manages the upload servers' stations file and shows what the stations "
                    "sent. The file holds salted hashes, never a password; the servers read "
                    "it again whenever it changes.")
    parser.add_argument("--stations", metavar="FILE",
                        help="the stations file, as upload_server.py names it (required but "
                             "for operator, migrate, name and block, and for status and "
                             "alerts with --names)")
    parser.add_argument("--names", metavar="FILE",
                        help="the names file: the stations' and blocks' names, units and "
                             "settings, and the stations' flags, rewritten with every change "
                             "of the stations file that names it")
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
        "status", help="per station the last upload, the readings of 24 hours and 7 days, "
                       "the warnings, the last refusal; the exit code for monitoring",
        description="A first line for a monitoring system (STATIONS OK|WARNING|CRITICAL - "
                    "N silent, M warnings | stations=... silent=... warnings=... ok=...), then "
                    "per station: the last upload and how long ago, the readings first "
                    "received in the last 24 hours, the readings of 7 days against those "
                    "expected, the warnings (a block that stopped while others still come, "
                    "a block stuck at one value, a block under --complete per cent over 7 "
                    "days), the last refused attempt, enabled or not, a weak secret. Exit "
                    "code: 0 OK, 1 WARNING (a station silent for more than --silent hours, or "
                    "a warning), 2 CRITICAL (a station silent for twice that), 3 UNKNOWN (no "
                    "database, not an upload server's, a usage error).")
    add_status_options(sub)
    sub.add_argument("--format", choices=("text", "json"), default="text",
                     help="text for people (default), json for programs")
    sub.set_defaults(run=status)
    sub = commands.add_parser(
        "alerts", help="run a program for every warning that came or went since the last run",
        description="Compares the warnings (as status finds them, silence included) with "
                    "those sent last (kept in --state) and runs --command, without a shell, "
                    "once for every change: a new warning, a recovery, with one JSON event "
                    "on its standard input. An event counts as sent when the command ends "
                    "with 0; otherwise it is tried again at the next run. One run at a time "
                    "(a lock beside the state file). Exit code 0 every change sent, 1 one or "
                    "more not, 3 no status.")
    add_status_options(sub)
    sub.add_argument("--command", required=True, metavar="PROGRAM",
                     help="the program and its fixed arguments (split as a shell would, "
                          "but run without one)")
    sub.add_argument("--state", default="alerts.json", metavar="FILE",
                     help="the warnings sent last (default alerts.json)")
    sub.add_argument("--command-timeout", type=positive("seconds"), default=60.0,
                     metavar="SECONDS", help="an event not taken within this counts as not "
                                             "sent (default 60)")
    sub.set_defaults(run=alerts)
    for name, text, description, options in (
            ("name", "a station's name, place and readings expected per block and day",
             "Sets a station's name, place or readings expected per block and day (else the "
             "median of its last 30 days with readings) in --names; an empty value removes it.",
             (("--name", str, "TEXT", "the station's name"),
              ("--place", str, "TEXT", "where it stands"),
              ("--expected", whole, "N", "readings expected per block and day"))),
            ("block", "a block's name, unit and stuck threshold",
             "Sets a block's name, unit or the hours after which one value counts as stuck "
             f"(default {alarms.STUCK_HOURS:g}; 0: never, e.g. for a rain gauge that may stay "
             "at 0) in --names; an empty value removes it.",
             (("--name", str, "TEXT", "the block's name"),
              ("--unit", str, "TEXT", "the unit of its data"),
              ("--stuck-hours", positive("hours", zero=True), "HOURS",
               "hours at one value after which the block warns (0: never)")))):
        sub = commands.add_parser(name, help=text, description=description)
        sub.add_argument("id", type=station_id, metavar="ID", help="station id")
        if name == "block":
            sub.add_argument("block", type=block_id, metavar="BLOCK", help="block id")
        for option, convert, metavar, explained in options:
            sub.add_argument(option, type=optional(convert), metavar=metavar, help=explained)
        sub.set_defaults(run=set_names)
    sub = commands.add_parser(
        "export", help="the readings as CSV on standard output",
        description="Writes the readings as CSV (RFC 4180) to standard output, with the "
                    f"header {','.join(READINGS_HEADER)}; with --arrivals one row per "
                    f"arrival, with the header {','.join(ARRIVALS_HEADER)}. Times are UTC "
                    "in ISO 8601; --since and --until take the first arrival of a reading "
                    "(with --arrivals the arrival), a time without a zone as UTC. With "
                    f"--names each row ends with {','.join(NAMES_HEADER)} of the names file.")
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
    others = {"add", "rotate", "disable", "enable", "list", "migrate", "export", "operator",
              "name", "block"}
    parser.summary = not others & set(argv)  # status, alerts, or no command known
    settings = parser.parse_args(argv)
    if not settings.stations and (settings.command in ("add", "rotate", "disable", "enable",
                                                       "list", "export")
                                  or (settings.command in ("status", "alerts")
                                      and not settings.names)):
        parser.error("--stations FILE is required" + (" (or --names FILE)" if settings.command
                                                      in ("status", "alerts") else ""))
    try:
        return settings.run(settings) or 0
    except StatusError as error:
        print(f"{SUMMARY_UNKNOWN}{error.message}")
        print(error.message, file=sys.stderr)
        return error.code
    except BrokenPipeError:  # the reader of an export went away
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""What should bring the operator to a station before its data is missed, beyond its silence:
a block that stopped while the station's others still come, a block stuck at one value, and
readings missing against those expected (completeness). Shared by `stations.py status` and
`stations.py alerts` and by the status page (server/php/status.php asks the same queries).

A day here is the 24 hours up to the start of an hour: day 0 ends at the start of the current
hour, so that no day is half over. Readings are counted by their reading time where the
database holds one (from a batch that dated them), else by their first arrival.
"""

import statistics
from dataclasses import dataclass, field
from datetime import timedelta

import readings_db
import status_data

HISTORY_DAYS = 30  # the days whose counts give a block's readings expected per day
SPANS = (7, 30)  # the spans completeness is given for; the first one warns
LEAST_HISTORY = 2  # days with readings below which a block has "no history"
STUCK_HOURS = 24.0  # a block at one value for longer is stuck, unless its names say otherwise
COMPLETE_PERCENT = 95.0  # below this over the first span a block warns
KINDS = ("stopped", "stuck", "incomplete")  # a stopped block is not also called incomplete


@dataclass
class Completeness:
    """A block's readings per day (day 0 first) against those expected per day."""

    days: list
    expected: int | None  # None: no history

    def received(self, span):
        return sum(self.days[:span])

    def wanted(self, span):
        """Readings expected over the span, counting only the days since the block's first."""
        if self.expected is None:
            return None
        started = max((day for day, count in enumerate(self.days) if count), default=-1) + 1
        return self.expected * min(span, started)

    def percent(self, span):
        return percent(self.received(span), self.wanted(span))

    def day_percent(self, day):
        return percent(self.days[day], self.expected)


def percent(received, wanted):
    """Received against wanted in whole per cent (rounded down), at most 100; None without an
    expectation."""
    if not wanted:
        return None
    return min(100, 100 * received // wanted)


def below(received, wanted, threshold):
    return wanted is not None and wanted > 0 and 100 * received < threshold * wanted


@dataclass
class Alarm:
    """A warning of one kind (stopped, stuck, incomplete) on one block of a station."""

    kind: str
    block: int
    text: str
    details: dict = field(default_factory=dict)


@dataclass
class Findings:
    alarms: list  # Alarm
    completeness: dict  # block id -> Completeness


def day_bounds(now):
    """The starts of the days HISTORY_DAYS - 1 to 0, then day 0's end, as the database writes
    times."""
    end = now.replace(minute=0, second=0, microsecond=0)
    return [readings_db.iso(end - timedelta(days=day)) for day in range(HISTORY_DAYS, -1, -1)]


def day_counts_query(db, now, station):
    """The query of day_counts and its parameters. The days are spans given to the database,
    so that it counts each from the index without a date function; the whole span is given
    again, so that PostgreSQL also reads only its part of the index (a reading arrives after
    its reading time, so its first arrival is within it too)."""
    bounds, moment = day_bounds(now), status_data.dated(db)
    values = ", ".join(f"({HISTORY_DAYS - 1 - day}, ?, ?)" for day in range(HISTORY_DAYS))
    query = (f"WITH days (day, low, high) AS (VALUES {values}) SELECT uploads.block_id,"
             " days.day, COUNT(*) FROM days JOIN uploads ON uploads.station_id = ?"
             f" AND {moment} >= days.low AND {moment} < days.high AND received_at >= ?"
             " GROUP BY uploads.block_id, days.day")
    return query, (*[bound for day in range(HISTORY_DAYS) for bound in bounds[day:day + 2]],
                   station, bounds[0])


def day_counts(db, station, now):
    """Block id -> readings per day, day 0 first."""
    counts = {}
    for block, day, count in db.rows(*day_counts_query(db, now, station)):
        counts.setdefault(block, [0] * HISTORY_DAYS)[day] = count
    return dict(sorted(counts.items()))


def completeness(counts, expected=None):
    """Block id -> Completeness of day_counts; expected per day is the setting given, else the
    median of the days that had readings."""
    found = {}
    for block, days in counts.items():
        had = sorted(count for count in days if count)
        if expected is None and len(had) < LEAST_HISTORY:
            found[block] = Completeness(days, None)
        else:
            found[block] = Completeness(days, expected or statistics.median_low(had))
    return found


def ranges(db, station, since):
    """Block id -> (least value, greatest value, readings) of the station's readings since
    `since`: the blocks that still come, and those at one value."""
    return {block: (low, high, count) for block, low, high, count in db.rows(
        "SELECT block_id, MIN(data), MAX(data), COUNT(*) FROM uploads WHERE station_id = ? AND"
        " received_at >= ? GROUP BY block_id ORDER BY block_id", (station, since))}


def stuck_since(db, station, block, now, hours, recent):
    """(value, since) of a block whose readings of the last `hours` all hold one value that it
    has held for longer than that; None for another block. recent is the block's range of the
    last STUCK_HOURS (ranges). `since` is the first reading of the value after the last other
    one within HISTORY_DAYS (the bound of the search)."""
    window = readings_db.iso(now - timedelta(hours=hours))
    if hours != STUCK_HOURS:
        recent = ranges(db, station, window).get(block)
    if recent is None or recent[0] != recent[1]:
        return None
    history = readings_db.iso(now - timedelta(days=HISTORY_DAYS))
    other = db.one("SELECT MAX(received_at) FROM uploads WHERE station_id = ? AND"
                   " received_at >= ? AND block_id = ? AND data <> ?",
                   (station, history, block, recent[0]))[0]
    since = db.one("SELECT MIN(received_at) FROM uploads WHERE station_id = ? AND"
                   " received_at > ? AND block_id = ?", (station, other or history, block))[0]
    return (recent[0], since) if since is not None and since <= window else None


def findings(db, status, now, names, threshold=COMPLETE_PERCENT, recent=None, counted=True):
    """The alarms and completeness of a StationStatus; an enabled station only has alarms,
    and a silent one none of incompleteness, which its silence says. names is the station's
    Names (station_names), for the stuck threshold of each block and the readings expected
    per day; recent its ranges of the last STUCK_HOURS where the caller has them. Without
    counted neither completeness nor its alarms: the days' counts are the costly part."""
    found = completeness(day_counts(db, status.station, now), names.expected) if counted \
        else {}
    if status.state != "enabled":
        return Findings([], found)
    alarms = [Alarm("stopped", block, f"{names.block_label(block)} stopped")
              for block in status.stopped]
    if recent is None:
        recent = ranges(db, status.station, readings_db.iso(now - timedelta(hours=STUCK_HOURS)))
    for block, window in recent.items():
        hours = names.stuck_hours(block, STUCK_HOURS)
        stuck = hours and block not in status.stopped and \
            stuck_since(db, status.station, block, now, hours, window)
        if stuck:
            alarms.append(Alarm("stuck", block, f"{names.block_label(block)} stuck at"
                                f" {names.value_text(block, stuck[0])} since {stuck[1][:16]}Z",
                                {"value": stuck[0], "since": stuck[1]}))
    span = SPANS[0]
    for block, complete in found.items():
        if status.level == 0 and block not in status.stopped and \
                below(complete.received(span), complete.wanted(span), threshold):
            alarms.append(Alarm("incomplete", block, f"{names.block_label(block)}"
                                f" {complete.percent(span)} % complete over {span} d",
                                {"percent": complete.percent(span)}))
    alarms.sort(key=lambda alarm: (alarm.block, KINDS.index(alarm.kind)))
    return Findings(alarms, found)


def station_percent(found, span):
    """The station's readings over the span against those expected, its blocks together."""
    wanted = [complete.wanted(span) for complete in found.values()]
    if not any(wanted):
        return None
    return percent(sum(complete.received(span) for complete, want in zip(found.values(), wanted)
                       if want), sum(want for want in wanted if want))


def summary_of(statuses, findings_of):
    """(exit code, the first line for monitoring): 0 OK, 1 WARNING (silent for the time, or an
    alarm), 2 CRITICAL (silent for twice the time)."""
    silent = sum(1 for status in statuses if status.level)
    warned = sum(1 for status in statuses if not status.level and findings_of[status.station]
                 .alarms)
    code = max([status.level for status in statuses] + [1 if warned else 0])
    word = ("OK", "WARNING", "CRITICAL")[code]
    return code, (f"STATIONS {word} - {silent} silent, {warned} warning"
                  f"{'' if warned == 1 else 's'} | stations="
                  f"{len(statuses)} silent={silent} warnings={warned}"
                  f" ok={len(statuses) - silent - warned}")


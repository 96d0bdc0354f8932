"""The operator's status page: an overview of every station (/status) and a page per station
(/status/ID?days=N), as HTML with inline CSS and SVG and no script.

server/php/status.php renders the same HTML from the same queries; keep the two in step (a
test compares them). Numbers on the page are integers, so both languages write them alike.
"""

import base64
import hashlib
import ipaddress
import os
import re
import time
import urllib.parse
from datetime import timedelta
from pathlib import Path

import operators
import readings_db
import status_data

CSS = (Path(__file__).parent / "php" / "status.css").read_text(encoding="utf-8")
CSP = ("default-src 'none'; style-src 'sha256-"
       + base64.b64encode(hashlib.sha256(CSS.encode()).digest()).decode()
       + "'; img-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})
SERIES = 6  # colours of the plots' lines, s0 to s5
SPARK_HOURS, SPARK_HEIGHT = 7 * 24, 24
SPARK_SLOT_HOURS = 6  # the overview plots the mean of each 6 hours: a point per 6 pixels
SPARK_SLOTS = SPARK_HOURS // SPARK_SLOT_HOURS
PLOT = {"width": 720, "height": 200, "left": 44, "right": 710, "top": 10, "bottom": 170}
READINGS_SHOWN, ARRIVALS_SHOWN, REFUSALS_SHOWN = 100, 5, 100
MAX_DAYS = 90
NO_LOGIN = "no operator login"  # a browser's first request: no failure
SAME_FILE = "status page off: the operators file is the stations file"


def escape(text):
    return str(text).translate(ESCAPES)


def page(title, body):
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{escape(title)}</title>\n<style>{CSS}</style></head>\n"
            f"<body>\n{body}</body></html>\n")


def shown_time(iso):
    return "-" if iso is None else f"{iso[:10]} {iso[11:19]} UTC"


def hour_text(now, hours_back):
    """The hour that began hours_back hours before the hour of now, as "2026-05-04T13"."""
    end = now.replace(minute=0, second=0, microsecond=0)
    return readings_db.iso(end - timedelta(hours=hours_back))[:13]


def since_text(hour):
    return hour + ":00:00.000+00:00"


def series_path(points, x_of):
    """An SVG path through (slot, y) points, broken where a slot is missing; a point on its
    own is a dot."""
    runs = []
    for slot, y in points:
        if not runs or slot - runs[-1][-1][0] > 1:
            runs.append([])
        runs[-1].append((slot, y))
    return "".join("M" + "L".join(f"{x_of(slot)},{y}" for slot, y in run)
                   + ("h0" if len(run) == 1 else "") for run in runs)


def y_of(total, count, low, high, top, bottom):
    """The y of a mean total / count between the means low (at bottom) and high (at top),
    each a pair (total, count), in whole pixels; integers only, the numerator never negative,
    so that every language rounds it alike."""
    span = high[0] * low[1] - low[0] * high[1]
    if span == 0:
        return (top + bottom) // 2
    return top + ((high[0] * count - total * high[1]) * low[1] * (bottom - top)
                  // (span * count))


def extreme_means(cells):
    """The least and the greatest mean (total, count) of the cells, exactly."""
    low = high = cells[0]
    for cell in cells:
        if cell[0] * low[1] < low[0] * cell[1]:
            low = cell
        if cell[0] * high[1] > high[0] * cell[1]:
            high = cell
    return low, high


def spark_query(now):
    """The overview plot's query and its parameters before and after the station id: per
    block id and slot of SPARK_SLOT_HOURS, the readings' sum and count. The slots are fixed
    spans given to the database, so that it sums each from the index without a date function;
    the whole span is given again, so that PostgreSQL also reads only its part of the index."""
    bounds = [since_text(hour_text(now, SPARK_HOURS - 1 - slot * SPARK_SLOT_HOURS))
              for slot in range(SPARK_SLOTS)] + [since_text(hour_text(now, -1))]
    values = ", ".join(f"({slot}, ?, ?)" for slot in range(SPARK_SLOTS))
    query = (f"WITH slots (slot, low, high) AS (VALUES {values}) SELECT uploads.block_id,"
             " slots.slot, SUM(data), COUNT(*)"
             " FROM slots JOIN uploads ON uploads.station_id = ? AND received_at >= slots.low"
             " AND received_at < slots.high AND received_at >= ? AND received_at < ?"
             " GROUP BY uploads.block_id, slots.slot ORDER BY uploads.block_id, slots.slot")
    return query, [bound for slot in range(SPARK_SLOTS) for bound in bounds[slot:slot + 2]], \
        [bounds[0], bounds[-1]]


def spark_series(db, query, station):
    """Block id -> [(slot, total, count)] of the station's readings."""
    blocks = {}
    for block, *cells in db.rows(query[0], (*query[1], station, *query[2])):
        blocks.setdefault(block, []).append(cells)
    return blocks


def sparkline(station, blocks):
    paths = []
    for index, (block, cells) in enumerate(blocks.items()):
        low, high = extreme_means([(total, count) for _, total, count in cells])
        points = [(slot, y_of(total, count, low, high, 2, SPARK_HEIGHT - 2))
                  for slot, total, count in cells]
        path = series_path(points, lambda slot: slot * SPARK_SLOT_HOURS + SPARK_SLOT_HOURS // 2)
        paths.append(f'<path class="s{index % SERIES}" data-block="{block}" d="{path}"/>')
    label = ", ".join(str(block) for block in blocks) or "none"
    return (f'<svg class="spark" viewBox="0 0 {SPARK_HOURS} {SPARK_HEIGHT}" width="{SPARK_HOURS}"'
            f' height="{SPARK_HEIGHT}" role="img" aria-label="station {station}, last 7 days,'
            f' blocks {label}">{"".join(paths)}</svg>')


def state_cell(status, silent_hours):
    words = []
    if status.level:
        limit = silent_hours * status.level
        words.append(f'<span class="mark">silent</span> over {limit:g} h,')
    words.append(status.state)
    if status.weak:
        words.append('<span class="note">weak secret, rotate</span>')
    if status.stopped:
        stopped = ", ".join(map(str, status.stopped))
        words.append(f'<span class="note">blocks {stopped} stopped</span>')
    return " ".join(words)


def last_upload_cell(status):
    if status.last is None:
        return "never"
    return f"{shown_time(status.last)}, {status_data.age_text(status.age)}"


def refusal_cell(refusal):
    if refusal is None:
        return "-"
    return (f"{shown_time(refusal.at)} {refusal.status} {escape(refusal.reason)}"
            f" ({escape(refusal.address)})")


def overview_rows(db, stations, now, silent_hours, among):
    """(level, station, table row) of each station among (None: every known station)."""
    query = spark_query(now)
    plots = {}

    def stopped(db, station, now, since):
        plots[station] = spark_series(db, query, station)
        recent = status_data.recent_blocks(db, station, since)
        return [block for block in plots[station] if block not in recent] if recent else []

    return [(status.level, status.station,
             f'<tr class="silent{status.level}"><td data-label="Station"><a'
             f' href="/status/{status.station}">{status.station}</a></td><td data-label="State">'
             f'{state_cell(status, silent_hours)}</td><td data-label="Last upload">'
             f'{last_upload_cell(status)}</td><td class="number" data-label="Readings in 24 h">'
             f'{status.recent}</td><td data-label="Last refusal">{refusal_cell(status.refusal)}'
             f'</td><td data-label="Last 7 days">{sparkline(status.station, plots[status.station])}'
             "</td></tr>\n")
            for status in status_data.statuses(db, stations, now, silent_hours, among, stopped)]


def overview(db, stations, now, silent_hours):
    """Every station, the silent first."""
    rows = overview_rows(db, stations, now, silent_hours, None)
    rows.sort(key=lambda row: (-row[0], row[1]))
    silent = sum(1 for row in rows if row[0])
    body = (f"<h1>Stations</h1>\n<p>{len(rows)} stations, {silent} silent for more than"
            f" {silent_hours:g} h; as of {readings_db.iso(now)[:16].replace('T', ' ')}"
            " UTC.</p>\n"
            '<div class="scroll"><table class="stations"><thead><tr><th>Station</th>'
            "<th>State</th><th>Last upload</th><th>Readings in 24 h</th><th>Last refusal</th>"
            "<th>Last 7 days</th></tr></thead><tbody>\n"
            f"{''.join(row[2] for row in rows)}</tbody></table></div>\n")
    return page("Stations", body)


def hour_slots(now, hours):
    """Hour text -> its slot, the last one being the hour of now."""
    return {hour_text(now, hours - 1 - slot): slot for slot in range(hours)}


def axis_labels(slots, x_of):
    """A date under the plot at each day's start, no closer than 60 pixels."""
    labels, last_x = [], None
    for hour, slot in slots.items():
        x = x_of(slot)
        if hour.endswith("T00") and (last_x is None or x - last_x >= 60):
            labels.append(f'<text class="axis" x="{x}" y="{PLOT["bottom"] + 16}"'
                          f' text-anchor="middle">{hour[5:10]}</text>')
            last_x = x
    return "".join(labels)


def station_series(db, station, slots):
    """Block id -> [(slot, data)] of the station's readings, each at its reading time where a
    batch gave one, else at its first arrival (which is never before the reading time)."""
    blocks = {}
    for block, received, data in db.rows(
            f"SELECT block_id, {status_data.dated(db)} AS dated, data FROM uploads WHERE"
            " station_id = ? AND received_at >= ? ORDER BY block_id, dated, id",
            (station, since_text(min(slots)))):
        slot = slots.get(received[:13])
        if slot is not None:
            blocks.setdefault(block, []).append((slot, data))
    return blocks


def block_plot(block, index, readings, slots):
    low, high = min(data for _, data in readings), max(data for _, data in readings)
    left, right, top, bottom = PLOT["left"], PLOT["right"], PLOT["top"], PLOT["bottom"]

    def x_of(slot):
        return left + slot * (right - left) // max(1, len(slots) - 1)

    points = [(slot, y_of(data, 1, (low, 1), (high, 1), top, bottom))
              for slot, data in readings]
    return (f'<figure><figcaption>Block {block}</figcaption><svg viewBox="0 0 {PLOT["width"]}'
            f' {PLOT["height"]}" width="{PLOT["width"]}" height="{PLOT["height"]}" role="img"'
            f' aria-label="block {block}, data from {low} to {high}">'
            f'<path class="frame" d="M{left},{top}V{bottom}H{right}"/>'
            f'<text class="axis" x="{left - 4}" y="{top + 8}" text-anchor="end">{high}</text>'
            f'<text class="axis" x="{left - 4}" y="{bottom}" text-anchor="end">{low}</text>'
            f"{axis_labels(slots, x_of)}"
            f'<text class="axis" x="{right}" y="{PLOT["height"] - 2}" text-anchor="end">'
            "reading time, UTC</text>"
            f'<path class="s{index % SERIES}" data-block="{block}"'
            f' d="{series_path(points, x_of)}"/></svg></figure>')


def readings_table(db, station):
    rows = []
    for upload_id, hour, block, data, received, count in db.rows(
            "SELECT id, hour, block_id, data, received_at, arrivals FROM uploads"
            " WHERE station_id = ? ORDER BY received_at DESC, id DESC LIMIT ?",
            (station, READINGS_SHOWN)):
        arrivals = [f"{shown_time(at)} {escape(address or '-')}" for at, address in db.rows(
            "SELECT received_at, address FROM arrivals WHERE upload_id = ? ORDER BY id LIMIT ?",
            (upload_id, ARRIVALS_SHOWN))]
        more = f"<br>and {count - len(arrivals)} more" if count > len(arrivals) else ""
        rows.append(f'<tr><td class="number">{hour}</td><td class="number">{block}</td>'
                    f'<td class="number">{data}</td><td>{shown_time(received)}</td>'
                    f'<td class="number">{count}</td><td>{"<br>".join(arrivals)}{more}</td>'
                    "</tr>\n")
    return (f"<h2>Last {READINGS_SHOWN} readings</h2>\n"
            '<div class="scroll"><table><thead><tr><th>Hour</th><th>Block</th><th>Data</th>'
            "<th>First arrival</th><th>Arrivals</th><th>Arrival times and addresses</th></tr>"
            f"</thead><tbody>\n{''.join(rows)}</tbody></table></div>\n")


def refusals_table(db, station):
    rows = [f"<tr><td>{shown_time(refusal.at)}</td><td>{escape(refusal.address)}</td>"
            f"<td>{escape(refusal.station_id)}</td><td>{refusal.status}</td>"
            f"<td>{escape(refusal.reason)}</td></tr>\n"
            for refusal in status_data.refusals(db, station, REFUSALS_SHOWN)]
    return ("<h2>Refusals</h2>\n"
            '<div class="scroll"><table><thead><tr><th>Time</th><th>Address</th>'
            "<th>Station id as sent</th><th>Status</th><th>Reason</th></tr></thead><tbody>\n"
            f"{''.join(rows)}</tbody></table></div>\n")


def station_page(db, stations, station, days, now, silent_hours):
    """The station's page; None for a station neither in the file nor in the database."""
    if not status_data.is_known(db, stations, station):
        return None
    status = status_data.statuses(db, stations, now, silent_hours, [station])[0]
    slots = hour_slots(now, days * 24)
    plots = "".join(block_plot(block, index, readings, slots) for index, (block, readings)
                    in enumerate(station_series(db, station, slots).items()))
    body = (f'<p><a href="/status">All stations</a></p>\n<h1>Station {station}</h1>\n'
            f'<p class="silent{status.level}">{state_cell(status, silent_hours)}; last upload'
            f" {last_upload_cell(status)}; {status.recent} readings in 24 h; last refusal"
            f" {refusal_cell(status.refusal)}.</p>\n"
            f'<form method="get"><label>Days shown <input type="number" name="days" min="1"'
            f' max="{MAX_DAYS}" value="{days}"></label> <button>Show</button></form>\n'
            f"<h2>Readings of the last {days} days by first arrival</h2>\n"
            f"{plots or '<p>No readings in this span.</p>'}\n"
            f"{readings_table(db, station)}{refusals_table(db, station)}")
    return page(f"Station {station}", body)


class Site:
    """The page as the reference server serves it at /status and /status/ID: for operators
    only (HTTP Basic against the operators file), only to loopback (for a tunnel), read-only.
    Failed logins count in the server's failure limit, and every check in its password hashing
    per address, as station passwords do."""

    REALM = 'Basic realm="station status", charset="UTF-8"'

    def __init__(self, operators_path, db_path, stations, failures, hashing=None,
                 silent_hours=24.0):
        self.operators_path, self.db_path = operators_path, db_path
        self.stations, self.failures, self.hashing = stations, failures, hashing
        self.silent_hours = silent_hours

    @staticmethod
    def handles(path):
        return path == "/status" or path.startswith("/status/")

    def answer(self, method, target, headers, address):
        """(status, headers, body, why) of a request for the page."""
        if not self.operators_path or not os.path.exists(self.operators_path):
            return 404, {}, "", "status page off: no operators file"
        if os.path.exists(self.stations) and os.path.samefile(self.operators_path, self.stations):
            return 404, {}, "", SAME_FILE  # else a station's password would open the page
        if not ipaddress.ip_address(address.removeprefix("::ffff:")).is_loopback:
            return 403, {}, "", "status page only on loopback"
        if method not in ("GET", "HEAD"):
            return 405, {"Allow": "GET, HEAD"}, "", "another method"
        name, password = basic_credentials(headers.get("authorization", ""))
        if name is None:
            return 401, {"WWW-Authenticate": self.REALM}, "", NO_LOGIN
        pair, began = (address, f"operator {name}"), time.monotonic()
        if not self.failures.begin(pair, began):
            return 429, {}, "", f"operator {name}: locked"
        if self.hashing and not self.hashing.take(address, began):  # as for station passwords
            self.failures.passed(pair, began)
            return 429, {}, "", f"operator {name}: too many password checks"
        if not operators.allowed(self.operators_path, name, password):
            return 401, {"WWW-Authenticate": self.REALM}, "", \
                f"operator {name}: wrong name or password"
        self.failures.passed(pair, began)
        status, body = self.render(target)
        return status, {"Content-Security-Policy": CSP}, body, f"status page {status}"

    def render(self, target):
        parts = urllib.parse.urlsplit(target)
        station = parts.path.removeprefix("/status").removeprefix("/")
        days = urllib.parse.parse_qs(parts.query, keep_blank_values=True).get("days", ["7"])[-1]
        if not re.fullmatch(r"([0-9]{1,10})?", station):
            return 404, ""
        if not re.fullmatch(r"[0-9]{1,3}", days) or not 1 <= int(days) <= MAX_DAYS:
            return 400, ""
        stations = {}
        try:
            stations = status_data.read_stations(self.stations)
        except OSError:
            pass  # the status of the database's stations all the same
        db = status_data.open_database(self.db_path)
        try:
            now = status_data.utc_now()
            if station == "":
                return 200, overview(db, stations, now, self.silent_hours)
            html = station_page(db, stations, int(station), int(days), now, self.silent_hours)
            return (404, "") if html is None else (200, html)
        finally:
            db.close()


def basic_credentials(header):
    """(name, password) of an HTTP Basic Authorization header, (None, None) without one."""
    scheme, _, value = header.partition(" ")
    if scheme.lower() != "basic":
        return None, None
    try:
        name, separator, password = base64.b64decode(value.strip(), validate=True) \
            .decode("utf-8").partition(":")
    except (ValueError, UnicodeDecodeError):
        return None, None
    return (name, password) if separator and name else (None, None)


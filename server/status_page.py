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

import alarms
import operators
import readings_db
import station_names
import station_passwords
import status_data

CSS = (Path(__file__).parent / "php" / "status.css").read_text(encoding="utf-8")
CSP = ("default-src 'none'; style-src 'sha256-"
       + base64.b64encode(hashlib.sha256(CSS.encode()).digest()).decode()
       + "'; img-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})
SERIES = 6  # colours of the plots' lines, s0 to s5
SPARK_HOURS, SPARK_LANE = 7 * 24, 14  # a lane of its own per block: one that stops shows
SPARK_SLOT_HOURS = 6  # the overview plots the mean of each 6 hours: a point per 6 pixels
SPARK_SLOTS = SPARK_HOURS // SPARK_SLOT_HOURS
PLOT = {"width": 720, "height": 200, "left": 44, "right": 710, "top": 10, "bottom": 170}
READINGS_SHOWN, ARRIVALS_SHOWN, REFUSALS_SHOWN = 100, 5, 100
BLOCKS_PLOTTED = 12  # block ids plotted per station, the lowest; the others summarised
ALARMS_SHOWN = 12  # warnings named per station, the others counted
MAX_DAYS = 90
REFRESH = 300  # seconds: the pages load themselves again, without a script
VALUE_TICKS = 5  # values named on a plot's value axis, the highest and lowest among them
NO_HEALTH = ("<p>Health (signal, battery, clock offset, lines waiting, the last run's exit"
             " code): no record.</p>\n")
NO_LOGIN = "no operator login"  # a browser's first request: no failure
SAME_FILE = "status page off: the operators file is the stations file"
OFF = "status page off: no operators file"
# What a refused request is told: why, and what is allowed. Nothing of the network.
TELLS = {
    "off": "The status page is off: the server has no operators file (upload_server.py"
           " --operators FILE, or the setting operators of status.php).",
    "same": "The status page is off: the operators file is the stations file, whose"
            " passwords are the stations'.",
    "loopback": "The status page answers only to loopback addresses: reach it through a"
                " tunnel.",
    "https": "The status page answers only over HTTPS.",
    "method": "The status page takes GET and HEAD only.",
    "login": "An operator's name and password are needed (stations.py --operators FILE"
             " operator add NAME).",
    "locked": "Too many failed logins or password checks from this address: try again in"
              " some minutes.",
    "days": f"days must be a whole number from 1 to {MAX_DAYS}.",
    "path": "Pages: /status, and /status/ID for a station's id.",
    "unknown": "No such station in the stations file or the database.",
}
REASONS = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 429: "Too Many Requests"}


def escape(text):
    return str(text).translate(ESCAPES)


def page(title, body, refresh=False):
    """The page; with refresh one that the browser loads again every REFRESH seconds."""
    again = f'<meta http-equiv="refresh" content="{REFRESH}">\n' if refresh else ""
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n{again}'
            f"<title>{escape(title)}</title>\n<style>{CSS}</style></head>\n"
            f"<body>\n{body}</body></html>\n")


def told(status, tell):
    """A refused request's short page."""
    return page(f"{status} {REASONS[status]}", f"<h1>{status} {REASONS[status]}</h1>\n"
                f"<p>{escape(TELLS[tell])}</p>\n")


def start_line(operators_path, host, port):
    """The server's second line at start: whether the status page is on, and where (host and
    port of its own listener, host None without one)."""
    if not operators_path:
        return "status page off: no --operators"
    if host is None:
        return "status page off: no --status-port"
    address = ipaddress.ip_address(host)
    if address.is_unspecified:
        address = ipaddress.ip_address("127.0.0.1" if address.version == 4 else "::1")
    elif not address.is_loopback:
        return f"status page off: it answers loopback only, and the server listens on {host}"
    shown = f"[{address}]" if address.version == 6 else str(address)
    missing = "" if os.path.exists(operators_path) else ", off until that file exists"
    return f"status page on at http://{shown}:{port}/status for the operators of" \
           f" {operators_path}{missing}, to loopback only"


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
             " GROUP BY uploads.block_id, slots.slot ORDER BY uploads.block_id, slots.slot"
             f" LIMIT {(BLOCKS_PLOTTED + 1) * SPARK_SLOTS}")
    return query, [bound for slot in range(SPARK_SLOTS) for bound in bounds[slot:slot + 2]], \
        [bounds[0], bounds[-1]]


def spark_series(db, query, station):
    """Block id -> [(slot, total, count)] of the station's readings, of its BLOCKS_PLOTTED
    lowest block ids; and whether it has more."""
    blocks = {}
    for block, *cells in db.rows(query[0], (*query[1], station, *query[2])):
        blocks.setdefault(block, []).append(cells)
    return plotted(blocks)


def plotted(blocks):
    """The first BLOCKS_PLOTTED of blocks (in the order of their ids), whether there are more.
    Each query reads the rows of one block id more than it plots, at most: so its rows, and
    the page, are bounded whatever the station sent."""
    return dict(list(blocks.items())[:BLOCKS_PLOTTED]), len(blocks) > BLOCKS_PLOTTED


def sparkline(station, series, names):
    """The last 7 days of the station, each block in a lane of its own scaled to its range."""
    blocks, more = series
    paths = []
    for index, (block, cells) in enumerate(blocks.items()):
        top = index * SPARK_LANE
        if index:
            paths.append(f'<path class="lane" d="M0,{top}H{SPARK_HOURS}"/>')
        low, high = extreme_means([(total, count) for _, total, count in cells])
        points = [(slot, y_of(total, count, low, high, top + 2, top + SPARK_LANE - 2))
                  for slot, total, count in cells]
        path = series_path(points, lambda slot: slot * SPARK_SLOT_HOURS + SPARK_SLOT_HOURS // 2)
        paths.append(f'<path class="s{index % SERIES}" data-block="{block}" d="{path}"><title>'
                     f"{escape(names.block_label(block))}: {low[0] // low[1]} to"
                     f" {escape(names.value_text(block, high[0] // high[1]))}"
                     f" ({SPARK_SLOT_HOURS}-hour means)</title></path>")
    label = ", ".join(str(block) for block in blocks) + (" and more" if more else "") or "none"
    height = max(1, len(blocks)) * SPARK_LANE
    return (f'<svg class="spark" viewBox="0 0 {SPARK_HOURS} {height}" width="{SPARK_HOURS}"'
            f' height="{height}" role="img" aria-label="station {station}, last 7 days,'
            f' blocks {label}">{"".join(paths)}</svg>')


def state_cell(status, silent_hours, found):
    words = []
    if status.level:
        limit = silent_hours * status.level
        words.append(f'<span class="mark">silent</span> over {limit:g} h,')
    words.append(status.state)
    if status.weak:
        words.append('<span class="note">weak secret, rotate</span>')
    if found.alarms:
        texts = "; ".join(escape(alarm.text) for alarm in found.alarms[:ALARMS_SHOWN])
        more = len(found.alarms) - ALARMS_SHOWN
        words.append(f'<span class="note">{texts}{f"; and {more} more" if more > 0 else ""}'
                     "</span>")
    return " ".join(words)


def row_class(status, found):
    """The row's colour: silent for the time or twice it, else warned or fine."""
    return f"silent{status.level}" if status.level or not found.alarms else "warned"


def name_suffix(names):
    """" Hilltop, North ridge": the station's name and place after its id, where known."""
    known = ", ".join(escape(text) for text in (names.name, names.place) if text)
    return f" {known}" if known else ""


def last_upload_cell(status):
    if status.last is None:
        return "never"
    return f"{shown_time(status.last)}, {status_data.age_text(status.age)}"


def refusal_cell(refusal):
    if refusal is None:
        return "-"
    return (f"{shown_time(refusal.at)} {refusal.status} {escape(refusal.reason)}"
            f" ({escape(refusal.address)})")


def overview_rows(db, stations, now, silent_hours, among, names):
    """(level, warned, station, table row) of each station among (None: every known
    station)."""
    query = spark_query(now)
    plots = {}

    recents = {}  # the blocks' ranges since the silent time, the stuck time by default

    def stopped(db, station, now, since):
        plots[station] = spark_series(db, query, station)
        recents[station] = alarms.ranges(db, station, since)
        recent = recents[station]
        return [block for block in plots[station][0] if block not in recent] if recent else []

    rows = []
    for status in status_data.statuses(db, stations, now, silent_hours, among, stopped):
        named = names.get(status.station, station_names.NONE)
        found = alarms.findings(db, status, now, named, counted=False, recent=recents[
            status.station] if silent_hours == alarms.STUCK_HOURS else None)
        rows.append((status.level, bool(found.alarms), status.station,
                     f'<tr class="{row_class(status, found)}"><td data-label="Station"><a'
                     f' href="/status/{status.station}">{status.station}</a>'
                     f'{name_suffix(named)}</td><td data-label="State">'
                     f'{state_cell(status, silent_hours, found)}</td><td data-label="Last upload">'
                     f'{last_upload_cell(status)}</td><td class="number" data-label="Readings in'
                     f' 24 h">{status.recent}</td>'
                     f'<td data-label="Last refusal">{refusal_cell(status.refusal)}</td>'
                     f'<td data-label="Last 7 days">'
                     f'{sparkline(status.station, plots[status.station], named)}</td></tr>\n'))
    return rows


def overview(db, stations, now, silent_hours, names=None):
    """Every station, the silent first, then those with a warning."""
    rows = overview_rows(db, stations, now, silent_hours, None, names or {})
    rows.sort(key=lambda row: (-row[0], not row[1], row[2]))
    silent = sum(1 for row in rows if row[0])
    warned = sum(1 for row in rows if row[1] and not row[0])
    body = (f"<h1>Stations</h1>\n<p>{len(rows)} stations, {silent} silent for more than"
            f" {silent_hours:g} h, {warned} with a warning; as of"
            f" {readings_db.iso(now)[:16].replace('T', ' ')} UTC.</p>\n"
            '<div class="scroll"><table class="stations"><thead><tr><th>Station</th>'
            "<th>State</th><th>Last upload</th><th>Readings in 24 h</th><th>Last refusal</th>"
            "<th>Last 7 days</th></tr></thead><tbody>\n"
            f"{''.join(row[3] for row in rows)}</tbody></table></div>\n")
    return page("Stations", body, refresh=True)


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


def station_series_query(db, station, slots):
    """The query of station_series and its parameters: per block id and hour of the reading
    time, the least and the greatest reading. A reading arrives after its reading time, so
    the bound on its first arrival, which the index reads, keeps every reading of the span."""
    dated = status_data.dated(db)
    hour = f"SUBSTR({dated}, 1, 13)"
    since = since_text(min(slots))
    return (f"SELECT block_id, {hour}, MIN(data), MAX(data) FROM uploads WHERE station_id = ?"
            f" AND received_at >= ? AND {dated} >= ? GROUP BY block_id, {hour}"
            f" ORDER BY block_id, {hour} LIMIT {(BLOCKS_PLOTTED + 1) * len(slots)}",
            (station, since, since))


def station_series(db, station, slots):
    """Block id -> [(slot, least, greatest)] of the station's readings per hour, each at its
    reading time where a batch gave one, else at its first arrival (which is never before the
    reading time); of its lowest block ids, one more than BLOCKS_PLOTTED at most."""
    blocks = {}
    for block, at, least, greatest in db.rows(*station_series_query(db, station, slots)):
        slot = slots.get(at)
        if slot is not None:
            blocks.setdefault(block, []).append((slot, least, greatest))
    return blocks


def more_blocks(db, station, slots):
    """The number of the station's block ids beyond those plotted, and the greatest."""
    count, greatest = db.one("SELECT COUNT(DISTINCT block_id), MAX(block_id) FROM uploads"
                             " WHERE station_id = ? AND received_at >= ?",
                             (station, since_text(min(slots))))
    return (f"<p>{count - BLOCKS_PLOTTED} more block ids, up to {greatest}, not plotted:"
            f" only the lowest {BLOCKS_PLOTTED} are.</p>\n")


def columns(readings, x_of):
    """The readings [(slot, least, greatest)] per pixel column, as [x, first slot, last slot,
    least, greatest]: so that a plot of any span keeps its spikes and gaps in a bounded size."""
    found = []
    for slot, least, greatest in readings:
        x = x_of(slot)
        if found and found[-1][0] == x:
            found[-1][2:] = [slot, min(found[-1][3], least), max(found[-1][4], greatest)]
        else:
            found.append([x, slot, slot, least, greatest])
    return found


def column_points(found, y_of_data):
    """The points drawn of the columns, each column's greatest and then its least, as runs
    broken where an hour between two columns is missing: [[(x, y, first slot, last slot,
    data)]]."""
    runs, last = [], None
    for x, first, final, least, greatest in found:
        if not runs or first - last > 1:
            runs.append([])
        runs[-1] += [(x, y_of_data(data), first, final, data)
                     for data in ([greatest] + ([least] if least != greatest else []))]
        last = final
    return runs


def column_path(runs):
    """An SVG path through the runs' points; a point on its own is a dot."""
    return "".join("M" + "L".join(f"{x},{y}" for x, y, *_ in run)
                   + ("h0" if len(run) == 1 else "") for run in runs)


def value_ticks(low, high, left, top, bottom):
    """The value axis: VALUE_TICKS values from the highest at the top to the lowest, each
    beside a tick at its height; fewer where the range holds fewer whole numbers."""
    ticks, shown = [], set()
    for step in range(VALUE_TICKS):
        value = high - (high - low) * step // (VALUE_TICKS - 1)
        if value not in shown:
            shown.add(value)
            y = y_of(value, 1, (low, 1), (high, 1), top, bottom)
            ticks.append(f'<path class="frame" d="M{left - 3},{y}h3"/><text class="axis"'
                         f' x="{left - 5}" y="{y + 4}" text-anchor="end">{value}</text>')
    return "".join(ticks)


def hours_text(hours, first, final):
    """"2026-05-04 13:00 UTC", or for a column of several hours "2026-05-04 13:00 to
    2026-05-04 15:59 UTC"."""
    start = f"{hours[first][:10]} {hours[first][11:13]}:00"
    if first == final:
        return f"{start} UTC"
    return f"{start} to {hours[final][:10]} {hours[final][11:13]}:59 UTC"


def point_titles(runs, slots, names, block):
    """A mark at each drawn point that names its value and hours when hovered (no script)."""
    hours = list(slots)
    return "".join(f'<circle class="point" cx="{x}" cy="{y}" r="3"><title>'
                   f"{hours_text(hours, first, final)}:"
                   f" {escape(names.value_text(block, data))}</title></circle>"
                   for run in runs for x, y, first, final, data in run)


def block_caption(names, block):
    """"Block 2 (Rain), mm": the block's name and unit where known."""
    known = names.blocks.get(block, {})
    name = f" ({escape(known['name'])})" if known.get("name") else ""
    unit = f", {escape(known['unit'])}" if known.get("unit") else ""
    return f"Block {block}{name}{unit}"


def block_plot(block, index, readings, slots, names):
    low = min(least for _, least, _ in readings)
    high = max(greatest for _, _, greatest in readings)
    left, right, top, bottom = PLOT["left"], PLOT["right"], PLOT["top"], PLOT["bottom"]

    def x_of(slot):
        return left + slot * (right - left) // max(1, len(slots) - 1)

    runs = column_points(columns(readings, x_of),
                         lambda data: y_of(data, 1, (low, 1), (high, 1), top, bottom))
    unit = names.blocks.get(block, {}).get("unit")
    return (f"<figure><figcaption>{block_caption(names, block)}</figcaption><svg viewBox="
            f'"0 0 {PLOT["width"]} {PLOT["height"]}" width="{PLOT["width"]}"'
            f' height="{PLOT["height"]}" role="img" aria-label="block {block}, data from {low}'
            f' to {high}{" " + escape(unit) if unit else ""}">'
            f'<path class="frame" d="M{left},{top}V{bottom}H{right}"/>'
            f"{value_ticks(low, high, left, top, bottom)}{axis_labels(slots, x_of)}"
            f'<text class="axis" x="{right}" y="{PLOT["height"] - 2}" text-anchor="end">'
            "reading time, UTC</text>"
            f'<path class="s{index % SERIES}" data-block="{block}"'
            f' d="{column_path(runs)}"/>'
            f"{point_titles(runs, slots, names, block)}</svg></figure>")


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


def completeness_table(found, names, now, days):
    """Per day shown (of the last 30) and block, of the BLOCKS_PLOTTED lowest block ids: the
    readings received, and against those expected where the block has a history."""
    if not found.completeness:
        return ""
    bounds = alarms.day_bounds(now)
    blocks, _ = plotted(found.completeness)
    head = "".join(f"<th>{escape(names.block_label(block))}</th>" for block in blocks)
    expected = "".join(f'<td class="number">{complete.expected or "no history"}</td>'
                       for complete in blocks.values())
    rows = []
    for day in range(min(days, alarms.HISTORY_DAYS)):
        cells = []
        for complete in blocks.values():
            value = complete.day_percent(day)
            shown = "" if value is None else f" ({value} %)"
            low = value is not None and value < alarms.COMPLETE_PERCENT
            cells.append(f'<td class="number{" low" if low else ""}">{complete.days[day]}'
                         f"{shown}</td>")
        rows.append(f"<tr><td>{shown_time(bounds[-1 - day])[:16]}</td>{''.join(cells)}"
                    "</tr>\n")
    return ("<h2>Readings per day against those expected</h2>\n"
            '<div class="scroll"><table><thead><tr><th>24 h to</th>'
            f"{head}</tr></thead><tbody>\n<tr><td>expected per day</td>{expected}</tr>\n"
            f"{''.join(rows)}</tbody></table></div>\n{not_shown(len(found.completeness))}")


def not_shown(blocks):
    """The line under a table of a station's blocks that has no room for all of them."""
    if blocks <= BLOCKS_PLOTTED:
        return ""
    return f"<p>{blocks - BLOCKS_PLOTTED} more block ids not shown: only the lowest" \
           f" {BLOCKS_PLOTTED} are.</p>\n"


def station_page(db, stations, station, days, now, silent_hours, names=None):
    """The station's page; None for a station neither in the file nor in the database."""
    if not status_data.is_known(db, stations, station):
        return None
    status = status_data.statuses(db, stations, now, silent_hours, [station])[0]
    named = (names or {}).get(station, station_names.NONE)
    found = alarms.findings(db, status, now, named)
    slots = hour_slots(now, days * 24)
    blocks, more = plotted(station_series(db, station, slots))
    plots = "".join(block_plot(block, index, readings, slots, named) for index,
                    (block, readings) in enumerate(blocks.items())) + (
        more_blocks(db, station, slots) if more else "")
    body = (f'<p><a href="/status">All stations</a></p>\n'
            f"<h1>Station {station}{name_suffix(named)}</h1>\n"
            f'<p class="{row_class(status, found)}">{state_cell(status, silent_hours, found)};'
            f" last upload {last_upload_cell(status)}; {status.recent} readings in 24 h; last"
            f" refusal {refusal_cell(status.refusal)}.</p>\n{NO_HEALTH}"
            f'<form method="get"><label>Days shown <input type="number" name="days" min="1"'
            f' max="{MAX_DAYS}" value="{days}"></label> <button>Show</button></form>\n'
            f"<h2>Readings of the last {days} days by reading time</h2>\n"
            f"{plots or '<p>No readings in this span.</p>'}\n"
            f"{completeness_table(found, named, now, days)}"
            f"{readings_table(db, station)}{refusals_table(db, station)}")
    return page(f"Station {station}", body, refresh=True)


class Site:
    """The page as the reference server serves it at /status and /status/ID: for operators
    only (HTTP Basic against the operators file), only to loopback (for a tunnel), read-only.
    Failed logins count in the server's failure limit, and every check in its password hashing
    per address, as station passwords do."""

    REALM = 'Basic realm="station status", charset="UTF-8"'

    def __init__(self, operators_path, db_path, stations, failures, hashing=None,
                 silent_hours=24.0, names=None):
        self.operators_path, self.db_path = operators_path, db_path
        self.stations, self.failures, self.hashing = stations, failures, hashing
        self.silent_hours, self.names = silent_hours, names

    @staticmethod
    def handles(path):
        return path == "/status" or path.startswith("/status/")

    def answer(self, method, target, headers, address):
        """(status, headers, body, why) of a request for the page; every body under the
        page's policy, a refusal's too."""
        status, extra, body, why = self._answer(method, target, headers, address)
        return status, {**extra, "Content-Security-Policy": CSP}, body, why

    def _answer(self, method, target, headers, address):
        if not self.operators_path or not os.path.exists(self.operators_path):
            return 404, {}, told(404, "off"), OFF
        if os.path.exists(self.stations) and os.path.samefile(self.operators_path, self.stations):
            # else a station's password would open the page
            return 404, {}, told(404, "same"), SAME_FILE
        if not ipaddress.ip_address(address.removeprefix("::ffff:")).is_loopback:
            return 403, {}, told(403, "loopback"), "status page only on loopback"
        if method not in ("GET", "HEAD"):
            return 405, {"Allow": "GET, HEAD"}, told(405, "method"), "another method"
        name, password = basic_credentials(headers.get("authorization", ""))
        if name is None:
            return 401, {"WWW-Authenticate": self.REALM}, told(401, "login"), NO_LOGIN
        pair, began = (address, f"operator {name}"), time.monotonic()
        if not self.failures.begin(pair, began):
            return 429, {}, told(429, "locked"), f"operator {name}: locked"
        if self.hashing and not self.hashing.take(address, began):  # as for station passwords
            self.failures.passed(pair, began)
            return 429, {}, told(429, "locked"), \
                f"operator {name}: too many password checks"
        if not operators.allowed(self.operators_path, name, password):
            return 401, {"WWW-Authenticate": self.REALM}, told(401, "login"), \
                f"operator {name}: wrong name or password"
        self.failures.passed(pair, began)
        status, body = self.render(target)
        return status, {}, body, f"status page {status}"

    def render(self, target):
        parts = urllib.parse.urlsplit(target)
        station = parts.path.removeprefix("/status").removeprefix("/")
        days = urllib.parse.parse_qs(parts.query, keep_blank_values=True).get("days", ["7"])[-1]
        if not re.fullmatch(r"([0-9]{1,10})?", station):
            return 404, told(404, "path")
        if not re.fullmatch(r"[0-9]{1,3}", days) or not 1 <= int(days) <= MAX_DAYS:
            return 400, told(400, "days")
        if station and int(station) > station_passwords.LARGEST_STATION:  # none in any database
            return 404, told(404, "unknown")
        stations, names = {}, {}
        try:
            stations = status_data.read_stations(self.stations)
        except OSError:
            pass  # the status of the database's stations all the same
        try:
            names = station_names.read(self.names)
        except station_names.NamesError:
            pass  # numbers only
        db = status_data.open_database(self.db_path)
        try:
            now = status_data.utc_now()
            if station == "":
                return 200, overview(db, stations, now, self.silent_hours, names)
            html = station_page(db, stations, int(station), int(days), now, self.silent_hours,
                                names)
            return (404, told(404, "unknown")) if html is None else (200, html)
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


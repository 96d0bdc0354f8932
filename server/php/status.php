<?php
// The operator's status page for Apache with PHP, beside process.php: an overview of every
// station (/status) and a page per station (/status/ID?days=N), mapped here by the virtual
// host's "Alias /status .../status.php". It renders the same HTML from the same queries as the
// reference server's page (server/status_page.py, server/status_data.py): keep them in step.
// It answers only over HTTPS, only to the operators of the operators file (HTTP Basic), and
// not at all without that file. See server/README.md.

declare(strict_types=1);

require_once __DIR__ . '/process.php';

const SERIES = 6;
const SPARK_HOURS = 168;
const SPARK_LANE = 14; // a lane of its own per block: one that stops shows
const SPARK_SLOT_HOURS = 6;
const SPARK_SLOTS = SPARK_HOURS / SPARK_SLOT_HOURS;
const PLOT = ['width' => 720, 'height' => 200, 'left' => 44, 'right' => 710, 'top' => 10,
    'bottom' => 170];
const READINGS_SHOWN = 100;
const ARRIVALS_SHOWN = 5;
const REFUSALS_SHOWN = 100;
const BLOCKS_PLOTTED = 12; // block ids plotted per station, the lowest; the others summarised
const ALARMS_SHOWN = 12; // warnings named per station, the others counted
const MAX_DAYS = 90;
const REFRESH = 300; // seconds: the pages load themselves again, without a script
const VALUE_TICKS = 5; // values named on a plot's value axis, the highest and lowest among them
const NO_HEALTH = "<p>Health (signal, battery, clock offset, lines waiting, the last run's exit"
    . " code): no record.</p>\n";
const SILENT_HOURS = 24;
const MMAP_SIZE = 1 << 30; // SQLite reads the indexes in place: the overview in two thirds the time
const OPERATOR_NAME = '/\A[A-Za-z0-9_.-]{1,32}\z/';
const REALM = 'Basic realm="station status", charset="UTF-8"';
const HISTORY_DAYS = 30; // the days whose counts give a block's readings expected per day
const WEEK = 7; // the span whose completeness warns
const LEAST_HISTORY = 2; // days with readings below which a block has "no history"
const STUCK_HOURS = 24.0;
const COMPLETE_PERCENT = 95.0;
const KINDS = ['stopped', 'stuck', 'incomplete'];
// What a refused request is told: why, and what is allowed. Nothing of the network.
const TELLS = [
    'off' => 'The status page is off: the server has no operators file (upload_server.py'
        . ' --operators FILE, or the setting operators of status.php).',
    'same' => "The status page is off: the operators file is the stations file, whose"
        . " passwords are the stations'.",
    'https' => 'The status page answers only over HTTPS.',
    'method' => 'The status page takes GET and HEAD only.',
    'login' => "An operator's name and password are needed (stations.py --operators FILE"
        . ' operator add NAME).',
    'locked' => 'Too many failed logins or password checks from this address: try again in'
        . ' some minutes.',
    'days' => 'days must be a whole number from 1 to ' . MAX_DAYS . '.',
    'path' => "Pages: /status, and /status/ID for a station's id.",
    'unknown' => 'No such station in the stations file or the database.',
];
const REASONS = [400 => 'Bad Request', 401 => 'Unauthorized', 403 => 'Forbidden',
    404 => 'Not Found', 405 => 'Method Not Allowed', 429 => 'Too Many Requests'];

final class Status
{
    public int $level = 0;

    public function __construct(public int $station, public string $state, public bool $weak,
        public ?string $last, public ?float $age, public int $recent, public ?array $refusal,
        public array $stopped)
    {
    }
}

function html(string|int $text): string
{
    return strtr((string) $text, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;',
        "'" => '&#39;']);
}

function css(): string
{
    return file_get_contents(__DIR__ . '/status.css');
}

/** The page; with refresh one that the browser loads again every REFRESH seconds. */
function page(string $title, string $body, bool $refresh = false): string
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        . "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        . ($refresh ? '<meta http-equiv="refresh" content="' . REFRESH . "\">\n" : '')
        . '<title>' . html($title) . "</title>\n<style>" . css() . "</style></head>\n"
        . "<body>\n$body</body></html>\n";
}

function shown_time(?string $iso): string
{
    return $iso === null ? '-' : substr($iso, 0, 10) . ' ' . substr($iso, 11, 8) . ' UTC';
}

function hour_text(float $now, int $hours_back): string
{
    return substr(iso_time((floor($now / 3600) - $hours_back) * 3600), 0, 13);
}

function since_text(string $hour): string
{
    return $hour . ':00:00.000+00:00';
}

function series_path(array $points, callable $x_of): string
{
    $runs = [];
    foreach ($points as [$slot, $y]) {
        if (!$runs || $slot - end($runs)[count(end($runs)) - 1][0] > 1) {
            $runs[] = [];
        }
        $runs[count($runs) - 1][] = [$slot, $y];
    }
    $path = '';
    foreach ($runs as $run) {
        $path .= 'M' . implode('L', array_map(fn ($point) => $x_of($point[0]) . ',' . $point[1],
            $run)) . (count($run) === 1 ? 'h0' : '');
    }
    return $path;
}

/** The y of the mean total / count between the means low and high, each [total, count]. */
function y_of(int $total, int $count, array $low, array $high, int $top, int $bottom): int
{
    $span = $high[0] * $low[1] - $low[0] * $high[1];
    if ($span === 0) {
        return intdiv($top + $bottom, 2);
    }
    return $top + intdiv(($high[0] * $count - $total * $high[1]) * $low[1] * ($bottom - $top),
        $span * $count);
}

/** The least and the greatest mean [total, count] of the cells, exactly. */
function extreme_means(array $cells): array
{
    $low = $high = $cells[0];
    foreach ($cells as $cell) {
        if ($cell[0] * $low[1] < $low[0] * $cell[1]) {
            $low = $cell;
        }
        if ($cell[0] * $high[1] > $high[0] * $cell[1]) {
            $high = $cell;
        }
    }
    return [$low, $high];
}

/** Seconds from the ISO 8601 time to now, never below 0. */
function age(string $iso, float $now): float
{
    $moment = DateTimeImmutable::createFromFormat('Y-m-d\TH:i:s.vP', $iso);
    return max(0.0, $now - (float) $moment->format('U.u'));
}

function age_text(float $seconds): string
{
    $minutes = (int) floor($seconds / 60);
    [$days, $hours, $minutes] = [intdiv($minutes, 1440), intdiv($minutes, 60) % 24, $minutes % 60];
    if ($days >= 2) {
        return "$days d $hours h ago";
    }
    if ($days || $hours) {
        return ($days * 24 + $hours) . " h $minutes min ago";
    }
    return "$minutes min ago";
}

/** The rows of the query; each query is prepared once, so that PostgreSQL plans it once. */
function rows(PDO $db, string $query, array $values = []): array
{
    static $prepared = [];
    $statement = $prepared[$query] ??= $db->prepare($query);
    $statement->execute($values);
    return $statement->fetchAll(PDO::FETCH_NUM);
}

function has_refusals(PDO $db): bool
{
    try {
        $db->query('SELECT 1 FROM refusals WHERE 1 = 0');
        return true;
    } catch (PDOException) {
        return false;
    }
}

function station_ids(PDO $db): array
{
    $found = [];
    $row = rows($db, 'SELECT MIN(station_id) FROM uploads')[0];
    while ($row[0] !== null) {
        $found[] = (int) $row[0];
        $row = rows($db, 'SELECT MIN(station_id) FROM uploads WHERE station_id > ?',
            [(int) $row[0]])[0];
    }
    return $found;
}

function refusals(PDO $db, bool $kept, int $station, int $limit): array
{
    return $kept ? rows($db, 'SELECT at, address, station_id, status, reason FROM refusals '
        . 'WHERE station = ? ORDER BY at DESC LIMIT ?', [$station, $limit]) : [];
}

function stopped_blocks(array $lasts, string $since): array
{
    if (!array_filter($lasts, fn ($last) => $last >= $since)) {
        return [];
    }
    return array_keys(array_filter($lasts, fn ($last) => $last < $since));
}

function silence_level(?float $age, float $silent): int
{
    if ($age === null || $age > 2 * $silent) {
        return 2;
    }
    return $age > $silent ? 1 : 0;
}

/** Status of each station among, stopped($station, $since) giving its stopped block ids. */
function statuses(PDO $db, array $stations, float $now, array $among, callable $stopped): array
{
    $kept = has_refusals($db);
    $since_day = iso_time($now - 86400);
    $found = [];
    foreach ($among as $station) {
        $secret = $stations[$station] ?? null;
        $hashed = $secret !== null && preg_match(HASHED, $secret);
        $state = $secret === null ? 'unknown'
            : ($hashed && str_starts_with($secret, '!') ? 'disabled' : 'enabled');
        [$last, $recent] = rows($db, 'SELECT (SELECT MAX(last_arrival) FROM uploads WHERE '
            . 'station_id = ?), (SELECT COUNT(*) FROM uploads WHERE station_id = ? AND '
            . 'received_at >= ?)', [$station, $station, $since_day])[0];
        $age = $last === null ? null : age($last, $now);
        $refusal = refusals($db, $kept, $station, 1)[0] ?? null;
        $status = new Status($station, $state, $secret !== null && weak($secret), $last, $age,
            (int) $recent, $refusal,
            $stopped($station, iso_time($now - SILENT_HOURS * 3600)));
        if ($state === 'enabled') {
            $status->level = silence_level($age, SILENT_HOURS * 3600);
        }
        $found[] = $status;
    }
    return $found;
}

/** A refused request's short page. */
function told(int $status, string $tell): string
{
    return page("$status " . REASONS[$status], "<h1>$status " . REASONS[$status] . "</h1>\n<p>"
        . html(TELLS[$tell]) . "</p>\n");
}

/** Station id -> its entry of the names file (stations.py --names); none without one, or for
 * one that is not of its form (edited by hand, say), as the reference server reads it. */
function read_names(string $path): array
{
    $content = $path === '' ? false : @file_get_contents($path);
    $names = $content === false ? null : json_decode($content, true);
    $found = [];
    foreach (is_array($names['stations'] ?? null) ? $names['stations'] : [] as $station => $entry) {
        if (!is_array($entry) || !well_formed($entry)) {
            return [];
        }
        $found[(int) $station] = $entry + ['blocks' => []];
    }
    return $found;
}

function well_formed(array $entry): bool
{
    $expected = $entry['expected_per_day'] ?? null;
    $blocks = $entry['blocks'] ?? [];
    if (!is_string($entry['name'] ?? '') || !is_string($entry['place'] ?? '')
        || ($expected !== null && (!is_int($expected) || $expected <= 0)) || !is_array($blocks)) {
        return false;
    }
    foreach ($blocks as $block) {
        $hours = is_array($block) ? $block['stuck_hours'] ?? 0 : null;
        if (!is_int($hours) && !is_float($hours) || $hours < 0 || !is_string($block['name'] ?? '')
            || !is_string($block['unit'] ?? '')) {
            return false;
        }
    }
    return true;
}

function block_label(array $names, int $block): string
{
    $name = $names['blocks'][(string) $block]['name'] ?? '';
    return $name !== '' ? "block $block ($name)" : "block $block";
}

function value_text(array $names, int $block, int $value): string
{
    $unit = $names['blocks'][(string) $block]['unit'] ?? '';
    return $unit !== '' ? "$value $unit" : (string) $value;
}

/** " Hilltop, North ridge": the station's name and place after its id, where known. */
function name_suffix(array $names): string
{
    $known = array_filter([$names['name'] ?? '', $names['place'] ?? ''],
        fn ($text) => $text !== '');
    return $known ? ' ' . implode(', ', array_map('html', $known)) : '';
}

/** The starts of the days HISTORY_DAYS - 1 to 0, then day 0's end: a day is the 24 h to the
 * start of an hour, day 0 ending at the start of the current one. */
function day_bounds(float $now): array
{
    $end = floor($now / 3600) * 3600;
    return array_map(fn ($day) => iso_time($end - $day * 86400), range(HISTORY_DAYS, 0, -1));
}

/** Block id -> readings per day, day 0 first (as alarms.day_counts). */
function day_counts(PDO $db, int $station, float $now): array
{
    $bounds = day_bounds($now);
    $moment = dated($db);
    $values = implode(', ', array_map(fn ($day) => '(' . (HISTORY_DAYS - 1 - $day) . ', ?, ?)',
        range(0, HISTORY_DAYS - 1)));
    $parameters = [];
    for ($day = 0; $day < HISTORY_DAYS; $day++) {
        array_push($parameters, $bounds[$day], $bounds[$day + 1]);
    }
    $counts = [];
    foreach (rows($db, "WITH days (day, low, high) AS (VALUES $values) SELECT uploads.block_id,"
        . ' days.day, COUNT(*) FROM days JOIN uploads ON uploads.station_id = ?'
        . " AND $moment >= days.low AND $moment < days.high AND received_at >= ?"
        . ' GROUP BY uploads.block_id, days.day', [...$parameters, $station, $bounds[0]])
        as [$block, $day, $count]) {
        $counts[(int) $block] ??= array_fill(0, HISTORY_DAYS, 0);
        $counts[(int) $block][(int) $day] = (int) $count;
    }
    ksort($counts);
    return $counts;
}

/** Block id -> ['days' => counts, 'expected' => per day or null for no history]. */
function completeness(array $counts, ?int $expected): array
{
    $found = [];
    foreach ($counts as $block => $days) {
        $had = array_values(array_filter($days));
        sort($had);
        $median = count($had) < LEAST_HISTORY ? null : $had[intdiv(count($had) - 1, 2)];
        $found[$block] = ['days' => $days, 'expected' => $expected ?? $median];
    }
    return $found;
}

function received(array $complete, int $span): int
{
    return array_sum(array_slice($complete['days'], 0, $span));
}

/** Readings expected over the span, counting only the days since the block's first. */
function wanted(array $complete, int $span): ?int
{
    if ($complete['expected'] === null) {
        return null;
    }
    $started = 0;
    foreach ($complete['days'] as $day => $count) {
        $started = $count ? $day + 1 : $started;
    }
    return $complete['expected'] * min($span, $started);
}

function percent(int $received, ?int $wanted): ?int
{
    return $wanted ? min(100, intdiv(100 * $received, $wanted)) : null;
}

/** Block id -> [least value, greatest value, readings] of the station's readings since. */
function ranges(PDO $db, int $station, string $since): array
{
    $found = [];
    foreach (rows($db, 'SELECT block_id, MIN(data), MAX(data), COUNT(*) FROM uploads WHERE'
        . ' station_id = ? AND received_at >= ? GROUP BY block_id ORDER BY block_id',
        [$station, $since]) as [$block, $low, $high, $count]) {
        $found[(int) $block] = [(int) $low, (int) $high, (int) $count];
    }
    return $found;
}

/** [value, since] of a block at one value for longer than hours, else null (as
 * alarms.stuck_since); recent is its range of the last STUCK_HOURS. */
function stuck_since(PDO $db, int $station, int $block, float $now, float $hours,
    ?array $recent): ?array
{
    $window = iso_time($now - $hours * 3600);
    if ($hours !== STUCK_HOURS) {
        $recent = ranges($db, $station, $window)[$block] ?? null;
    }
    if ($recent === null || $recent[0] !== $recent[1]) {
        return null;
    }
    $history = iso_time($now - HISTORY_DAYS * 86400);
    $other = rows($db, 'SELECT MAX(received_at) FROM uploads WHERE station_id = ? AND'
        . ' received_at >= ? AND block_id = ? AND data <> ?',
        [$station, $history, $block, $recent[0]])[0][0];
    $since = rows($db, 'SELECT MIN(received_at) FROM uploads WHERE station_id = ? AND'
        . ' received_at > ? AND block_id = ?', [$station, $other ?? $history, $block])[0][0];
    return $since !== null && $since <= $window ? [$recent[0], $since] : null;
}

/** ['alarms' => [[kind, block, text]], 'completeness' => ...] of a status (as
 * alarms.findings). */
function findings(PDO $db, Status $status, float $now, array $names, ?array $recent = null,
    bool $counted = true): array
{
    $expected = $names['expected_per_day'] ?? null;
    $found = $counted ? completeness(day_counts($db, $status->station, $now),
        $expected === null ? null : (int) $expected) : [];
    if ($status->state !== 'enabled') {
        return ['alarms' => [], 'completeness' => $found];
    }
    $alarms = array_map(fn ($block) => ['stopped', $block, block_label($names, $block)
        . ' stopped'], $status->stopped);
    $recent ??= ranges($db, $status->station, iso_time($now - STUCK_HOURS * 3600));
    foreach ($recent as $block => $window) {
        $hours = (float) ($names['blocks'][(string) $block]['stuck_hours'] ?? STUCK_HOURS);
        $stuck = $hours && !in_array($block, $status->stopped, true)
            ? stuck_since($db, $status->station, $block, $now, $hours, $window) : null;
        if ($stuck) {
            $alarms[] = ['stuck', $block, block_label($names, $block) . ' stuck at '
                . value_text($names, $block, $stuck[0]) . ' since ' . substr($stuck[1], 0, 16)
                . 'Z'];
        }
    }
    foreach ($found as $block => $complete) {
        $wanted = wanted($complete, WEEK);
        $received = received($complete, WEEK);
        if ($status->level === 0 && !in_array($block, $status->stopped, true) && $wanted
            && 100 * $received < COMPLETE_PERCENT * $wanted) {
            $alarms[] = ['incomplete', $block, block_label($names, $block) . ' '
                . percent($received, $wanted) . ' % complete over ' . WEEK . ' d'];
        }
    }
    usort($alarms, fn ($a, $b) => [$a[1], array_search($a[0], KINDS, true)]
        <=> [$b[1], array_search($b[0], KINDS, true)]);
    return ['alarms' => $alarms, 'completeness' => $found];
}

function row_class(Status $status, array $found): string
{
    return $status->level || !$found['alarms'] ? "silent$status->level" : 'warned';
}

/** Per day shown (of the last 30) and block, of the BLOCKS_PLOTTED lowest block ids: readings
 * received, and against those expected. */
function completeness_table(array $found, array $names, float $now, int $days): string
{
    if (!$found['completeness']) {
        return '';
    }
    $bounds = day_bounds($now);
    [$blocks] = plotted($found['completeness']);
    $head = $expected = '';
    foreach ($blocks as $block => $complete) {
        $head .= '<th>' . html(block_label($names, $block)) . '</th>';
        $expected .= '<td class="number">' . ($complete['expected'] ?: 'no history') . '</td>';
    }
    $rows = '';
    for ($day = 0; $day < min($days, HISTORY_DAYS); $day++) {
        $rows .= '<tr><td>' . substr(shown_time($bounds[HISTORY_DAYS - $day]), 0, 16) . '</td>';
        foreach ($blocks as $complete) {
            $value = percent($complete['days'][$day], $complete['expected']);
            $low = $value !== null && $value < COMPLETE_PERCENT ? ' low' : '';
            $rows .= "<td class=\"number$low\">" . $complete['days'][$day]
                . ($value === null ? '' : " ($value %)") . '</td>';
        }
        $rows .= "</tr>\n";
    }
    return "<h2>Readings per day against those expected</h2>\n"
        . '<div class="scroll"><table><thead><tr><th>24 h to</th>'
        . "$head</tr></thead><tbody>\n<tr><td>expected per day</td>$expected</tr>\n"
        . "$rows</tbody></table></div>\n" . not_shown(count($found['completeness']));
}

/** The line under a table of a station's blocks that has no room for all of them. */
function not_shown(int $blocks): string
{
    return $blocks <= BLOCKS_PLOTTED ? '' : '<p>' . ($blocks - BLOCKS_PLOTTED)
        . ' more block ids not shown: only the lowest ' . BLOCKS_PLOTTED . " are.</p>\n";
}

function spark_query(float $now): array
{
    $bounds = [];
    for ($slot = 0; $slot < SPARK_SLOTS; $slot++) {
        $bounds[] = since_text(hour_text($now, SPARK_HOURS - 1 - $slot * SPARK_SLOT_HOURS));
    }
    $bounds[] = since_text(hour_text($now, -1));
    $values = implode(', ', array_map(fn ($slot) => "($slot, ?, ?)", range(0, SPARK_SLOTS - 1)));
    $query = "WITH slots (slot, low, high) AS (VALUES $values) SELECT uploads.block_id,"
        . ' slots.slot, SUM(data), COUNT(*)'
        . ' FROM slots JOIN uploads ON uploads.station_id = ? AND received_at >= slots.low'
        . ' AND received_at < slots.high AND received_at >= ? AND received_at < ?'
        . ' GROUP BY uploads.block_id, slots.slot ORDER BY uploads.block_id, slots.slot'
        . ' LIMIT ' . ((BLOCKS_PLOTTED + 1) * SPARK_SLOTS);
    $parameters = [];
    for ($slot = 0; $slot < SPARK_SLOTS; $slot++) {
        array_push($parameters, $bounds[$slot], $bounds[$slot + 1]);
    }
    return [$query, $parameters, [$bounds[0], $bounds[SPARK_SLOTS]]];
}

/** [block id => [[slot, total, count]]] of the station's BLOCKS_PLOTTED lowest block ids, and
 * whether it has more. */
function spark_series(PDO $db, array $query, int $station): array
{
    $blocks = [];
    foreach (rows($db, $query[0], [...$query[1], $station, ...$query[2]]) as $row) {
        $blocks[(int) $row[0]][] = [(int) $row[1], (int) $row[2], (int) $row[3]];
    }
    return plotted($blocks);
}

/** The first BLOCKS_PLOTTED of blocks and whether there are more: each query reads the rows of
 * one block id more than it plots, at most, so that the page is bounded whatever was sent. */
function plotted(array $blocks): array
{
    return [array_slice($blocks, 0, BLOCKS_PLOTTED, true), count($blocks) > BLOCKS_PLOTTED];
}

/** The mean [total, count] rounded down, as Python's // rounds. */
function mean(array $cell): int
{
    return (int) floor($cell[0] / $cell[1]);
}

/** The last 7 days of the station, each block in a lane of its own scaled to its range. */
function sparkline(int $station, array $series, array $names): string
{
    [$blocks, $more] = $series;
    $paths = '';
    $index = 0;
    foreach ($blocks as $block => $cells) {
        $top = $index * SPARK_LANE;
        if ($index) {
            $paths .= "<path class=\"lane\" d=\"M0,{$top}H" . SPARK_HOURS . '"/>';
        }
        [$low, $high] = extreme_means(array_map(fn ($cell) => [$cell[1], $cell[2]], $cells));
        $points = array_map(fn ($cell) => [$cell[0],
            y_of($cell[1], $cell[2], $low, $high, $top + 2, $top + SPARK_LANE - 2)], $cells);
        $path = series_path($points,
            fn ($slot) => $slot * SPARK_SLOT_HOURS + intdiv(SPARK_SLOT_HOURS, 2));
        $paths .= '<path class="s' . ($index++ % SERIES) . "\" data-block=\"$block\" d=\"$path\">"
            . '<title>' . html(block_label($names, $block)) . ': ' . mean($low) . ' to '
            . html(value_text($names, $block, mean($high))) . ' (' . SPARK_SLOT_HOURS
            . '-hour means)</title></path>';
    }
    $label = $blocks ? implode(', ', array_keys($blocks)) . ($more ? ' and more' : '') : 'none';
    $height = max(1, count($blocks)) * SPARK_LANE;
    return '<svg class="spark" viewBox="0 0 ' . SPARK_HOURS . " $height\" width=\""
        . SPARK_HOURS . "\" height=\"$height\" role=\"img\" aria-label=\"station "
        . "$station, last 7 days, blocks $label\">$paths</svg>";
}

function state_cell(Status $status, array $found): string
{
    $words = [];
    if ($status->level) {
        $words[] = '<span class="mark">silent</span> over ' . SILENT_HOURS * $status->level . ' h,';
    }
    $words[] = $status->state;
    if ($status->weak) {
        $words[] = '<span class="note">weak secret, rotate</span>';
    }
    if ($found['alarms']) {
        $more = count($found['alarms']) - ALARMS_SHOWN;
        $words[] = '<span class="note">' . implode('; ', array_map(fn ($alarm) => html($alarm[2]),
            array_slice($found['alarms'], 0, ALARMS_SHOWN))) . ($more > 0 ? "; and $more more" : '')
            . '</span>';
    }
    return implode(' ', $words);
}

function last_upload_cell(Status $status): string
{
    return $status->last === null ? 'never'
        : shown_time($status->last) . ', ' . age_text($status->age);
}

function refusal_cell(?array $refusal): string
{
    if ($refusal === null) {
        return '-';
    }
    [$at, $address, , $code, $reason] = $refusal;
    return shown_time($at) . " $code " . html($reason) . ' (' . html($address) . ')';
}

function overview(PDO $db, array $stations, float $now, array $names): string
{
    $query = spark_query($now);
    $plots = [];
    $recents = []; // the blocks' ranges since the silent time, the stuck time too
    $stopped = function (int $station, string $since) use ($db, $query, &$plots, &$recents) {
        $plots[$station] = spark_series($db, $query, $station);
        $recent = array_keys($recents[$station] = ranges($db, $station, $since));
        return $recent ? array_values(array_diff(array_keys($plots[$station][0]), $recent)) : [];
    };
    $known = array_unique([...array_keys($stations), ...station_ids($db)]);
    sort($known);
    $found = [];
    foreach (statuses($db, $stations, $now, $known, $stopped) as $status) {
        $found[] = [$status, findings($db, $status, $now, $names[$status->station] ?? [],
            $recents[$status->station], false)];
    }
    usort($found, fn ($a, $b) => [-$a[0]->level, !$a[1]['alarms'], $a[0]->station]
        <=> [-$b[0]->level, !$b[1]['alarms'], $b[0]->station]);
    $rows = '';
    foreach ($found as [$status, $findings]) {
        $rows .= '<tr class="' . row_class($status, $findings) . '"><td data-label="Station"><a'
            . " href=\"/status/$status->station\">$status->station</a>"
            . name_suffix($names[$status->station] ?? []) . '</td>'
            . '<td data-label="State">'
            . state_cell($status, $findings) . '</td><td data-label="Last upload">'
            . last_upload_cell($status) . '</td><td class="number" data-label="Readings in 24 h">'
            . "$status->recent</td><td data-label=\"Last refusal\">"
            . refusal_cell($status->refusal)
            . '</td><td data-label="Last 7 days">'
            . sparkline($status->station, $plots[$status->station],
                $names[$status->station] ?? []) . "</td></tr>\n";
    }
    $silent = count(array_filter($found, fn ($row) => $row[0]->level > 0));
    $warned = count(array_filter($found, fn ($row) => $row[0]->level === 0 && $row[1]['alarms']));
    $body = "<h1>Stations</h1>\n<p>" . count($found) . " stations, $silent silent for more than "
        . SILENT_HOURS . " h, $warned with a warning; as of "
        . str_replace('T', ' ', substr(iso_time($now), 0, 16)) . " UTC.</p>\n"
        . '<div class="scroll"><table class="stations"><thead><tr><th>Station</th>'
        . '<th>State</th><th>Last upload</th><th>Readings in 24 h</th><th>Last refusal</th>'
        . "<th>Last 7 days</th></tr></thead><tbody>\n$rows</tbody></table></div>\n";
    return page('Stations', $body, true);
}

function hour_slots(float $now, int $hours): array
{
    $slots = [];
    for ($slot = 0; $slot < $hours; $slot++) {
        $slots[hour_text($now, $hours - 1 - $slot)] = $slot;
    }
    return $slots;
}

function axis_labels(array $slots, callable $x_of): string
{
    $labels = '';
    $last_x = null;
    foreach ($slots as $hour => $slot) {
        $x = $x_of($slot);
        if (str_ends_with((string) $hour, 'T00') && ($last_x === null || $x - $last_x >= 60)) {
            $labels .= "<text class=\"axis\" x=\"$x\" y=\"" . (PLOT['bottom'] + 16)
                . '" text-anchor="middle">' . substr((string) $hour, 5, 5) . '</text>';
            $last_x = $x;
        }
    }
    return $labels;
}

/** A reading's time: its reading time where a batch gave one, else its first arrival (which is
 * never before the reading time). */
function dated(PDO $db): string
{
    try {
        $db->query('SELECT reading_at FROM uploads WHERE 1 = 0');
        return 'COALESCE(reading_at, received_at)';
    } catch (PDOException) {
        return 'received_at';
    }
}

/** [block id => [[slot, least, greatest]]] of the station's readings per hour, each at its
 * reading time where a batch gave one, else at its first arrival; of its lowest block ids, one
 * more than BLOCKS_PLOTTED at most. */
function station_series(PDO $db, int $station, array $slots): array
{
    $dated = dated($db);
    $hour = "SUBSTR($dated, 1, 13)";
    $since = since_text((string) array_key_first($slots));
    $blocks = [];
    foreach (rows($db, "SELECT block_id, $hour, MIN(data), MAX(data) FROM uploads WHERE"
        . " station_id = ? AND received_at >= ? AND $dated >= ? GROUP BY block_id, $hour"
        . " ORDER BY block_id, $hour LIMIT " . ((BLOCKS_PLOTTED + 1) * count($slots)),
        [$station, $since, $since]) as [$block, $at, $least, $greatest]) {
        $slot = $slots[$at] ?? null;
        if ($slot !== null) {
            $blocks[(int) $block][] = [$slot, (int) $least, (int) $greatest];
        }
    }
    return $blocks;
}

/** The number of the station's block ids beyond those plotted, and the greatest. */
function more_blocks(PDO $db, int $station, array $slots): string
{
    [$count, $greatest] = rows($db, 'SELECT COUNT(DISTINCT block_id), MAX(block_id) FROM uploads'
        . ' WHERE station_id = ? AND received_at >= ?',
        [$station, since_text((string) array_key_first($slots))])[0];
    return '<p>' . ($count - BLOCKS_PLOTTED) . " more block ids, up to $greatest, not plotted:"
        . ' only the lowest ' . BLOCKS_PLOTTED . " are.</p>\n";
}

/** The readings [[slot, least, greatest]] per pixel column, as [x, first slot, last slot,
 * least, greatest]: so that a plot of any span keeps its spikes and gaps in a bounded size. */
function columns(array $readings, callable $x_of): array
{
    $found = [];
    foreach ($readings as [$slot, $least, $greatest]) {
        $x = $x_of($slot);
        $last = count($found) - 1;
        if ($found && $found[$last][0] === $x) {
            $found[$last] = [$x, $found[$last][1], $slot, min($found[$last][3], $least),
                max($found[$last][4], $greatest)];
        } else {
            $found[] = [$x, $slot, $slot, $least, $greatest];
        }
    }
    return $found;
}

/** The points drawn of the columns, each column's greatest and then its least, as runs broken
 * where an hour between two columns is missing: [[[x, y, first slot, last slot, data]]]. */
function column_points(array $found, callable $y_of_data): array
{
    $runs = [];
    $last = null;
    foreach ($found as [$x, $first, $final, $least, $greatest]) {
        if (!$runs || $first - $last > 1) {
            $runs[] = [];
        }
        foreach ($least !== $greatest ? [$greatest, $least] : [$greatest] as $data) {
            $runs[count($runs) - 1][] = [$x, $y_of_data($data), $first, $final, $data];
        }
        $last = $final;
    }
    return $runs;
}

/** An SVG path through the runs' points; a point on its own is a dot. */
function column_path(array $runs): string
{
    $path = '';
    foreach ($runs as $run) {
        $path .= 'M' . implode('L', array_map(fn ($point) => "$point[0],$point[1]", $run))
            . (count($run) === 1 ? 'h0' : '');
    }
    return $path;
}

/** The value axis: VALUE_TICKS values from the highest at the top to the lowest, each beside
 * a tick at its height; fewer where the range holds fewer whole numbers. */
function value_ticks(int $low, int $high, int $left, int $top, int $bottom): string
{
    $ticks = '';
    $shown = [];
    for ($step = 0; $step < VALUE_TICKS; $step++) {
        $value = $high - intdiv(($high - $low) * $step, VALUE_TICKS - 1);
        if (!isset($shown[$value])) {
            $shown[$value] = true;
            $y = y_of($value, 1, [$low, 1], [$high, 1], $top, $bottom);
            $ticks .= '<path class="frame" d="M' . ($left - 3) . ",{$y}h3\"/><text class=\"axis\""
                . ' x="' . ($left - 5) . '" y="' . ($y + 4)
                . "\" text-anchor=\"end\">$value</text>";
        }
    }
    return $ticks;
}

/** "2026-05-04 13:00 UTC", or for a column of several hours "2026-05-04 13:00 to 2026-05-04
 * 15:59 UTC". */
function hours_text(array $hours, int $first, int $final): string
{
    $start = substr($hours[$first], 0, 10) . ' ' . substr($hours[$first], 11, 2) . ':00';
    return $first === $final ? "$start UTC" : "$start to " . substr($hours[$final], 0, 10) . ' '
        . substr($hours[$final], 11, 2) . ':59 UTC';
}

/** A mark at each drawn point that names its value and hours when hovered (no script). */
function point_titles(array $runs, array $slots, array $names, int $block): string
{
    $hours = array_map('strval', array_keys($slots));
    $marks = '';
    foreach ($runs as $run) {
        foreach ($run as [$x, $y, $first, $final, $data]) {
            $marks .= "<circle class=\"point\" cx=\"$x\" cy=\"$y\" r=\"3\"><title>"
                . hours_text($hours, $first, $final) . ': '
                . html(value_text($names, $block, $data)) . '</title></circle>';
        }
    }
    return $marks;
}

/** "Block 2 (Rain), mm": the block's name and unit where known. */
function block_caption(array $names, int $block): string
{
    $known = $names['blocks'][(string) $block] ?? [];
    return "Block $block" . (($known['name'] ?? '') !== '' ? ' (' . html($known['name']) . ')' : '')
        . (($known['unit'] ?? '') !== '' ? ', ' . html($known['unit']) : '');
}

function block_plot(int $block, int $index, array $readings, array $slots, array $names): string
{
    [$low, $high] = [min(array_column($readings, 1)), max(array_column($readings, 2))];
    ['width' => $width, 'height' => $height, 'left' => $left, 'right' => $right,
        'top' => $top, 'bottom' => $bottom] = PLOT;
    $count = count($slots);
    $x_of = fn ($slot) => $left + intdiv($slot * ($right - $left), max(1, $count - 1));
    $runs = column_points(columns($readings, $x_of),
        fn ($data) => y_of($data, 1, [$low, 1], [$high, 1], $top, $bottom));
    $unit = $names['blocks'][(string) $block]['unit'] ?? '';
    return '<figure><figcaption>' . block_caption($names, $block) . '</figcaption><svg viewBox='
        . "\"0 0 $width $height\" width=\"$width\" height=\"$height\" role=\"img\""
        . " aria-label=\"block $block, data from $low to $high"
        . ($unit !== '' ? ' ' . html($unit) : '') . '">'
        . "<path class=\"frame\" d=\"M$left,{$top}V{$bottom}H$right\"/>"
        . value_ticks($low, $high, $left, $top, $bottom) . axis_labels($slots, $x_of)
        . "<text class=\"axis\" x=\"$right\" y=\"" . ($height - 2) . '" text-anchor="end">'
        . 'reading time, UTC</text>'
        . '<path class="s' . ($index % SERIES) . "\" data-block=\"$block\""
        . ' d="' . column_path($runs) . '"/>'
        . point_titles($runs, $slots, $names, $block) . '</svg></figure>';
}

function readings_table(PDO $db, int $station): string
{
    $rows = '';
    foreach (rows($db, 'SELECT id, hour, block_id, data, received_at, arrivals FROM uploads'
        . ' WHERE station_id = ? ORDER BY received_at DESC, id DESC LIMIT ?',
        [$station, READINGS_SHOWN]) as [$id, $hour, $block, $data, $received, $count]) {
        $arrivals = array_map(fn ($arrival) => shown_time($arrival[0]) . ' '
            . html($arrival[1] === '' ? '-' : $arrival[1]),
            rows($db, 'SELECT received_at, address FROM arrivals WHERE upload_id = ? ORDER BY id'
                . ' LIMIT ?', [$id, ARRIVALS_SHOWN]));
        $more = $count > count($arrivals) ? '<br>and ' . ($count - count($arrivals)) . ' more' : '';
        $rows .= "<tr><td class=\"number\">$hour</td><td class=\"number\">$block</td>"
            . "<td class=\"number\">$data</td><td>" . shown_time($received) . '</td>'
            . "<td class=\"number\">$count</td><td>" . implode('<br>', $arrivals) . "$more</td>"
            . "</tr>\n";
    }
    return '<h2>Last ' . READINGS_SHOWN . " readings</h2>\n"
        . '<div class="scroll"><table><thead><tr><th>Hour</th><th>Block</th><th>Data</th>'
        . '<th>First arrival</th><th>Arrivals</th><th>Arrival times and addresses</th></tr>'
        . "</thead><tbody>\n$rows</tbody></table></div>\n";
}

function refusals_table(PDO $db, int $station): string
{
    $rows = '';
    foreach (refusals($db, has_refusals($db), $station, REFUSALS_SHOWN) as $refusal) {
        [$at, $address, $sent, $code, $reason] = $refusal;
        $rows .= '<tr><td>' . shown_time($at) . '</td><td>' . html($address) . '</td><td>'
            . html($sent) . "</td><td>$code</td><td>" . html($reason) . "</td></tr>\n";
    }
    return "<h2>Refusals</h2>\n"
        . '<div class="scroll"><table><thead><tr><th>Time</th><th>Address</th>'
        . '<th>Station id as sent</th><th>Status</th><th>Reason</th></tr></thead><tbody>'
        . "\n$rows</tbody></table></div>\n";
}

function block_lasts(PDO $db, int $station, float $now): array
{
    $lasts = [];
    foreach (rows($db, 'SELECT block_id, MAX(received_at) FROM uploads WHERE station_id = ?'
        . ' AND received_at >= ? GROUP BY block_id ORDER BY block_id',
        [$station, iso_time($now - 7 * 86400)]) as [$block, $last]) {
        $lasts[(int) $block] = $last;
    }
    return $lasts;
}

function station_page(PDO $db, array $stations, int $station, int $days, float $now,
    array $names): ?string
{
    if (!isset($stations[$station])
        && !rows($db, 'SELECT 1 FROM uploads WHERE station_id = ? LIMIT 1', [$station])) {
        return null;
    }
    $status = statuses($db, $stations, $now, [$station],
        fn ($station, $since) => stopped_blocks(block_lasts($db, $station, $now), $since))[0];
    $named = $names[$station] ?? [];
    $found = findings($db, $status, $now, $named);
    $slots = hour_slots($now, $days * 24);
    $plots = '';
    $index = 0;
    [$blocks, $more] = plotted(station_series($db, $station, $slots));
    foreach ($blocks as $block => $readings) {
        $plots .= block_plot($block, $index++, $readings, $slots, $named);
    }
    if ($more) {
        $plots .= more_blocks($db, $station, $slots);
    }
    $body = "<p><a href=\"/status\">All stations</a></p>\n<h1>Station $station"
        . name_suffix($named) . "</h1>\n"
        . '<p class="' . row_class($status, $found) . '">' . state_cell($status, $found)
        . '; last upload ' . last_upload_cell($status) . "; $status->recent readings in 24 h;"
        . ' last refusal ' . refusal_cell($status->refusal) . ".</p>\n" . NO_HEALTH
        . '<form method="get"><label>Days shown <input type="number" name="days" min="1"'
        . ' max="' . MAX_DAYS . "\" value=\"$days\"></label> <button>Show</button></form>\n"
        . "<h2>Readings of the last $days days by reading time</h2>\n"
        . ($plots ?: '<p>No readings in this span.</p>') . "\n"
        . completeness_table($found, $named, $now, $days)
        . readings_table($db, $station) . refusals_table($db, $station);
    return page("Station $station", $body, true);
}

/** Whether name and password are an operator's; an unknown name costs the same check. */
function operator_allowed(string $path, string $name, string $password): bool
{
    $secret = null;
    $lines = @file($path, FILE_IGNORE_NEW_LINES);
    if ($lines === false) { // a set-up fault, not the operator's: 500 with the reason
        throw new RuntimeException("cannot read the operators file $path (" . failure_reason()
            . ')');
    }
    foreach ($lines as $line) {
        $parts = array_map('trim', explode('=', trim($line), 2));
        if (count($parts) === 2 && $parts[0] === $name && preg_match(HASHED, $parts[1])) {
            $secret = $parts[1];
            break;
        }
    }
    return secret_matches($secret ?? STAND_IN, $password) && $secret !== null;
}

/** [status, body, why] of the request. */
function answer_status(string $address): array
{
    $settings = settings();
    $operators = $settings['operators'];
    if ($operators === '' || !file_exists($operators)) {
        return [404, told(404, 'off'), 'status page off: no operators file'];
    }
    check_private($operators);
    if (realpath($operators) === realpath($settings['stations'])) { // a station's password
        return [404, told(404, 'same'),
            'status page off: the operators file is the stations file'];
    }
    if (($_SERVER['HTTPS'] ?? '') !== 'on') {
        return [403, told(403, 'https'), 'status page only over HTTPS'];
    }
    if (!in_array($_SERVER['REQUEST_METHOD'] ?? '', ['GET', 'HEAD'], true)) {
        header('Allow: GET, HEAD');
        return [405, told(405, 'method'), 'another method'];
    }
    $name = $_SERVER['PHP_AUTH_USER'] ?? '';
    if ($name === '') {
        header('WWW-Authenticate: ' . REALM);
        return [401, told(401, 'login'), 'no operator login'];
    }
    $db = open_store($settings);
    $who = "operator $name"; // escaped once, in the log line and the refusal log
    $key = substr('operator ' . escaped($name), 0, 64);
    $check = begin_check($db, $address, $key, true);
    if ($check === null) {
        return [429, told(429, 'locked'), "$who: locked"];
    }
    if (!take("hashing:$address", HASH_RATE, HASH_BURST)) { // as for station passwords
        passed($db, $check);
        return [429, told(429, 'locked'), "$who: too many password checks"];
    }
    if (!preg_match(OPERATOR_NAME, $name)
        || !operator_allowed($operators, $name, $_SERVER['PHP_AUTH_PW'] ?? '')) {
        header('WWW-Authenticate: ' . REALM);
        return [401, told(401, 'login'), "$who: wrong name or password"];
    }
    passed($db, $check);
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    if ($driver === 'sqlite') {
        $db->exec('PRAGMA mmap_size = ' . MMAP_SIZE);
    } elseif ($driver === 'pgsql') { // a plan for each station's span: its index range
        $db->exec('SET plan_cache_mode = force_custom_plan');
    }
    [$status, $body] = render_status($db, $settings);
    return [$status, $body, "status page $status"];
}

function render_status(PDO $db, array $settings): array
{
    $station = ltrim($_SERVER['PATH_INFO'] ?? '', '/');
    $days = $_GET['days'] ?? '7';
    if (!preg_match('/\A([0-9]{1,10})?\z/', $station)) {
        return [404, told(404, 'path')];
    }
    if (!is_string($days) || !preg_match('/\A[0-9]{1,3}\z/', $days) || (int) $days < 1
        || (int) $days > MAX_DAYS) {
        return [400, told(400, 'days')];
    }
    try {
        $stations = current_stations($settings['stations'])[1];
    } catch (NoStations | RuntimeException) {
        $stations = []; // the status of the database's stations all the same
    }
    $now = microtime(true);
    $names = read_names($settings['names']);
    if ($station === '') {
        return [200, overview($db, $stations, $now, $names)];
    }
    if ((int) $station > LARGEST_STATION) { // no station, and past what the database holds
        return [404, told(404, 'unknown')];
    }
    $html = station_page($db, $stations, (int) $station, (int) $days, $now, $names);
    return $html === null ? [404, told(404, 'unknown')] : [200, $html];
}

$address = $_SERVER['REMOTE_ADDR'] ?? '-';
try {
    [$status, $body, $why] = answer_status($address);
} catch (Throwable $fault) {
    [$status, $body, $why] = [500, '', $fault->getMessage()];
}
if ($status !== 200) {
    error_log(sprintf('status.php: %s %s:%s %d %s', iso_time(microtime(true)), $address,
        $_SERVER['REMOTE_PORT'] ?? '', $status, escaped($why)));
    if (in_array($status, [401, 429], true) && $why !== 'no operator login') {
        record_refusal($address, '-', $status, escaped($why));
    }
}
http_response_code($status);
header_remove('X-Powered-By');
header('Content-Type: text/html; charset=utf-8');
header('Cache-Control: no-store');
header('X-Content-Type-Options: nosniff');
header('X-Frame-Options: DENY');
header('Referrer-Policy: no-referrer');
header("Content-Security-Policy: default-src 'none'; style-src 'sha256-"
    . base64_encode(hash('sha256', css(), true)) . "'; img-src 'none'; form-action 'self';"
    . " base-uri 'none'; frame-ancestors 'none'");
echo $body;

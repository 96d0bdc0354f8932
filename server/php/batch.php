<?php
// The batch form's handler (server/BATCH.md), beside process.php whose stations, limits and
// database it shares: POST /gsm/batch.php with a day's readings, tagged under a key derived
// from the station's entry. Each (station, stream, serial) is stored once, dated by the
// station's corrected clock. The same answers and limits as the reference server's batch.py.

declare(strict_types=1);

require_once __DIR__ . '/process.php';

const BATCH_VERSION = '1';
const BATCH_MAX_BODY = 4096;
const BATCH_KEY_LABEL = 'batch key 1';
const BATCH_TAG_BYTES = 16;
const BATCH_ASK = '-';
const BATCH_LARGEST = 2147483647;
const BATCH_LATEST_TIME = 4294967295;
const BATCH_LARGEST_OFFSET = 900;
const DAY_MS = 86400000;
const BATCH_NUMBER = '0|[1-9][0-9]{0,9}';
const BATCH_SIGNED = '0|-?[1-9][0-9]{0,10}';
const BATCH_HEAD = '/\A([0-9]{1,3}) ([1-9][0-9]{0,9}) ([0-9a-f]{32}) ([1-9][0-9]{0,9}) ('
    . BATCH_NUMBER . ') (0|-?[1-9][0-9]{0,2}) (' . BATCH_NUMBER . ') (' . BATCH_NUMBER . ')'
    . ' (-|[0-9]{1,3},[0-9]{1,3}) (-|[0-9]{1,5}(?:,[0-9]{1,5}){0,2}) ([0-9A-Za-z.+_-]{1,24})'
    . ' (-|0|-?[1-9][0-9]{0,9}) (' . BATCH_NUMBER . ')\z/';
const BATCH_LINE = '/\A([1-9][0-9]{0,9}) (' . BATCH_SIGNED . ') (' . BATCH_SIGNED . ') ('
    . BATCH_SIGNED . ') (' . BATCH_SIGNED . ')\z/';
const BATCH_TAG = '/\A(?:[0-9a-f]{32}|-)\z/';
const BATCH_TABLES = [
    'CREATE TABLE IF NOT EXISTS streams (station_id INTEGER NOT NULL, '
    . 'stream_id VARCHAR(32) NOT NULL, highest_sequence BIGINT NOT NULL, '
    . 'highest_serial BIGINT NOT NULL, first_seen VARCHAR(32) NOT NULL, '
    . 'last_seen VARCHAR(32) NOT NULL, clock_offset_ms BIGINT NOT NULL, '
    . 'health VARCHAR(128) NOT NULL, PRIMARY KEY (station_id, stream_id))',
];
const BATCH_INDEXES = [
    'CREATE UNIQUE INDEX uploads_serial ON uploads (station_id, stream_id, serial)',
    'CREATE INDEX uploads_station_reading ON uploads (station_id, reading_at)',
];
const BATCH_COLUMNS = ['stream_id' => 'VARCHAR(32)', 'serial' => 'BIGINT',
    'taken_at' => 'VARCHAR(32)', 'taken_corrected' => 'VARCHAR(32)',
    'reading_at' => 'VARCHAR(32)'];
const BATCH_CURRENT = 'SELECT uploads.stream_id, uploads.serial, uploads.taken_at, '
    . 'uploads.taken_corrected, uploads.reading_at, streams.health FROM uploads, streams '
    . 'WHERE 1 = 0';

/** Serials back with other content: the batch stores nothing. */
final class Conflict extends Exception
{
    public function __construct(public int $highest, public array $serials)
    {
        parent::__construct('conflict');
    }
}

function in_int32(int $number): bool
{
    return $number >= -2147483648 && $number <= 2147483647;
}

/** The batch as an array; a Refusal 400 for anything that does not keep to the grammar. */
function parse_batch(string $body): array
{
    if (preg_match('/[^\x00-\x7F]/', $body)) {
        throw new Refusal('batch not ASCII', 400);
    }
    $lines = explode("\n", $body);
    if (count($lines) < 4 || end($lines) !== '') {
        throw new Refusal('batch not a head, readings and a tag, each ended by LF', 400);
    }
    if (!preg_match(BATCH_HEAD, $lines[0], $head)) {
        throw new Refusal('batch head malformed', 400);
    }
    if ($head[1] !== BATCH_VERSION) {
        throw new Refusal("batch version $head[1] unknown", 400);
    }
    $tag = $lines[count($lines) - 2];
    if (!preg_match(BATCH_TAG, $tag)) {
        throw new Refusal('batch tag malformed', 400);
    }
    [$station, $sequence, $now, $offset, $serial, $taken] = array_map('intval',
        [$head[2], $head[4], $head[5], $head[6], $head[7], $head[8]]);
    if ($station > BATCH_LARGEST || $sequence > BATCH_LARGEST
        || abs($offset) > BATCH_LARGEST_OFFSET || $serial > BATCH_LARGEST
        || max($now, $taken) > BATCH_LATEST_TIME || $head[3] === str_repeat('0', 32)
        || ($head[12] !== '-' && !in_int32((int) $head[12])) || (int) $head[13] > BATCH_LARGEST) {
        throw new Refusal('batch head out of range', 400);
    }
    $readings = [];
    foreach (array_slice($lines, 1, -2) as $index => $line) {
        $number = $index + 2;
        if (!preg_match(BATCH_LINE, $line, $fields)) {
            throw new Refusal("batch line $number malformed", 400);
        }
        $serial += (int) $fields[1];
        $taken += (int) $fields[5];
        if ($serial > BATCH_LARGEST || $taken < 0 || $taken > BATCH_LATEST_TIME) {
            throw new Refusal("batch line $number out of range", 400);
        }
        $readings[] = ['serial' => $serial, 'hour' => (int) $fields[2],
            'block' => (int) $fields[3], 'value' => (int) $fields[4], 'taken' => $taken];
    }
    return ['station' => $station, 'stream' => $head[3], 'sequence' => $sequence,
        'now' => $now, 'offset' => $offset, 'readings' => $readings, 'tag' => $tag,
        'health' => implode(' ', array_slice($head, 9, 5)),
        'signed' => implode("\n", array_slice($lines, 0, -2)) . "\n"];
}

/** The station id of a batch for the log: the second word of its head, "-" without. */
function logged_batch_station(string $body): string
{
    $words = explode(' ', substr($body, 0, 64), 3);
    return count($words) > 2 && ctype_digit($words[1]) ? $words[1] : '-';
}

function batch_tag(string $key, string $data): string
{
    return bin2hex(substr(hash_hmac('sha256', $data, $key, true), 0, BATCH_TAG_BYTES));
}

/** K of a hashed entry, cached in the workers' shared memory. */
function batch_key(string $version, int $station, string $secret): string
{
    $cached = remembered("batchkey:$version:$station");
    if (is_string($cached)) {
        return $cached;
    }
    preg_match(HASHED, $secret, $hash);
    $key = hash_hmac('sha256', BATCH_KEY_LABEL, hex2bin($hash[4]), true);
    remember("batchkey:$version:$station", $key, 86400);
    return $key;
}

/** null when the entry may send batches, else the refusal's reason. */
function batch_refusal(?string $secret): ?string
{
    if ($secret === null) {
        return 'unknown station';
    }
    if (str_starts_with($secret, '!') && preg_match(HASHED, $secret)) {
        return 'station disabled';
    }
    return weak($secret) ? 'weak secret: batches need a password the tool made (rotate)' : null;
}

/** The start of the latest local hour (offset minutes east of UTC) that begins at or before
 * $taken_ms; null for an hour outside 0 to 23. */
function reading_time(int $taken_ms, int $offset, int $hour): ?int
{
    if ($hour < 0 || $hour > 23) {
        return null;
    }
    $local = $taken_ms + $offset * 60000;
    $start = intdiv($local - (($local % DAY_MS) + DAY_MS) % DAY_MS, DAY_MS) * DAY_MS
        + $hour * 3600000;
    if ($start > $local) {
        $start -= DAY_MS;
    }
    return $start - $offset * 60000;
}

/** Unix milliseconds as the reference server writes a time. */
function iso_ms(int $ms): string
{
    $fraction = (($ms % 1000) + 1000) % 1000;
    return gmdate('Y-m-d\TH:i:s', intdiv($ms - $fraction, 1000))
        . sprintf('.%03d+00:00', $fraction);
}

function batch_reply(string $key, string $sent_tag, bool $ok, string $state, int $highest,
    int $now, array $refused): string
{
    $text = ($ok ? "OK\n" : '') . "$state $highest $now\n";
    foreach ($refused as [$serial, $reason]) {
        $text .= "$serial $reason\n";
    }
    return $text . batch_tag($key, "$sent_tag\n$text") . "\n";
}

/** The batch columns of uploads and the table streams, made where missing. */
function prepare_batch_tables(PDO $db): void
{
    try {
        $db->query(BATCH_CURRENT);
        return;
    } catch (PDOException) {
        // made below
    }
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    in_transaction($db, BEGIN[$driver], function () use ($db, $driver) {
        if ($driver === 'pgsql') {
            $db->query('SELECT pg_advisory_xact_lock(' . SCHEMA_LOCK . ')');
        }
        $present = $driver === 'sqlite'
            ? $db->query('PRAGMA table_info(uploads)')->fetchAll(PDO::FETCH_COLUMN, 1)
            : $db->query("SELECT column_name FROM information_schema.columns WHERE "
                . "table_name = 'uploads'")->fetchAll(PDO::FETCH_COLUMN);
        foreach (BATCH_COLUMNS as $name => $type) {
            if (!in_array($name, array_map('strtolower', $present), true)) {
                $db->exec("ALTER TABLE uploads ADD COLUMN $name $type");
            }
        }
        foreach (BATCH_TABLES as $table) {
            $db->exec($table);
        }
        foreach (BATCH_INDEXES as $index) {
            if ($driver === 'mysql') {
                make_index($db, $driver, $index);
            } else {
                $db->exec(str_replace('INDEX', 'INDEX IF NOT EXISTS', $index));
            }
        }
    });
}

/** [state, highest serial, refused [[serial, why]]]: "seen" for a sequence number not above
 * the stream's highest and "conflict" for serials back with other content store nothing. */
function store_batch(PDO $db, array $batch, string $address, int $arrival_ms): array
{
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    try {
        return in_transaction($db, WRITE_LOCKS[$driver][0],
            fn () => add_batch($db, $driver, $batch, $address, $arrival_ms));
    } catch (Conflict $conflict) {
        return ['conflict', $conflict->highest, $conflict->serials];
    }
}

function add_batch(PDO $db, string $driver, array $batch, string $address, int $arrival_ms): array
{
    $received = iso_ms($arrival_ms);
    $offset_ms = $arrival_ms - $batch['now'] * 1000;
    $key = [$batch['station'], $batch['stream']];
    $stream = $db->prepare('SELECT highest_sequence, highest_serial FROM streams WHERE '
        . 'station_id = ? AND stream_id = ?' . WRITE_LOCKS[$driver][1]);
    $stream->execute($key);
    $row = $stream->fetch(PDO::FETCH_NUM);
    $highest = $row ? (int) $row[1] : 0;
    if ($row && $batch['sequence'] <= (int) $row[0]) {
        return ['seen', $highest, []];
    }
    $find = $db->prepare('SELECT id, hour, block_id, data, taken_at FROM uploads WHERE '
        . 'station_id = ? AND stream_id = ? AND serial = ?');
    $arrival = $db->prepare('INSERT INTO arrivals (upload_id, received_at, address) '
        . 'VALUES (?, ?, ?)');
    [$refused, $conflicts, $fresh, $stored] = [[], [], [], [$highest]];
    foreach ($batch['readings'] as $reading) {
        if (!in_int32($reading['hour']) || !in_int32($reading['block'])
            || !in_int32($reading['value'])) {
            $refused[] = [$reading['serial'], 'range'];
            continue;
        }
        $stored[] = $reading['serial'];
        $find->execute([...$key, $reading['serial']]);
        $found = $find->fetch(PDO::FETCH_NUM);
        if ($found === false) {
            $fresh[] = $reading;
        } elseif ([(int) $found[1], (int) $found[2], (int) $found[3], $found[4]]
            !== [$reading['hour'], $reading['block'], $reading['value'],
                iso_ms($reading['taken'] * 1000)]) {
            $conflicts[] = [$reading['serial'], 'conflict'];
        } else { // sent again under a new sequence number: one more arrival
            $db->prepare('UPDATE uploads SET arrivals = arrivals + 1, last_arrival = ? '
                . 'WHERE id = ?')->execute([$received, $found[0]]);
            $arrival->execute([$found[0], $received, $address]);
        }
    }
    if ($conflicts) {
        throw new Conflict($highest, $conflicts);
    }
    $insert = $db->prepare('INSERT INTO uploads (station_id, hour, block_id, data, received_at, '
        . 'last_arrival, arrivals, stream_id, serial, taken_at, taken_corrected, reading_at) '
        . 'VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)');
    foreach ($fresh as $reading) {
        $corrected = $reading['taken'] * 1000 + $offset_ms;
        $dated = reading_time($corrected, $batch['offset'], $reading['hour']);
        $insert->execute([$batch['station'], $reading['hour'], $reading['block'],
            $reading['value'], $received, $received, $batch['stream'], $reading['serial'],
            iso_ms($reading['taken'] * 1000), iso_ms($corrected),
            $dated === null ? null : iso_ms($dated)]);
        $arrival->execute([$db->lastInsertId(), $received, $address]);
    }
    $highest = max($stored);
    $values = [$batch['sequence'], $highest, $received, $offset_ms, $batch['health'], ...$key];
    if ($row) {
        $db->prepare('UPDATE streams SET highest_sequence = ?, highest_serial = ?, '
            . 'last_seen = ?, clock_offset_ms = ?, health = ? WHERE station_id = ? '
            . 'AND stream_id = ?')->execute($values);
    } else {
        $db->prepare('INSERT INTO streams (highest_sequence, highest_serial, last_seen, '
            . 'clock_offset_ms, health, station_id, stream_id, first_seen) '
            . 'VALUES (?, ?, ?, ?, ?, ?, ?, ?)')->execute([...$values, $received]);
    }
    return ['new', $highest, $refused];
}

/** [status, what to log, reply body]; a Refusal for an answer without a body. */
function handle_batch(string $address, string $body): array
{
    check_post($body, BATCH_MAX_BODY);
    $batch = parse_batch($body);
    $settings = settings();
    [$version, $stations] = stations_in_use($settings);
    $station = $batch['station'];
    $secret = $stations[$station] ?? null;
    $why = batch_refusal($secret);
    if ($why === null && $batch['tag'] === BATCH_ASK) {
        if (!take("hashing:$address", HASH_RATE, HASH_BURST)) {
            throw new Refusal('over the salt questions/s from one address', 429);
        }
        preg_match(HASHED, $secret, $hash);
        header('WWW-Authenticate: Batch');
        return [401, 'salt asked', "salt $hash[2] $hash[3]\n"];
    }
    if ($why !== null) {
        throw new Refusal($why, 403);
    }
    $key = batch_key($version, $station, $secret);
    if ($batch['tag'] === BATCH_ASK || !hash_equals(batch_tag($key, $batch['signed']),
        $batch['tag'])) {
        throw new Refusal('batch tag does not hold', 403);
    }
    if (!take("verified:$address:$station", VERIFIED_RATE, VERIFIED_BURST)) {
        throw new Refusal(OVER_VERIFIED, 429);
    }
    $db = open_store($settings);
    prepare_batch_tables($db);
    $arrival_ms = (int) floor(microtime(true) * 1000);
    [$state, $highest, $refused] = store_batch($db, $batch, $address, $arrival_ms);
    $status = $state === 'conflict' ? 409 : 200;
    $why = "batch stream=$batch[stream] sequence=$batch[sequence] lines="
        . count($batch['readings']) . " $state";
    foreach ($refused as [$serial, $reason]) {
        $why .= " $serial:$reason";
    }
    return [$status, $why, batch_reply($key, $batch['tag'], $status === 200, $state, $highest,
        intdiv($arrival_ms, 1000), $refused)];
}

$address = $_SERVER['REMOTE_ADDR'] ?? '-';
$body = file_get_contents('php://input', false, null, 0, BATCH_MAX_BODY + 1);
$body = $body === false ? '' : $body;
respond('batch.php', $address, logged_batch_station($body), fn () => handle_batch($address, $body));

<?php
// The stations' upload form handler, for Apache with PHP: POST /gsm/process.php with the form
// fields station_id, password, hour, block_id and data. Every upload is kept as an arrival; a
// resend within the resend window joins the reading it repeats. Success is answered "OK", a
// refusal with 400, 403, 405, 413 or 429 and no "OK", a fault of the set-up or the database with
// 500. Each refusal and fault is one line in the web server's error log. Its settings and the
// set-up are described in server/README.md.

declare(strict_types=1);

require_once __DIR__ . '/refusal_log.php';

const FIELDS = ['station_id', 'password', 'hour', 'block_id', 'data'];
const NUMBER_FIELDS = ['station_id', 'hour', 'block_id', 'data'];
const INTEGER = '/\A[+-]?[0-9]{1,10}\z/';
const MAX_BODY = 1024;
const HASHED = '/\A(!?)pbkdf2-sha256\$([1-9][0-9]{0,8})\$([0-9a-f]{32})\$([0-9a-f]{64})\z/';
const STAND_IN = 'pbkdf2-sha256$20000$00000000000000000000000000000000$'
    . '0000000000000000000000000000000000000000000000000000000000000000';
const FAILURES = 10; // failed passwords of a pair of address and station id ...
const FAILURE_PERIOD = 600; // ... within these seconds lock the pair for as long
const BUSY_TIMEOUT = 30; // seconds an SQLite writer waits for another one's lock

// Read when the web server names no other file in UPLOAD_SETTINGS; without it the defaults hold.
const SETTINGS_FILE = '/etc/station-upload/upload.ini';
const DEFAULTS = [
    'stations' => '/etc/station-upload/stations.txt',
    'dsn' => 'sqlite:/var/lib/station-upload/uploads.db',
    'db_user' => '',
    'db_password' => '',
    'resend_window' => '72000',
];

// What each database spells its own way: the id column, and how a writer takes the lock that
// makes finding a reading and adding to it one step.
const ID_COLUMNS = [
    'sqlite' => 'id INTEGER PRIMARY KEY',
    'mysql' => 'id BIGINT AUTO_INCREMENT PRIMARY KEY',
    'pgsql' => 'id BIGSERIAL PRIMARY KEY',
];
const WRITE_LOCKS = [
    'sqlite' => ['BEGIN IMMEDIATE', ''],
    'mysql' => ['START TRANSACTION', ' FOR UPDATE'],
    'pgsql' => ['BEGIN; LOCK TABLE uploads IN SHARE ROW EXCLUSIVE MODE', ''],
];
const BEGIN = ['sqlite' => 'BEGIN IMMEDIATE', 'mysql' => 'START TRANSACTION', 'pgsql' => 'BEGIN'];
// The reference server's tables (server/readings_db.py); failures holds the failed passwords.
const TABLES = [
    'CREATE TABLE IF NOT EXISTS uploads (%s, station_id INTEGER NOT NULL, '
    . 'hour INTEGER NOT NULL, block_id INTEGER NOT NULL, data INTEGER NOT NULL, '
    . 'received_at VARCHAR(32) NOT NULL, last_arrival VARCHAR(32) NOT NULL, '
    . 'arrivals INTEGER NOT NULL)',
    'CREATE INDEX uploads_line ON uploads (station_id, hour, block_id, data, last_arrival)',
    'CREATE TABLE IF NOT EXISTS arrivals (%s, upload_id BIGINT NOT NULL, '
    . 'received_at VARCHAR(32) NOT NULL, address VARCHAR(64) NOT NULL)',
    'CREATE TABLE IF NOT EXISTS failures (%s, address VARCHAR(64) NOT NULL, '
    . 'station_id VARCHAR(64) NOT NULL, failed_at DOUBLE PRECISION NOT NULL)',
    'CREATE INDEX failures_pair ON failures (address, station_id, failed_at)',
    'CREATE INDEX failures_time ON failures (failed_at)',
];
// An SQLite table of the first form kept one row per line for ever (a uniqueness key on the
// values); its rows become readings with one arrival each, of an unknown address.
const MIGRATION_RENAME = 'ALTER TABLE uploads RENAME TO uploads_unique';
const MIGRATION = [
    'INSERT INTO uploads (id, station_id, hour, block_id, data, received_at, last_arrival, '
    . 'arrivals) SELECT id, station_id, hour, block_id, data, received_at, received_at, 1 '
    . 'FROM uploads_unique',
    "INSERT INTO arrivals (upload_id, received_at, address) SELECT id, received_at, '' "
    . 'FROM uploads_unique ORDER BY id',
    'DROP TABLE uploads_unique',
];
const CURRENT = 'SELECT uploads.last_arrival, arrivals.address, failures.failed_at, '
    . 'refusals.minute FROM uploads, arrivals, failures, refusals WHERE 1 = 0';

/** A request answered with the status in its code and the reason in its message. */
final class Refusal extends Exception
{
}

/** The five fields, numbers as int, like the reference server's checks; else a 400. */
function parse_form(string $body): array
{
    if (preg_match('/[^\x00-\x7F]/', $body)) {
        throw new Refusal('form not ASCII', 400);
    }
    $form = [];
    foreach (explode('&', $body) as $pair) {
        $parts = explode('=', $pair, 2);
        if (count($parts) !== 2) {
            throw new Refusal('form malformed: a pair without =', 400);
        }
        [$name, $value] = array_map('urldecode', $parts);
        if (!in_array($name, FIELDS, true)) {
            throw new Refusal('unknown field ' . escaped($name), 400);
        }
        if (array_key_exists($name, $form)) {
            throw new Refusal('a field twice', 400);
        }
        $form[$name] = $value;
    }
    $missing = array_diff(FIELDS, array_keys($form));
    if ($missing) {
        throw new Refusal(reset($missing) . ' missing', 400);
    }
    if (!preg_match('//u', $form['password'])) {
        throw new Refusal('password not UTF-8', 400);
    }
    foreach (NUMBER_FIELDS as $name) {
        $number = preg_match(INTEGER, $form[$name]) ? (int) $form[$name] : null;
        if ($number === null || $number < -2147483648 || $number > 2147483647) {
            throw new Refusal("$name not a 32-bit integer", 400);
        }
        $form[$name] = $number;
    }
    return $form;
}

/** Text for the log: bytes outside printable ASCII, and the backslash, as \xHH. */
function escaped(string $text): string
{
    return preg_replace_callback('/[^\x20-\x5b\x5d-\x7e]/',
        fn (array $byte) => sprintf('\x%02x', ord($byte[0])), $text);
}

/** The station_id field as the client sent it, percent-decoded, for the log; "-" without. */
function sent_station_id(string $body): string
{
    foreach (explode('&', $body) as $pair) {
        $parts = explode('=', $pair, 2);
        if ($parts[0] === 'station_id') {
            return escaped(urldecode($parts[1] ?? ''));
        }
    }
    return '-';
}

function settings(): array
{
    $path = $_SERVER['UPLOAD_SETTINGS'] ?? SETTINGS_FILE;
    if (!isset($_SERVER['UPLOAD_SETTINGS']) && !file_exists($path)) {
        return DEFAULTS;
    }
    $values = @parse_ini_file($path, false, INI_SCANNER_RAW);
    if ($values === false) {
        throw new RuntimeException("cannot read the settings file $path");
    }
    $unknown = array_diff_key($values, DEFAULTS);
    if ($unknown) {
        throw new RuntimeException("$path: unknown setting " . array_key_first($unknown));
    }
    $settings = array_merge(DEFAULTS, $values);
    if (!is_numeric($settings['resend_window']) || (float) $settings['resend_window'] < 0) {
        throw new RuntimeException("$path: resend_window is not a number of seconds");
    }
    return $settings;
}

/** Passwords and databases stay out of what the web server hands out. */
function check_private(string $path): void
{
    $root = realpath($_SERVER['DOCUMENT_ROOT'] ?? '');
    $folder = realpath(dirname($path)); // exists before SQLite creates its file
    if ($root === false || $folder === false) {
        return; // no document root, or a folder that the next step finds missing
    }
    if (str_starts_with("$folder/", rtrim($root, '/') . '/')) {
        throw new RuntimeException("$path lies inside the document root");
    }
}

/**
 * Station secrets from lines "station_id = secret"; # and ; start comment lines. A bad line is
 * skipped and a repeated station id ignored, each with a line in the log.
 */
function load_stations(string $path): array
{
    check_private($path);
    $lines = @file($path, FILE_IGNORE_NEW_LINES);
    if ($lines === false) {
        throw new RuntimeException("cannot read the stations file $path");
    }
    $stations = [];
    foreach ($lines as $index => $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#' || $line[0] === ';') {
            continue;
        }
        $parts = array_map('trim', explode('=', $line, 2));
        $number = $index + 1;
        if (count($parts) !== 2 || !preg_match(INTEGER, $parts[0]) || $parts[1] === '') {
            error_log("process.php: $path:$number: expected 'station_id = password'; line skipped");
        } elseif (array_key_exists((int) $parts[0], $stations)) {
            error_log("process.php: $path:$number: station $parts[0] again; "
                . 'the first entry counts');
        } else {
            $stations[(int) $parts[0]] = $parts[1];
        }
    }
    return $stations;
}

/** Whether password opens secret: a salted hash, a disabled one ("!" before it), or plain. */
function secret_matches(string $secret, string $password): bool
{
    if (!preg_match(HASHED, $secret, $hash)) {
        return hash_equals($secret, $password);
    }
    $computed = hash_pbkdf2('sha256', $password, hex2bin($hash[3]), (int) $hash[2]);
    return hash_equals($hash[4], $computed) && $hash[1] === '';
}

/** null when the password is the station's, else why not; every check of a hash costs the same. */
function refusal(array $stations, int $station, string $password): ?string
{
    $secret = $stations[$station] ?? null;
    if ($secret === null) {
        secret_matches(STAND_IN, $password);
        return 'unknown station';
    }
    if (secret_matches($secret, $password)) {
        return null;
    }
    return str_starts_with($secret, '!') && preg_match(HASHED, $secret)
        ? 'station disabled' : 'wrong password';
}

function open_store(array $settings): PDO
{
    $dsn = $settings['dsn'];
    if (str_starts_with($dsn, 'sqlite:')) {
        check_private(substr($dsn, strlen('sqlite:')));
    }
    $db = new PDO($dsn, $settings['db_user'], $settings['db_password'], [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_TIMEOUT => BUSY_TIMEOUT, // SQLite: the busy timeout
    ]);
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    if (!isset(ID_COLUMNS[$driver])) {
        throw new RuntimeException("database driver $driver is not supported");
    }
    if ($driver === 'sqlite') {
        use_wal($db);
        $db->exec('PRAGMA synchronous = FULL'); // an OK means the row is on disk
    }
    try {
        $db->query(CURRENT);
    } catch (PDOException) {
        make_tables($db, $driver);
    }
    return $db;
}

/**
 * Puts an SQLite database into WAL mode, in which readers never stop a writer. Two requests
 * that find a new database both try; the loser is refused at once, without the busy time-out,
 * and tries again.
 */
function use_wal(PDO $db): void
{
    $deadline = microtime(true) + BUSY_TIMEOUT;
    while ($db->query('PRAGMA journal_mode')->fetchColumn() !== 'wal') {
        try {
            $db->exec('PRAGMA journal_mode = WAL');
            return;
        } catch (PDOException $busy) {
            if (microtime(true) >= $deadline) {
                throw $busy;
            }
            usleep(20000);
        }
    }
}

/** The tables made, or an SQLite table of the first form migrated; MySQL and PostgreSQL
 * tables of the first form are migrated by hand (server/README.md). */
function make_tables(PDO $db, string $driver): void
{
    in_transaction($db, BEGIN[$driver], function () use ($db, $driver) {
        $columns = $driver === 'sqlite'
            ? $db->query('PRAGMA table_info(uploads)')->fetchAll(PDO::FETCH_COLUMN, 1) : [];
        $old = $columns && !in_array('last_arrival', $columns, true);
        if ($old) {
            $db->exec(MIGRATION_RENAME);
        }
        foreach (TABLES as $table) {
            if (str_starts_with($table, 'CREATE INDEX')) {
                make_index($db, $driver, $table);
            } else {
                $db->exec(sprintf($table, ID_COLUMNS[$driver]));
            }
        }
        foreach ($old ? MIGRATION : [] as $statement) {
            $db->exec($statement);
        }
        make_refusal_tables($db, $driver);
    });
}

/** An index made unless it is there; MySQL knows no CREATE INDEX IF NOT EXISTS. */
function make_index(PDO $db, string $driver, string $statement): void
{
    if ($driver !== 'mysql') {
        $db->exec(str_replace('CREATE INDEX', 'CREATE INDEX IF NOT EXISTS', $statement));
        return;
    }
    try {
        $db->exec($statement);
    } catch (PDOException) {
        // there already
    }
}

/** Runs work in a transaction begun by begin; rolled back on any exception. */
function in_transaction(PDO $db, string $begin, callable $work): mixed
{
    $db->exec($begin);
    try {
        $result = $work();
        $db->exec('COMMIT');
        return $result;
    } catch (Throwable $fault) {
        try {
            $db->exec('ROLLBACK');
        } catch (PDOException) {
            // none open any more
        }
        throw $fault;
    }
}

/** Records the upload; true when it starts a new reading, false for a resend. */
function store(PDO $db, array $form, string $address, float $window): bool
{
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    $now = microtime(true);
    $received = iso_time($now);
    $line = array_map(fn ($name) => $form[$name], NUMBER_FIELDS);
    $work = function () use ($db, $driver, $line, $received, $address, $now, $window) {
        $find = $db->prepare('SELECT id FROM uploads WHERE station_id = ? AND hour = ? '
            . 'AND block_id = ? AND data = ? AND last_arrival > ? ORDER BY last_arrival DESC '
            . 'LIMIT 1' . WRITE_LOCKS[$driver][1]);
        $find->execute([...$line, iso_time($now - $window)]);
        $id = $find->fetchColumn();
        $new = $id === false;
        if (!$new) {
            $db->prepare('UPDATE uploads SET arrivals = arrivals + 1, last_arrival = '
                . 'CASE WHEN last_arrival < ? THEN ? ELSE last_arrival END WHERE id = ?')
                ->execute([$received, $received, $id]);
        } else {
            $db->prepare('INSERT INTO uploads (station_id, hour, block_id, data, received_at, '
                . 'last_arrival, arrivals) VALUES (?, ?, ?, ?, ?, ?, 1)')
                ->execute([...$line, $received, $received]);
            $id = $db->lastInsertId();
        }
        $db->prepare('INSERT INTO arrivals (upload_id, received_at, address) VALUES (?, ?, ?)')
            ->execute([$id, $received, $address]);
        return $new;
    };
    return in_transaction($db, WRITE_LOCKS[$driver][0], $work);
}

/** UTC in ISO 8601 with milliseconds, as the reference server writes it: text order is time
 * order. */
function iso_time(float $seconds): string
{
    $moment = DateTimeImmutable::createFromFormat('U.u', sprintf('%.6F', $seconds));
    return $moment->setTimezone(new DateTimeZone('UTC'))->format('Y-m-d\TH:i:s.vP');
}

/** The times of the pair's last FAILURES failed passwords, newest first. */
function recent_failures(PDO $db, string $address, string $station): array
{
    $query = $db->prepare('SELECT failed_at FROM failures WHERE address = ? AND station_id = ? '
        . 'ORDER BY failed_at DESC LIMIT ' . FAILURES);
    $query->execute([$address, $station]);
    return array_map('floatval', $query->fetchAll(PDO::FETCH_COLUMN));
}

/** Locked: the pair's last FAILURES failures lie within FAILURE_PERIOD, the last of them less
 * than FAILURE_PERIOD ago. Refusals while locked are not failures, so they do not extend it. */
function locked(array $failures, float $now): bool
{
    return count($failures) === FAILURES && $failures[0] - end($failures) < FAILURE_PERIOD
        && $now - $failures[0] < FAILURE_PERIOD;
}

/** Counts a failed password; true when it locks the pair. Failures older than two periods go. */
function count_failure(PDO $db, string $address, string $station): bool
{
    $now = microtime(true);
    $db->prepare('DELETE FROM failures WHERE failed_at < ?')->execute([$now - 2 * FAILURE_PERIOD]);
    $db->prepare('INSERT INTO failures (address, station_id, failed_at) VALUES (?, ?, ?)')
        ->execute([$address, $station, $now]);
    return locked(recent_failures($db, $address, $station), $now);
}

const LOCKED = 'locked for ' . FAILURE_PERIOD . ' s after ' . FAILURES . ' failed passwords';

function handle(string $address, string $body): array
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        throw new Refusal('another method', 405);
    }
    if (strlen($body) > MAX_BODY) {
        throw new Refusal('body over the limit', 413);
    }
    $form = parse_form($body);
    $settings = settings();
    $stations = load_stations($settings['stations']);
    $db = open_store($settings);
    $station = sent_station_id($body);
    if (locked(recent_failures($db, $address, $station), microtime(true))) {
        throw new Refusal(LOCKED, 429);
    }
    $why = refusal($stations, $form['station_id'], $form['password']);
    if ($why !== null) {
        $locks = count_failure($db, $address, $station);
        throw new Refusal($why . ($locks ? '; ' . LOCKED : ''), 403);
    }
    $new = store($db, $form, $address, (float) $settings['resend_window']);
    return [200, "hour=$form[hour] block_id=$form[block_id] data=$form[data] "
        . ($new ? 'stored' : 'already stored')];
}

$address = $_SERVER['REMOTE_ADDR'] ?? '-';
$body = file_get_contents('php://input', false, null, 0, MAX_BODY + 1);
$body = $body === false ? '' : $body;
try {
    [$status, $why] = handle($address, $body);
} catch (Refusal $refusal) {
    [$status, $why] = [$refusal->getCode(), $refusal->getMessage()];
} catch (Throwable $fault) {
    [$status, $why] = [500, $fault->getMessage()];
}
if ($status !== 200) {
    $port = $_SERVER['REMOTE_PORT'] ?? '';
    error_log(sprintf('process.php: %s %s:%s station=%s %d %s', iso_time(microtime(true)),
        $address, $port, sent_station_id($body), $status, escaped($why)));
    if ($status !== 500) {
        record_refusal($address, sent_station_id($body), $status, escaped($why));
    }
}
http_response_code($status);
header_remove('X-Powered-By');
header('Content-Type: text/plain');
echo $status === 200 ? 'OK' : '';

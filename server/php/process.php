<?php
// The stations' upload form handler, for Apache with PHP: POST /gsm/process.php with the form
// fields station_id, password, hour, block_id and data. Every upload is kept as an arrival; a
// resend within the resend window joins the reading it repeats. Success is answered "OK", a
// refusal with 400, 403, 405, 413 or 429 and no "OK", a fault of the set-up or the database with
// 500, no stations file read yet with 503, as server/CONTRACT.md states for both servers. Each
// refusal and fault is one line in the web server's error log. Its settings and the set-up are
// described in server/README.md. What it remembers between requests (the last good stations,
// passwords that matched, the rates per address) lives in APCu's shared memory, which the web
// server's workers share.

declare(strict_types=1);

require_once __DIR__ . '/contract.php';
require_once __DIR__ . '/refusal_log.php';

const SCHEMA_LOCK = 7162; // PostgreSQL's advisory lock held while the tables are made
const CHECK_LOCK = 7163; // PostgreSQL's advisory lock held while a check is counted

// Read when the web server names no other file in UPLOAD_SETTINGS; without it the defaults hold.
const SETTINGS_FILE = '/etc/station-upload/upload.ini';
const DEFAULTS = [
    'stations' => '/etc/station-upload/stations.txt',
    'dsn' => 'sqlite:/var/lib/station-upload/uploads.db',
    'db_user' => '',
    'db_password' => '',
    'resend_window' => RESEND_WINDOW,
    'operators' => '', // the status page's operators file (status.php); none: the page is off
    'names' => '', // the names file of stations.py --names, for the status page
];

// How a writer takes, in each database, the lock that makes finding a reading and adding to it
// one step.
const WRITE_LOCKS = [
    'sqlite' => ['BEGIN IMMEDIATE', ''],
    'mysql' => ['START TRANSACTION', ' FOR UPDATE'],
    'pgsql' => ['BEGIN; LOCK TABLE uploads IN SHARE ROW EXCLUSIVE MODE', ''],
];
const BEGIN = ['sqlite' => 'BEGIN IMMEDIATE', 'mysql' => 'START TRANSACTION', 'pgsql' => 'BEGIN'];
// How a password check takes the lock under which it looks at the failures and counts itself.
const CHECK_LOCKS = [
    'sqlite' => ['BEGIN IMMEDIATE', ''],
    'mysql' => ['START TRANSACTION', ' FOR UPDATE'],
    'pgsql' => ['BEGIN; SELECT pg_advisory_xact_lock(' . CHECK_LOCK . ')', ''],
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
    . 'refusals.times FROM uploads, arrivals, failures, refusals WHERE 1 = 0';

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
            throw new Refusal("unknown field $name", 400);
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
    $form['station_id'] = station_number($form['station_id']);
    if ($form['station_id'] === null) {
        throw new Refusal('station_id not a number from 1 to ' . LARGEST_STATION, 400);
    }
    foreach (array_slice(NUMBER_FIELDS, 1) as $name) {
        $number = preg_match(INTEGER, $form[$name]) ? (int) $form[$name] : null;
        if ($number === null || $number < -2147483648 || $number > 2147483647) {
            throw new Refusal("$name not a 32-bit integer", 400);
        }
        $form[$name] = $number;
    }
    return $form;
}

/** The station id that text spells (decimal digits, leading zeros allowed), or null. */
function station_number(string $text): ?int
{
    $digits = ltrim($text, '0');
    if (!preg_match('/\A[0-9]+\z/', $text) || $digits === '' || strlen($digits) > 10
        || (int) $digits > LARGEST_STATION) {
        return null;
    }
    return (int) $digits;
}

/** Text for the log: bytes outside printable ASCII, and the backslash, as \xHH. */
function escaped(string $text): string
{
    return preg_replace_callback('/[^\x20-\x5b\x5d-\x7e]/',
        fn (array $byte) => sprintf('\x%02x', ord($byte[0])), $text);
}

/** The station_id field for the log: its canonical form, else as the client sent it,
 * percent-decoded and escaped; "-" without. */
function logged_station_id(string $body): string
{
    foreach (explode('&', $body) as $pair) {
        $parts = explode('=', $pair, 2);
        if ($parts[0] === 'station_id') {
            $sent = urldecode($parts[1] ?? '');
            return (string) (station_number($sent) ?? escaped($sent));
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
        throw new RuntimeException("cannot read the settings file $path (" . failure_reason()
            . ')');
    }
    $unknown = array_diff_key($values, DEFAULTS);
    if ($unknown) {
        throw new RuntimeException("$path: unknown setting " . array_key_first($unknown));
    }
    $settings = array_merge(DEFAULTS, $values);
    $window = $settings['resend_window'];
    if (!is_numeric($window) || !is_finite((float) $window) || (float) $window < 1
        || (float) $window > LONGEST_RESEND_WINDOW) {
        throw new RuntimeException("$path: resend_window is not a number of seconds from 1 to "
            . LONGEST_RESEND_WINDOW);
    }
    return $settings;
}

/** Why the last file function failed, such as "Permission denied": the end of PHP's warning. */
function failure_reason(): string
{
    $warning = error_get_last()['message'] ?? 'unknown reason';
    $colon = strrpos($warning, ': ');
    return $colon === false ? $warning : substr($warning, $colon + 2);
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

/** No good set of stations read yet: 503. */
final class NoStations extends Exception
{
}

/**
 * The stations in use: [version, station id => secret]. The file is read again when it changed;
 * one that is gone, cannot be read, changed while read or holds no station keeps the last good
 * set (logged once); without one, NoStations.
 */
function current_stations(string $path): array
{
    check_private($path);
    $kept = remembered("stations:$path");
    clearstatcache(true, $path);
    $before = @stat($path);
    $version = $before === false ? null : "$before[mtime]:$before[size]:$before[ino]";
    if ($kept !== null && $kept[0] === $version) {
        return $kept;
    }
    $text = @file_get_contents($path);
    $reason = $text === false ? failure_reason() : '';
    clearstatcache(true, $path);
    $after = @stat($path);
    if ($text === false || $after === false
        || "$after[mtime]:$after[size]:$after[ino]" !== $version) {
        $trouble = $text === false ? "cannot read the stations file ($reason)"
            : 'changed while read';
    } else {
        $stations = parse_stations($path, $text);
        if ($stations) {
            remember("stations:$path", [$version, $stations]);
            return [$version, $stations];
        }
        $trouble = 'no station';
    }
    if (first_to_tell("trouble:$path:" . ($kept[0] ?? '') . ":$trouble")) {
        error_log("process.php: $path: $trouble; " . ($kept === null
            ? 'no stations read yet: uploads get 503' : 'the stations read before still count'));
    }
    if ($kept === null) {
        throw new NoStations(NO_STATIONS);
    }
    return $kept;
}

/**
 * Station secrets from lines "station_id = secret"; # and ; start comment lines; a byte order
 * mark is read as nothing. A bad line is skipped and a repeated station id ignored, each with a
 * line in the log.
 */
function parse_stations(string $path, string $text): array
{
    $lines = preg_split('/\r\n|\n|\r/', preg_replace('/\A\xEF\xBB\xBF/', '', $text));
    $stations = [];
    foreach ($lines as $index => $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#' || $line[0] === ';') {
            continue;
        }
        $parts = array_map('trim', explode('=', $line, 2));
        $number = $index + 1;
        $station = count($parts) === 2 ? station_number($parts[0]) : null;
        if (count($parts) !== 2 || !preg_match('/\A[0-9]+\z/', $parts[0]) || $parts[1] === '') {
            error_log("process.php: $path:$number: expected 'station_id = password'; line skipped");
        } elseif ($station === null) {
            error_log("process.php: $path:$number: station id not a number from 1 to "
                . LARGEST_STATION . '; line skipped');
        } elseif (array_key_exists($station, $stations)) {
            error_log("process.php: $path:$number: station $station again; the first entry counts");
        } else {
            $stations[$station] = $parts[1];
        }
    }
    return $stations;
}

/** What the workers share (APCu); null when it is not there, or without APCu. */
function remembered(string $key): mixed
{
    if (!shared_memory()) {
        return null;
    }
    $value = apcu_fetch($key, $found);
    return $found ? $value : null;
}

function remember(string $key, mixed $value, int $ttl = 0): void
{
    if (shared_memory()) {
        apcu_store($key, $value, $ttl);
    }
}

/** True for the first worker that tells of key (each trouble of a set is logged once). */
function first_to_tell(string $key): bool
{
    return !shared_memory() || apcu_add($key, true, 86400);
}

function shared_memory(): bool
{
    return function_exists('apcu_enabled') && apcu_enabled();
}

/**
 * At most rate events a second per key, burst of them at once (each key's theoretical arrival
 * time in microseconds, GCRA), shared by the workers; without APCu no limit.
 */
function take(string $key, float $rate, int $burst): bool
{
    if (!shared_memory()) {
        return true;
    }
    $interval = (int) round(1e6 / $rate);
    for ($try = 0; $try < 100; $try++) {
        $now = (int) (microtime(true) * 1e6);
        $due = apcu_fetch($key, $found);
        if (!$found) {
            if (apcu_add($key, $now + $interval, 3600)) {
                return true;
            }
            continue;
        }
        $start = max($due, $now);
        if ($start - $now > ($burst - 1) * $interval) {
            return false;
        }
        if (apcu_cas($key, $due, $start + $interval)) {
            return true;
        }
    }
    return false;
}

/** A keyed digest of a station's password, the key only in the workers' shared memory. */
function password_digest(int $station, string $password): ?string
{
    if (!shared_memory()) {
        return null;
    }
    apcu_add('key', random_bytes(32));
    $key = apcu_fetch('key');
    return is_string($key) ? hash_hmac('sha256', "$station:$password", $key) : null;
}

/** Where a password that matched is remembered: forgotten when the station's entry changes. */
function known_key(string $secret, int $station): string
{
    return "known:$station:" . hash('sha256', $secret);
}

/** Whether password opens secret: a salted hash, a disabled one ("!" before it), or plain,
 * which costs a hash of the stand-in all the same, so that no kind of secret answers sooner. */
function secret_matches(string $secret, string $password): bool
{
    if (!preg_match(HASHED, $secret, $hash)) {
        secret_matches(STAND_IN, $password);
        return hash_equals($secret, $password);
    }
    $computed = hash_pbkdf2('sha256', $password, hex2bin($hash[3]), (int) $hash[2]);
    return hash_equals($hash[4], $computed) && $hash[1] === '';
}

/** null when the password is the station's, else why not; every check of a hash costs the same. */
function refusal(?string $secret, string $password): ?string
{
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

/** A password the tool did not make: in the clear, or hashed from one. */
function weak(string $secret): bool
{
    return !preg_match(HASHED, $secret, $hash) || isset($hash[5]);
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
        // SQLite: one connection per worker, kept between requests: opening one costs more
        // than an upload, and the last to close checkpoints the journal.
        PDO::ATTR_PERSISTENT => str_starts_with($dsn, 'sqlite:'),
    ]);
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    if (!isset(ID_COLUMNS[$driver])) {
        throw new RuntimeException("database driver $driver is not supported");
    }
    if ($driver === 'sqlite') {
        try {
            $db->exec('ROLLBACK'); // what a request that died left open on the kept connection
        } catch (PDOException) {
            // none open, as it should be
        }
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

/** The tables made, or an SQLite table of the first form of at most INLINE_MIGRATION rows
 * migrated; a larger one is migrated by the station tool's step, with 503 until then. MySQL and
 * PostgreSQL tables of the first form are migrated by hand (server/README.md). */
function make_tables(PDO $db, string $driver): void
{
    in_transaction($db, BEGIN[$driver], function () use ($db, $driver) {
        if ($driver === 'pgsql') { // the first requests at once make the tables one by one
            $db->query('SELECT pg_advisory_xact_lock(' . SCHEMA_LOCK . ')');
        }
        $columns = $driver === 'sqlite'
            ? $db->query('PRAGMA table_info(uploads)')->fetchAll(PDO::FETCH_COLUMN, 1) : [];
        $old = $columns && !in_array('last_arrival', $columns, true);
        if ($old && $db->query('SELECT COUNT(*) FROM (SELECT 1 FROM uploads LIMIT '
            . (INLINE_MIGRATION + 1) . ')')->fetchColumn() > INLINE_MIGRATION) {
            header('Retry-After: ' . RETRY_AFTER);
            throw new Refusal(MIGRATION_PENDING, 503);
        }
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
function store(PDO $db, array $form, string $address, array $settings): bool
{
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    $now = microtime(true);
    $received = iso_time($now);
    $line = array_map(fn ($name) => $form[$name], NUMBER_FIELDS);
    $window = (float) $settings['resend_window'];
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

/** The times of the last FAILURES failures of key (a station id from every address, or with
 * $address an operator's name from that address), newest first. */
function recent_failures(PDO $db, string $key, ?string $address = null, string $lock = ''): array
{
    $query = $db->prepare('SELECT failed_at FROM failures WHERE station_id = ? '
        . ($address === null ? '' : 'AND address = ? ')
        . 'ORDER BY failed_at DESC LIMIT ' . FAILURES . $lock);
    $query->execute($address === null ? [$key] : [$key, $address]);
    return array_map('floatval', $query->fetchAll(PDO::FETCH_COLUMN));
}

/** Locked: the station's last FAILURES failures lie within FAILURE_PERIOD, the last of them
 * less than FAILURE_PERIOD ago. Refusals while locked are not failures, so they do not extend
 * it. */
function locked(array $failures, float $now): bool
{
    return count($failures) === FAILURES && $failures[0] - end($failures) < FAILURE_PERIOD
        && $now - $failures[0] < FAILURE_PERIOD;
}

/**
 * Starts a password check of key that counts as a failure from now until passed(): its row in
 * failures, or null while key is locked ($per_address: key's failures from this address only).
 * The look at the lock and the count are one transaction under a lock of their own, so that
 * checks sent at once cannot pass the limit either. Failures older than two periods go.
 */
function begin_check(PDO $db, string $address, string $key, bool $per_address): ?int
{
    [$begin, $lock] = CHECK_LOCKS[$db->getAttribute(PDO::ATTR_DRIVER_NAME)];
    return in_transaction($db, $begin, function () use ($db, $address, $key, $per_address, $lock) {
        $now = microtime(true);
        $db->prepare('DELETE FROM failures WHERE failed_at < ?')
            ->execute([$now - 2 * FAILURE_PERIOD]);
        if (locked(recent_failures($db, $key, $per_address ? $address : null, $lock), $now)) {
            return null;
        }
        $db->prepare('INSERT INTO failures (address, station_id, failed_at) VALUES (?, ?, ?)')
            ->execute([$address, $key, $now]);
        return (int) $db->lastInsertId();
    });
}

/** The check passed: it is no failure. */
function passed(PDO $db, ?int $check): void
{
    if ($check !== null) {
        $db->prepare('DELETE FROM failures WHERE id = ?')->execute([$check]);
    }
}

/**
 * Throws the refusal. A password that matched before is known without a hash, and its station
 * is served up to VERIFIED_RATE requests/s from its address. Any other costs a hash, at most
 * HASH_RATE of them per address; beyond that 429 unchecked. A weak station is locked, also for
 * its right password, after FAILURES failures; a station with a generated password never is.
 */
function check_password(
    PDO $db, string $address, array $form, array $stations
): void
{
    [$station, $password] = [$form['station_id'], $form['password']];
    $secret = $stations[$station] ?? null;
    $weak = $secret !== null && weak($secret);
    if ($weak && locked(recent_failures($db, (string) $station), microtime(true))) {
        throw new Refusal(LOCKED, 429);
    }
    $digest = password_digest($station, $password);
    if ($digest !== null && $secret !== null) {
        $known = remembered(known_key($secret, $station));
        if (is_string($known) && hash_equals($known, $digest)) {
            if (!take("verified:$address:$station", VERIFIED_RATE, VERIFIED_BURST)) {
                throw new Refusal(OVER_VERIFIED, 429);
            }
            return;
        }
    }
    if (!take("hashing:$address", HASH_RATE, HASH_BURST)) {
        throw new Refusal(OVER_HASHING, 429);
    }
    // Every station's check is counted alike, so that a weak one takes no other time.
    $check = begin_check($db, $address, (string) $station, false);
    if ($weak && $check === null) {
        throw new Refusal(LOCKED, 429);
    }
    $why = refusal($secret, $password);
    if ($why === null || !$weak) { // a strong station's failures never lock it
        passed($db, $check);
    }
    if ($why === null) {
        if ($digest !== null) {
            remember(known_key($secret, $station), $digest, 86400);
        }
        take("verified:$address:$station", VERIFIED_RATE, VERIFIED_BURST);
        return;
    }
    $locks = $weak && locked(recent_failures($db, (string) $station), microtime(true));
    throw new Refusal($why . ($locks ? '; ' . LOCKED : ''), 403);
}

/**
 * The request line and headers in bytes as a station sends them (NAME:VALUE, each line ended by
 * CR LF), with the empty line that ends them; Apache has refused a single line over its own
 * limit (8190 bytes) before.
 */
function head_size(): int
{
    $line = ($_SERVER['REQUEST_METHOD'] ?? '') . ' ' . ($_SERVER['REQUEST_URI'] ?? '') . ' '
        . ($_SERVER['SERVER_PROTOCOL'] ?? '');
    $size = strlen("$line\r\n\r\n");
    foreach (getallheaders() as $name => $value) {
        $size += strlen("$name:$value\r\n");
    }
    return $size;
}

/** A Refusal unless the request is a POST of at most $limit bytes. */
function check_post(string $body, int $limit): void
{
    if (head_size() > MAX_HEADER) {
        throw new Refusal('request line or headers over the limit', 413);
    }
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        throw new Refusal('another method', 405);
    }
    if (strlen($body) > $limit) {
        throw new Refusal('body over the limit', 413);
    }
}

/** The stations in use (current_stations), a Refusal 503 before any were read. */
function stations_in_use(array $settings): array
{
    try {
        return current_stations($settings['stations']);
    } catch (NoStations $none) {
        header('Retry-After: ' . RETRY_AFTER);
        throw new Refusal($none->getMessage(), 503);
    }
}

function handle(string $address, string $body): array
{
    check_post($body, MAX_BODY);
    $form = parse_form($body);
    $settings = settings();
    [, $stations] = stations_in_use($settings);
    $db = open_store($settings);
    check_password($db, $address, $form, $stations);
    $new = store($db, $form, $address, $settings);
    return [200, "hour=$form[hour] block_id=$form[block_id] data=$form[data] "
        . ($new ? 'stored' : 'already stored')];
}

/** Runs $handle, which returns [status, what to log, reply body] or throws a Refusal; each answer
 * but 200 is one line in the error log, named by $script, and a refusal is kept in the refusal
 * log. Then sends the reply. */
function respond(string $script, string $address, string $station, callable $handle): void
{
    $reply = '';
    try {
        [$status, $why, $reply] = $handle();
    } catch (Refusal $refusal) {
        [$status, $why] = [$refusal->getCode(), $refusal->getMessage()];
    } catch (Throwable $fault) {
        [$status, $why] = [500, $fault->getMessage()];
    }
    if ($status !== 200) {
        $port = $_SERVER['REMOTE_PORT'] ?? '';
        error_log(sprintf('%s: %s %s:%s station=%s %d %s', $script, iso_time(microtime(true)),
            $address, $port, $station, $status, escaped($why)));
        if ($status !== 500) {
            record_refusal($address, $station, $status, escaped($why));
        }
    }
    http_response_code($status);
    header_remove('X-Powered-By');
    header('Content-Type: text/plain');
    echo $reply;
}

if (get_included_files()[0] !== __FILE__) {
    return; // status.php and batch.php take the functions only
}
$address = $_SERVER['REMOTE_ADDR'] ?? '-';
$body = file_get_contents('php://input', false, null, 0, MAX_BODY + 1);
$body = $body === false ? '' : $body;
respond('process.php', $address, logged_station_id($body),
    fn () => [...handle($address, $body), 'OK']);

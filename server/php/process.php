<?php
// The stations' upload form handler, for Apache with PHP: POST /gsm/process.php with the form
// fields station_id, password, hour, block_id and data. Every line is stored once; a resend after
// a lost reply is acknowledged without a second row. Success is answered "OK", a refusal with
// 400, 403, 405 or 413 and no "OK", a fault of the set-up with 500. Its settings and the set-up
// are described in server/README.md.

declare(strict_types=1);

const FIELDS = ['station_id', 'password', 'hour', 'block_id', 'data'];
const NUMBER_FIELDS = ['station_id', 'hour', 'block_id', 'data'];
const INTEGER = '/\A[+-]?[0-9]{1,10}\z/';
const MAX_BODY = 1024;

// Read when the web server names no other file in UPLOAD_SETTINGS; without it the defaults hold.
const SETTINGS_FILE = '/etc/station-upload/upload.ini';
const DEFAULTS = [
    'stations' => '/etc/station-upload/stations.txt',
    'dsn' => 'sqlite:/var/lib/station-upload/uploads.db',
    'db_user' => '',
    'db_password' => '',
];

// The id column is the one part of the table that each database spells its own way.
const ID_COLUMNS = [
    'sqlite' => 'id INTEGER PRIMARY KEY',
    'mysql' => 'id BIGINT AUTO_INCREMENT PRIMARY KEY',
    'pgsql' => 'id BIGSERIAL PRIMARY KEY',
];
const TABLE = 'CREATE TABLE IF NOT EXISTS uploads (%s, station_id INTEGER NOT NULL, '
    . 'hour INTEGER NOT NULL, block_id INTEGER NOT NULL, data INTEGER NOT NULL, '
    . 'received_at VARCHAR(32) NOT NULL, UNIQUE (station_id, hour, block_id, data))';

/** A request answered with the status in its code. */
final class Refusal extends Exception
{
}

/** The five fields, numbers as int, like the reference server's checks; else a 400. */
function parse_form(string $body): array
{
    if (preg_match('/[^\x00-\x7F]/', $body)) {
        throw new Refusal('not an ASCII form', 400);
    }
    $form = [];
    foreach (explode('&', $body) as $pair) {
        $parts = explode('=', $pair, 2);
        if (count($parts) !== 2) {
            throw new Refusal('a pair without =', 400);
        }
        [$name, $value] = array_map('urldecode', $parts);
        if (!in_array($name, FIELDS, true) || array_key_exists($name, $form)) {
            throw new Refusal('an unknown or repeated field', 400);
        }
        $form[$name] = $value;
    }
    if (count($form) !== count(FIELDS) || !preg_match('//u', $form['password'])) {
        throw new Refusal('a field missing, or a password that is not UTF-8', 400);
    }
    foreach (NUMBER_FIELDS as $name) {
        $number = preg_match(INTEGER, $form[$name]) ? (int) $form[$name] : null;
        if ($number === null || $number < -2147483648 || $number > 2147483647) {
            throw new Refusal("$name is not a 32-bit integer", 400);
        }
        $form[$name] = $number;
    }
    return $form;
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
    return array_merge(DEFAULTS, $values);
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

/** Station passwords from lines "station_id = password"; # and ; start comment lines. */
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
        if (count($parts) !== 2 || !preg_match(INTEGER, $parts[0]) || $parts[1] === '') {
            $number = $index + 1;
            throw new RuntimeException("$path:$number: expected 'station_id = password'");
        }
        $stations[(int) $parts[0]] = $parts[1];
    }
    return $stations;
}

/** Constant-time comparison; an unknown station is compared against a stand-in. */
function password_matches(array $stations, int $station, string $password): bool
{
    $expected = $stations[$station] ?? null;
    return hash_equals($expected ?? "\0", $password) && $expected !== null;
}

function open_store(array $settings): PDO
{
    $dsn = $settings['dsn'];
    if (str_starts_with($dsn, 'sqlite:')) {
        check_private(substr($dsn, strlen('sqlite:')));
    }
    $db = new PDO($dsn, $settings['db_user'], $settings['db_password'], [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_TIMEOUT => 10, // SQLite: how long to wait for another request's write
    ]);
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    if (!isset(ID_COLUMNS[$driver])) {
        throw new RuntimeException("database driver $driver is not supported");
    }
    $db->exec(sprintf(TABLE, ID_COLUMNS[$driver]));
    return $db;
}

/** Stores a line; false when the same line was stored before (a resend). */
function store(PDO $db, array $form): bool
{
    $insert = $db->prepare('INSERT INTO uploads (station_id, hour, block_id, data, received_at)'
        . ' VALUES (?, ?, ?, ?, ?)');
    foreach (NUMBER_FIELDS as $index => $name) {
        $insert->bindValue($index + 1, $form[$name], PDO::PARAM_INT);
    }
    $now = new DateTimeImmutable('now', new DateTimeZone('UTC'));
    $insert->bindValue(5, $now->format('Y-m-d\TH:i:s.vP'));
    try {
        $insert->execute();
        return true;
    } catch (PDOException $failure) {
        if (str_starts_with((string) ($failure->errorInfo[0] ?? ''), '23')) {
            return false; // the uniqueness key: already stored
        }
        throw $failure;
    }
}

function handle(): int
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        return 405;
    }
    $body = file_get_contents('php://input', false, null, 0, MAX_BODY + 1);
    if ($body === false || strlen($body) > MAX_BODY) {
        return 413;
    }
    $form = parse_form($body);
    $settings = settings();
    $stations = load_stations($settings['stations']);
    if (!password_matches($stations, $form['station_id'], $form['password'])) {
        return 403;
    }
    store(open_store($settings), $form);
    return 200;
}

try {
    $status = handle();
} catch (Refusal $refusal) {
    $status = $refusal->getCode();
} catch (Throwable $fault) {
    error_log('process.php: ' . $fault->getMessage());
    $status = 500;
}
http_response_code($status);
header_remove('X-Powered-By');
header('Content-Type: text/plain');
echo $status === 200 ? 'OK' : '';

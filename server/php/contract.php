<?php
// What process.php shares with the reference server (server/upload_server.py and the modules
// beside it), as server/CONTRACT.md states it: the form, the limits, the limits on passwords,
// the refusals' texts and the tables. Constants only, so that a test can read them with
// "php -r" and hold them against the Python modules' own.

declare(strict_types=1);

const FIELDS = ['station_id', 'password', 'hour', 'block_id', 'data'];
const NUMBER_FIELDS = ['station_id', 'hour', 'block_id', 'data'];
const INTEGER = '/\A[+-]?[0-9]{1,10}\z/';
const LARGEST_STATION = 2147483647;
const MAX_HEADER = 4096; // bytes of the request line and headers
const MAX_BODY = 1024;
const HASHED = '/\A(!?)pbkdf2-sha256\$([1-9][0-9]{0,8})\$([0-9a-f]{32})\$([0-9a-f]{64})'
    . '(\$weak)?\z/';
const STAND_IN = 'pbkdf2-sha256$20000$00000000000000000000000000000000$'
    . '0000000000000000000000000000000000000000000000000000000000000000';
// Limits per address and station; why these numbers: README.md.
const VERIFIED_RATE = 20.0; // requests/s of a station whose password matched, per address ...
const VERIFIED_BURST = 1000; // ... this many at once
const HASH_RATE = 10.0; // password hashes/s that one address can cause ...
const HASH_BURST = 50; // ... this many at once
const FAILURES = 10; // failed passwords of a weak station ...
const FAILURE_PERIOD = 600; // ... within these seconds lock it for as long
const RETRY_AFTER = 60; // seconds, in a 503's Retry-After
const RESEND_WINDOW = 72000; // seconds, unless the settings say otherwise
const LONGEST_RESEND_WINDOW = 30 * 86400;
const BUSY_TIMEOUT = 30; // seconds an SQLite writer waits for another one's lock

const LOCKED = 'locked for ' . FAILURE_PERIOD . ' s after ' . FAILURES . ' failed passwords';
const OVER_VERIFIED = 'over ' . VERIFIED_RATE
    . ' requests/s of a verified station from one address';
const OVER_HASHING = 'over ' . HASH_RATE . ' password checks/s from one address; not checked';
const NO_STATIONS = 'no stations file read yet';

// The tables, each database with its own id column. Table failures is process.php's own: its
// workers share no memory, so the failed passwords are kept in the database.
const ID_COLUMNS = [
    'sqlite' => 'id INTEGER PRIMARY KEY',
    'mysql' => 'id BIGINT AUTO_INCREMENT PRIMARY KEY',
    'pgsql' => 'id BIGSERIAL PRIMARY KEY',
];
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
const INLINE_MIGRATION = 50000; // rows of the first form migrated within a request
const MIGRATION_PENDING = 'the database is of the first form: run stations.py migrate --db FILE';

<?php
// The refusal log in the readings database, as the reference server keeps it
// (server/refusal_log.py): at most one row per address, station id as sent and reason in a
// minute, at most REFUSALS_CAP rows; and the indexes that the status reads.

declare(strict_types=1);

const REFUSALS_CAP = 100000;
const MAX_STATION_ID = 64; // characters kept of what a request sent ...
const MAX_REASON = 200; // ... and of the reason
const REFUSAL_TABLES = [
    'CREATE TABLE IF NOT EXISTS refusals (%s, minute VARCHAR(16) NOT NULL, '
    . 'at VARCHAR(32) NOT NULL, address VARCHAR(64) NOT NULL, station_id VARCHAR(64) NOT NULL, '
    . 'station INTEGER, status INTEGER NOT NULL, reason VARCHAR(200) NOT NULL, '
    . 'UNIQUE (minute, address, station_id, reason))',
    'CREATE INDEX refusals_station ON refusals (station, at)',
    'CREATE INDEX uploads_station_received ON uploads (station_id, received_at, block_id, data)',
    'CREATE INDEX uploads_station_last ON uploads (station_id, last_arrival)',
    'CREATE INDEX arrivals_upload ON arrivals (upload_id)',
];
const INSERT_REFUSAL = 'INSERT INTO refusals (minute, at, address, station_id, station, status, '
    . 'reason) VALUES (?, ?, ?, ?, ?, ?, ?)';

/** Logs a refusal; a fault of the database leaves it to the error log's line. */
function record_refusal(string $address, string $station, int $status, string $reason): void
{
    try {
        $db = open_store(settings());
        $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
        if ($driver === 'sqlite') {
            $db->exec('PRAGMA synchronous = NORMAL'); // a refusal need not wait for the disk
        }
        $at = iso_time(microtime(true));
        $sent = substr($station, 0, MAX_STATION_ID);
        $row = [substr($at, 0, 16), $at, substr($address, 0, 64), $sent, station_number($sent),
            $status, substr($reason, 0, MAX_REASON)];
        try {
            $added = insert_refusal($db, $driver, $row);
        } catch (PDOException) {
            make_refusal_tables($db, $driver);
            $added = insert_refusal($db, $driver, $row);
        }
        if ($added) {
            $db->prepare('DELETE FROM refusals WHERE id <= ?')
                ->execute([(int) $db->lastInsertId() - REFUSALS_CAP]);
        }
    } catch (Throwable) {
        // the refusal stays in the error log
    }
}

function insert_refusal(PDO $db, string $driver, array $row): bool
{
    $ignore = $driver === 'mysql' ? str_replace('INSERT', 'INSERT IGNORE', INSERT_REFUSAL)
        : INSERT_REFUSAL . ' ON CONFLICT DO NOTHING';
    $insert = $db->prepare($ignore);
    $insert->execute($row);
    return $insert->rowCount() > 0;
}

function make_refusal_tables(PDO $db, string $driver): void
{
    foreach (REFUSAL_TABLES as $table) {
        if (str_starts_with($table, 'CREATE INDEX')) {
            make_index($db, $driver, $table);
        } else {
            $db->exec(sprintf($table, ID_COLUMNS[$driver]));
        }
    }
}

<?php
// The refusal log in the readings database, as the reference server keeps it
// (server/refusal_log.py): at most one row per address, station id as sent and reason in a
// minute, at most REFUSALS_PER_MINUTE rows of an address in a minute (its further refusals
// counted in one row), at most REFUSALS_ADDRESS_CAP rows of an address and REFUSALS_CAP in
// all; only a refusal of a whole form names its station; and the indexes that the status reads.

declare(strict_types=1);

const REFUSALS_CAP = 100000;
const REFUSALS_ADDRESS_CAP = 1000;
const REFUSALS_PER_MINUTE = 10;
const WHOLE_FORM = [403, 429, 503]; // refusals of a whole form, which name their station
const FURTHER = 'further refusals of this address in this minute, counted only';
const MAX_STATION_ID = 64; // characters kept of what a request sent ...
const MAX_REASON = 200; // ... and of the reason
const REFUSAL_TABLES = [
    'CREATE TABLE IF NOT EXISTS refusals (%s, minute VARCHAR(16) NOT NULL, '
    . 'at VARCHAR(32) NOT NULL, address VARCHAR(64) NOT NULL, station_id VARCHAR(64) NOT NULL, '
    . 'station INTEGER, status INTEGER NOT NULL, reason VARCHAR(200) NOT NULL, '
    . 'times INTEGER NOT NULL DEFAULT 1, UNIQUE (minute, address, station_id, reason))',
    'CREATE INDEX refusals_station ON refusals (station, at)',
    'CREATE INDEX refusals_address ON refusals (address, id)',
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
        $address = substr($address, 0, 64);
        $sent = substr($station, 0, MAX_STATION_ID);
        $named = in_array($status, WHOLE_FORM, true) ? station_number($sent) : null;
        $row = [substr($at, 0, 16), $at, $address, $sent, $named, $status,
            substr($reason, 0, MAX_REASON)];
        try {
            $added = insert_refusal($db, $driver, $row);
        } catch (PDOException) {
            make_refusal_tables($db, $driver);
            $added = insert_refusal($db, $driver, $row);
        }
        if ($added) {
            $db->prepare('DELETE FROM refusals WHERE address = ? AND id <= (SELECT id FROM '
                . '(SELECT id FROM refusals WHERE address = ? ORDER BY id DESC LIMIT 1 OFFSET '
                . REFUSALS_ADDRESS_CAP . ') AS oldest)')->execute([$address, $address]);
            $db->prepare('DELETE FROM refusals WHERE id <= ?')
                ->execute([(int) $db->lastInsertId() - REFUSALS_CAP]);
        }
    } catch (Throwable) {
        // the refusal stays in the error log
    }
}

/** Adds the row; false when the minute holds it already, or holds REFUSALS_PER_MINUTE rows of
 * the address, when the refusal is counted in the address's row of further refusals. */
function insert_refusal(PDO $db, string $driver, array $row): bool
{
    $rows = $db->prepare('SELECT COUNT(*) FROM refusals WHERE minute = ? AND address = ?');
    $rows->execute([$row[0], $row[2]]);
    if ((int) $rows->fetchColumn() >= REFUSALS_PER_MINUTE) {
        $count = $driver === 'mysql'
            ? INSERT_REFUSAL . ' ON DUPLICATE KEY UPDATE times = times + 1, at = VALUES(at)'
            : INSERT_REFUSAL . ' ON CONFLICT (minute, address, station_id, reason) DO UPDATE '
                . 'SET times = refusals.times + 1, at = excluded.at';
        $db->prepare($count)->execute([$row[0], $row[1], $row[2], '-', null, $row[5], FURTHER]);
        return false;
    }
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
            add_times($db);
        }
    }
}

/** The column times in a table of before. */
function add_times(PDO $db): void
{
    $query = $db->query('SELECT * FROM refusals WHERE 1 = 0');
    $columns = array_map(fn ($index) => $query->getColumnMeta($index)['name'],
        range(0, $query->columnCount() - 1));
    if (!in_array('times', $columns, true)) {
        $db->exec('ALTER TABLE refusals ADD COLUMN times INTEGER NOT NULL DEFAULT 1');
    }
}

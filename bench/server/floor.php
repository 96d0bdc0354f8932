<?php
// process.php's storage step alone: php floor.php DSN USER UPLOADS STATIONS prints the uploads
// per second of store() on one kept connection, one upload after another.

declare(strict_types=1);

require_once __DIR__ . '/../../server/php/process.php';

[, $dsn, $user, $uploads, $stations] = $argv;
$settings = array_merge(DEFAULTS, ['dsn' => $dsn, 'db_user' => $user]);
$db = open_store($settings);
$started = microtime(true);
for ($number = 0; $number < (int) $uploads; $number++) {
    $form = ['station_id' => 1 + $number % (int) $stations, 'hour' => 13, 'block_id' => 2,
        'data' => $number];
    store($db, $form, '127.0.0.1', $settings);
}
printf("%.1f\n", (int) $uploads / (microtime(true) - $started));

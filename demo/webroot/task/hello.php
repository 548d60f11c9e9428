<?php
// Demo script run by URL: notes that it ran and with which arguments.
$root = dirname(__DIR__, 2);
file_put_contents($root . '/logs/hello_runs.txt', date('Y-m-d H:i:s') . ' ' . ($argv[1] ?? '') . "\n", FILE_APPEND);
echo "+OK";

<?php
// The web application's exception-log interface: the service runs this
// script with the failure's details as arguments when a task that asks for
// it fails. This demo copy appends what it received to
// logs/exception_log_received.txt and answers "+OK".
$root = dirname(__DIR__, 2);
$line = date('Y-m-d H:i:s') . ' ' . implode(' ', array_slice($argv, 1)) . "\n";
file_put_contents($root . '/logs/exception_log_received.txt', $line, FILE_APPEND);
echo "+OK";

<?php
// A second, independent implementation of the web server's token cipher,
// used to show that tokens made here open there and the other way round.
//
// Usage: php token_cipher.php JOBS_FILE RESULTS_FILE
// Each line of JOBS_FILE is one job, fields separated by tabs:
//   MODE  KEY_HEX  EXPIRY  NOW  TICK  TEXT_HEX
// MODE is "encode" or "decode"; NOW is the current time in seconds since
// 1970 ("-" for the real one); TICK is the tick count whose MD5 makes the
// token's prefix when encoding ("-" for a random prefix). Binary fields are
// hexadecimal so any byte can pass. RESULTS_FILE gets one line per job: the
// hexadecimal bytes of the token or of the opened text (empty when refused).

const DEFAULT_KEY = '7d3f9a1c5e8b4062af17c9d2e5b83f40';

function rc4(string $key, string $data): string
{
    $box = range(0, 255);
    $keyLength = strlen($key);
    for ($i = 0, $j = 0; $i < 256; $i++) {
        $j = ($j + $box[$i] + ord($key[$i % $keyLength])) % 256;
        [$box[$i], $box[$j]] = [$box[$j], $box[$i]];
    }
    $out = '';
    $length = strlen($data);
    for ($n = 0, $a = 0, $j = 0; $n < $length; $n++) {
        $a = ($a + 1) % 256;
        $j = ($j + $box[$a]) % 256;
        [$box[$a], $box[$j]] = [$box[$j], $box[$a]];
        $out .= chr(ord($data[$n]) ^ $box[($box[$a] + $box[$j]) % 256]);
    }
    return $out;
}

// Base64 with CR LF after every 76 characters of complete groups; the padded
// last group never starts a line of its own.
function base64_lines(string $bytes): string
{
    $encoded = base64_encode($bytes);
    $complete = intdiv(strlen($bytes), 3) * 4;
    $out = '';
    for ($at = 0; $at + 76 <= $complete; $at += 76) {
        $out .= substr($encoded, $at, 76) . "\r\n";
    }
    return $out . substr($encoded, $at);
}

function token_keys(string $key, string $keyC): array
{
    $k = md5($key === '' ? DEFAULT_KEY : $key);
    $keyA = md5(substr($k, 0, 16));
    $keyB = md5(substr($k, 16, 16));
    return [$keyA . md5($keyA . $keyC), $keyB];
}

function token_encode(string $text, string $key, int $expiry, int $now, ?int $tick): string
{
    $keyC = substr(md5($tick === null ? random_bytes(16) : (string)$tick), -4);
    [$cryptKey, $keyB] = token_keys($key, $keyC);
    $block = sprintf('%010d', $expiry !== 0 ? $now + $expiry : 0)
        . substr(md5($text . $keyB), 0, 16) . $text;
    return $keyC . str_replace('=', '', base64_lines(rc4($cryptKey, $block)));
}

function token_decode(string $token, string $key, int $now): string
{
    if (strlen($token) <= 4) {
        return '';
    }
    $keyC = substr($token, 0, 4);
    [$cryptKey, $keyB] = token_keys($key, $keyC);
    $body = preg_replace('#[^A-Za-z0-9+/]#', '', substr($token, 4));
    if (strlen($body) % 4 === 1) {
        $body = substr($body, 0, -1);  // a lone character carries no byte
    }
    $bytes = base64_decode($body . str_repeat('=', (4 - strlen($body) % 4) % 4), true);
    if ($bytes === false) {
        return '';
    }
    $block = rc4($cryptKey, $bytes);
    if (strlen($block) < 26 || !preg_match('/^-?[0-9]+$/', substr($block, 0, 10))) {
        return '';
    }
    $moment = (int)substr($block, 0, 10);
    $text = substr($block, 26);
    $current = $moment === 0 || $moment - $now > 0;
    $intact = hash_equals(substr(md5($text . $keyB), 0, 16), substr($block, 10, 16));
    return $current && $intact ? $text : '';
}

if ($argc !== 3) {
    fwrite(STDERR, "usage: php token_cipher.php JOBS_FILE RESULTS_FILE\n");
    exit(2);
}
$results = '';
foreach (file($argv[1], FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES) as $line) {
    $fields = explode("\t", $line);
    if (count($fields) !== 6) {
        fwrite(STDERR, "bad job line: $line\n");
        exit(2);
    }
    [$mode, $keyHex, $expiry, $now, $tick, $textHex] = $fields;
    $key = hex2bin($keyHex);
    $text = hex2bin($textHex);
    $now = $now === '-' ? time() : (int)$now;
    if ($mode === 'encode') {
        $result = token_encode($text, $key, (int)$expiry, $now, $tick === '-' ? null : (int)$tick);
    } elseif ($mode === 'decode') {
        $result = token_decode($text, $key, $now);
    } else {
        fwrite(STDERR, "bad mode: $mode\n");
        exit(2);
    }
    $results .= bin2hex($result) . "\n";
}
file_put_contents($argv[2], $results);

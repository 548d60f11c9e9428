#pragma once
// The keyed token cipher shared with the web server: turns a short text into
// a printable token that only a holder of the same key can read back.
//
// Construction (every detail is part of the interface with the server;
// MD5hex is CMD5::MD5hex):
//   K = MD5hex(key); keyA = MD5hex(K[0,16)); keyB = MD5hex(K[16,32))
//   keyC = the last 4 characters of MD5hex("%d" of the tick count) when
//          encoding, the first 4 characters of the token when decoding
//   cryptKey = keyA + MD5hex(keyA + keyC)             (64 characters)
//   block = expiry ("%010d" seconds since 1970 UTC, "0000000000" for none)
//         + MD5hex(text + keyB)[0,16) + text
//   token = keyC + Base64Encode(RC4(cryptKey, block)) without any "="
// A token of 31 bytes of text or more contains CR LF pairs; they belong to
// it, and decoding ignores them as it ignores "=" and other characters
// outside the Base64 alphabet.
//
// Stateless and reentrant; nothing here throws.

#include <cstdint>
#include <string>
#include <string_view>

// The tick count (milliseconds since boot, 32 bits) that makes the token's
// prefix, and the current time in seconds since 1970-01-01 UTC.
struct tagTokenClock {
  uint32_t tickCount = 0;
  int64_t now = 0;
};

// The system's tick count and time.
tagTokenClock CurrentTokenClock();

// With `encode` non-zero, makes the token of `text`; `expiry` is the number
// of seconds from now after which it no longer opens (0: never expires).
// With `encode` 0, opens the token `text` and returns its text, or the empty
// string when the token is damaged, expired or made with another key.
// An empty `key` stands for the built-in default key.
std::string TokenCipher(std::string_view text, int encode, std::string_view key,
                        int64_t expiry);

// The same at a given tick count and time.
std::string TokenCipher(std::string_view text, int encode, std::string_view key,
                        int64_t expiry, const tagTokenClock& clock);

// The key an empty key stands for: 32 lower-case hexadecimal characters.
std::string TokenCipherDefaultKey();

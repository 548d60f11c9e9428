#include "util/TokenCipher.h"

#include <openssl/crypto.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "util/Base64.h"
#include "util/Md5.h"
#include "util/Rc4.h"

namespace {

constexpr size_t kPrefixLength = 4;    // keyC
constexpr size_t kExpiryLength = 10;   // "%010d" seconds since 1970
constexpr size_t kCheckLength = 16;    // first characters of an MD5hex
constexpr size_t kHeaderLength = kExpiryLength + kCheckLength;
constexpr int64_t kLargestExpiry = 9999999999;  // the most the field holds

struct CipherKeys {
  std::string keyA;
  std::string keyB;
};

CipherKeys DeriveKeys(const CMD5& md5, std::string_view key) {
  const std::string defaultKey = key.empty() ? TokenCipherDefaultKey() : std::string();
  const std::string k = md5.MD5hex(key.empty() ? std::string_view(defaultKey) : key);
  return {md5.MD5hex(std::string_view(k).substr(0, 16)),
          md5.MD5hex(std::string_view(k).substr(16, 16))};
}

std::string CryptKey(const CMD5& md5, const std::string& keyA, std::string_view keyC) {
  std::string seed = keyA;
  seed.append(keyC);
  return keyA + md5.MD5hex(seed);
}

std::string Check(const CMD5& md5, std::string_view text, const std::string& keyB) {
  std::string seed(text);
  seed.append(keyB);
  return md5.MD5hex(seed).substr(0, kCheckLength);
}

// The expiry field: "0000000000" for none, else the moment as "%010lld".
// A moment at or before the epoch is written as 1 (long past) so that it can
// never read as "no expiry"; one beyond the field is cut to its largest value.
std::string ExpiryField(int64_t expiry, int64_t now) {
  int64_t moment = 0;
  if (expiry != 0) {
    moment = std::clamp(now, -kLargestExpiry, kLargestExpiry) +
             std::clamp(expiry, -kLargestExpiry, kLargestExpiry);
    moment = std::clamp(moment, int64_t{1}, kLargestExpiry);
  }
  char field[kExpiryLength + 1];
  std::snprintf(field, sizeof field, "%010lld", static_cast<long long>(moment));
  return field;
}

// Reads the expiry field: an optional minus sign and decimal digits filling
// all ten characters. False when it holds anything else.
bool ParseExpiryField(std::string_view field, int64_t& moment) {
  if (field.size() != kExpiryLength) return false;
  const bool negative = field.front() == '-';
  if (negative) field.remove_prefix(1);
  int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  moment = negative ? -value : value;
  return true;
}

std::string Encode(const CMD5& md5, std::string_view text, std::string_view key,
                   int64_t expiry, const tagTokenClock& clock) {
  const CipherKeys keys = DeriveKeys(md5, key);
  char tick[16];
  std::snprintf(tick, sizeof tick, "%d", static_cast<int32_t>(clock.tickCount));
  const std::string keyC = md5.MD5hex(tick).substr(32 - kPrefixLength);

  std::string block = ExpiryField(expiry, clock.now);
  block += Check(md5, text, keys.keyB);
  block.append(text);
  std::vector<unsigned char> bytes(block.begin(), block.end());
  Rc4Apply(CryptKey(md5, keys.keyA, keyC), bytes.data(), bytes.size());

  std::string token = keyC;
  for (char c : Base64Encode(bytes.data(), bytes.size())) {
    if (c != '=') token.push_back(c);
  }
  return token;
}

std::string Decode(const CMD5& md5, std::string_view token, std::string_view key,
                   const tagTokenClock& clock) {
  if (token.size() <= kPrefixLength) return {};
  const CipherKeys keys = DeriveKeys(md5, key);
  const std::string_view keyC = token.substr(0, kPrefixLength);
  const std::string_view body = token.substr(kPrefixLength);

  std::vector<unsigned char> bytes(body.size() / 4 * 3 + 3);
  size_t length = bytes.size();
  if (!Base64Decode(body.data(), body.size(), bytes.data(), length)) return {};
  Rc4Apply(CryptKey(md5, keys.keyA, keyC), bytes.data(), length);
  // The text is taken whole, NUL bytes included: the check covers every byte.
  const std::string block(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  if (block.size() < kHeaderLength) return {};

  int64_t moment = 0;
  if (!ParseExpiryField(std::string_view(block).substr(0, kExpiryLength), moment)) return {};
  const bool current = moment == 0 || moment - clock.now > 0;

  const std::string_view text = std::string_view(block).substr(kHeaderLength);
  const std::string expected = Check(md5, text, keys.keyB);
  const bool intact = CRYPTO_memcmp(block.data() + kExpiryLength, expected.data(), kCheckLength) == 0;

  if (!current || !intact) return {};
  return std::string(text);
}

}  // namespace

tagTokenClock CurrentTokenClock() {
  tagTokenClock clock;
  timespec boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    const auto milliseconds = static_cast<uint64_t>(boot.tv_sec) * 1000u +
                              static_cast<uint64_t>(boot.tv_nsec) / 1000000u;
    clock.tickCount = static_cast<uint32_t>(milliseconds);  // wraps like a 32-bit tick count
  }
  clock.now = static_cast<int64_t>(::time(nullptr));
  return clock;
}

std::string TokenCipher(std::string_view text, int encode, std::string_view key,
                        int64_t expiry) {
  return TokenCipher(text, encode, key, expiry, CurrentTokenClock());
}

std::string TokenCipher(std::string_view text, int encode, std::string_view key,
                        int64_t expiry, const tagTokenClock& clock) {
  const CMD5 md5;
  return encode != 0 ? Encode(md5, text, key, expiry, clock) : Decode(md5, text, key, clock);
}

std::string TokenCipherDefaultKey() {
  // Put together at run time so the key does not sit in the binary as one
  // string.
  static constexpr const char* kParts[] = {"7d3f", "9a1c", "5e8b", "4062",
                                           "af17", "c9d2", "e5b8", "3f40"};
  std::string key;
  key.reserve(32);
  for (const char* part : kParts) key += part;
  return key;
}

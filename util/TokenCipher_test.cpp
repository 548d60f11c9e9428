/*
 * Checks the encoder against the construction documented in the header and the decoder's rules for
 * expiry, damage and key choice. PlainBlock, SealBlock and CheckField rebuild parts of the cipher
 * by hand from CMD5, Base64 and Rc4, so a change to the format fails here. Nearly all cases run at
 * the fixed clock kClock, so tokens are reproducible. Only the last test uses the system clock.
 */
#include "util/TokenCipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Base64.h"
#include "util/Md5.h"
#include "util/Rc4.h"

namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
// Tick 123456 gives every default-clock token the prefix MD5hex("123456") tail, as checked in
// TokenFollowsTheConstruction.
const tagTokenClock kClock{123456, kNow};

std::string Encode(std::string_view text, std::string_view key, int64_t expiry = 0,
                   tagTokenClock clock = kClock) {
  return TokenCipher(text, 1, key, expiry, clock);
}

// The tick count plays no part in decoding (the prefix comes from the token), and the expiry
// argument is ignored when decoding, so both are zero here.
std::string Decode(std::string_view token, std::string_view key, int64_t now = kNow) {
  return TokenCipher(token, 0, key, 0, tagTokenClock{0, now});
}

// Opens a token by hand from its documented construction and returns the
// plain block (expiry field, check field, text).
std::string PlainBlock(const std::string& token, const std::string& key) {
  // Only keyA is derived: the check field is returned unverified, so tests can inspect blocks the
  // decoder would refuse. An empty key is hashed as it stands, not replaced by the default key.
  const CMD5 md5;
  const std::string k = md5.MD5hex(key);
  const std::string keyA = md5.MD5hex(k.substr(0, 16));
  const std::string cryptKey = keyA + md5.MD5hex(keyA + token.substr(0, 4));
  // The decoded bytes are always fewer than the token's characters, so token.size() is enough
  // room.
  std::vector<unsigned char> bytes(token.size());
  size_t length = bytes.size();
  EXPECT_TRUE(Base64Decode(token.data() + 4, token.size() - 4, bytes.data(), length));
  EXPECT_TRUE(Rc4Apply(cryptKey, bytes.data(), length));
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Makes a token of an arbitrary plain block with the prefix "abcd".
std::string SealBlock(const std::string& block, const std::string& key) {
  // The Base64 output keeps its "=" and line breaks, which the decoder ignores. This lets tests
  // seal blocks that Encode never produces, such as malformed expiry fields.
  const CMD5 md5;
  const std::string keyA = md5.MD5hex(md5.MD5hex(key).substr(0, 16));
  std::string bytes = block;
  EXPECT_TRUE(Rc4Apply(keyA + md5.MD5hex(keyA + "abcd"),
                       reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  return "abcd" + Base64Encode(bytes.data(), bytes.size());
}

std::string CheckField(const std::string& text, const std::string& key) {
  const CMD5 md5;
  // MD5hex(text + keyB) cut to 16 characters, with keyB = MD5hex of the second half of
  // MD5hex(key).
  return md5.MD5hex(text + md5.MD5hex(md5.MD5hex(key).substr(16, 16))).substr(0, 16);
}

TEST(TokenCipherTest, TokenFollowsTheConstruction) {
  const std::string text = "machine description";
  const std::string token = Encode(text, "upload key", 60);
  // The prefix is the tail of the MD5 of the tick count written with "%d".
  EXPECT_EQ(token.substr(0, 4), CMD5().MD5hex("123456").substr(28));
  // The expiry field is kNow + 60 = 1700000060, written with ten digits.
  EXPECT_EQ(PlainBlock(token, "upload key"), "1700000060" + CheckField(text, "upload key") + text);
  EXPECT_EQ(PlainBlock(Encode(text, "upload key", 0), "upload key").substr(0, 10), "0000000000");

  // A tick count past 2^31 is written as a negative number.
  const std::string wrapped = Encode(text, "k", 0, tagTokenClock{0xFFFFFFFFu, kNow});
  // 0xFFFFFFFF cast to int32_t is -1, so the prefix comes from MD5hex("-1").
  EXPECT_EQ(wrapped.substr(0, 4), CMD5().MD5hex("-1").substr(28));
  // The same moment gives the same token; another tick count another prefix.
  EXPECT_EQ(Encode(text, "k"), Encode(text, "k"));
  EXPECT_NE(Encode(text, "k").substr(0, 4), Encode(text, "k", 0, {123457, kNow}).substr(0, 4));
}

TEST(TokenCipherTest, LineBreaksAndPaddingOfTheToken) {
  // 26 bytes of fields + 31 of text = 57 bytes: one full line and CR LF.
  const std::string token31 = Encode(std::string(31, 't'), "k");
  // 57 bytes are 19 groups of 3, giving 76 Base64 characters and one line, plus the 4-character
  // prefix and CR LF: 82.
  EXPECT_EQ(token31.size(), 4u + 76u + 2u);
  EXPECT_EQ(token31.substr(80), "\r\n");
  EXPECT_EQ(token31.find('\r'), 80u);

  // 31 bytes of block: 10 groups and 1 byte, "==" removed.
  const std::string token5 = Encode("hello", "k");
  EXPECT_EQ(token5.size(), 4u + 40u + 2u);
  EXPECT_EQ(token5.find_first_of("\r\n="), std::string::npos);

  // 58 bytes give a full line of 76 characters with CR LF, then one byte as 2 characters once "=="
  // is removed: 84.
  const std::string token32 = Encode(std::string(32, 't'), "k");
  EXPECT_EQ(token32.size(), 4u + 76u + 2u + 2u);
  EXPECT_EQ(token32.find('='), std::string::npos);
  EXPECT_EQ(Decode(token32, "k"), std::string(32, 't'));
}

TEST(TokenCipherTest, RoundTripsTextsAndKeys) {
  const std::string texts[] = {
      "a",
      "hello",
      std::string(31, 'x'),
      "{\"os\":\"Debian GNU/Linux 12\",\"cpu\":\"x64\"}",
      "岚石定时任务服务",
      std::string("nul\0inside\0", 11),
      std::string(1000, 'L'),
  };
  // Keys are only hashed, so NUL, 0xff and multibyte bytes are as usable as plain ones.
  const std::string keys[] = {"k", "a much longer key than sixteen characters", "密钥",
                              std::string("\0\xff", 2)};
  for (const std::string& key : keys) {
    for (const std::string& text : texts) {
      const std::string token = Encode(text, key);
      EXPECT_EQ(Decode(token, key), text) << text.size() << " bytes, key " << key;
    }
  }
}

TEST(TokenCipherTest, ExpiryIsKeptToTheSecond) {
  // The token holds kNow + 60. The decoder needs moment - now > 0, so it opens up to kNow + 59 and
  // is refused from kNow + 60 on.
  const std::string token = Encode("soon gone", "k", 60);
  EXPECT_EQ(Decode(token, "k", kNow), "soon gone");
  EXPECT_EQ(Decode(token, "k", kNow + 59), "soon gone");
  EXPECT_EQ(Decode(token, "k", kNow + 60), "");
  EXPECT_EQ(Decode(token, "k", kNow + 61), "");

  const std::string forever = Encode("kept", "k", 0);
  EXPECT_EQ(Decode(forever, "k", kNow + 20LL * 365 * 86400), "kept");

  // Expiry -1 gives moment kNow - 1, already past.
  EXPECT_EQ(Decode(Encode("past", "k", -1), "k"), "");
  // A moment at or before 1970 must not read as "no expiry".
  EXPECT_EQ(Decode(Encode("past", "k", -kNow), "k"), "");
  // kNow + (-kNow) is 0, which would read as no expiry, so it is raised to 1.
  EXPECT_EQ(PlainBlock(Encode("past", "k", -kNow), "k").substr(0, 10), "0000000001");
  // INT64_MIN is first clamped to -9999999999, so the sum cannot overflow, and the result is then
  // raised to 1.
  EXPECT_EQ(Decode(Encode("past", "k", INT64_MIN), "k"), "");
  // Beyond 2038 the field still holds the moment; beyond ten digits it is cut.
  const std::string late = Encode("late", "k", 20LL * 365 * 86400);
  // 20 × 365 × 86400 = 630720000; added to kNow that is 2330720000.
  EXPECT_EQ(PlainBlock(late, "k").substr(0, 10), "2330720000");
  EXPECT_EQ(Decode(late, "k", kNow + 20LL * 365 * 86400 - 1), "late");
  // INT64_MAX is clamped before the addition, and the sum is then cut to the largest ten-digit
  // value.
  EXPECT_EQ(PlainBlock(Encode("far", "k", INT64_MAX), "k").substr(0, 10), "9999999999");
}

TEST(TokenCipherTest, RefusesForeignDamagedAndShortTokens) {
  const std::string text = "the description of the machine";
  const std::string token = Encode(text, "right key");
  ASSERT_EQ(Decode(token, "right key"), text);
  EXPECT_EQ(Decode(token, "wrong key"), "");
  // An empty key means the default key, which differs from "right key".
  EXPECT_EQ(Decode(token, ""), "");

  // Alter one character (a whole Base64 digit) in the prefix, the expiry,
  // the check and the text.
  for (size_t at : {size_t{0}, size_t{6}, size_t{20}, size_t{40}, token.size() - 4}) {
    std::string altered = token;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Decode(altered, "right key"), "") << "altered at " << at;
  }
  EXPECT_EQ(Decode(token.substr(0, token.size() - 4), "right key"), "");
  // Four more characters decode to three extra text bytes, which the check no longer matches.
  EXPECT_EQ(Decode(token + "AAAA", "right key"), "");
  // Each decodes to at most the prefix or to fewer than the 26 header bytes.
  for (std::string_view shortToken : {"", "a", "abcd", "abcdA", "abcd!!!!"}) {
    EXPECT_EQ(Decode(shortToken, "right key"), "") << shortToken;
  }
}

TEST(TokenCipherTest, ExpiryFieldMustBeANumber) {
  const std::string check = CheckField("text", "k");
  ASSERT_EQ(Decode(SealBlock("0000000000" + check + "text", "k"), "k"), "text");
  ASSERT_EQ(Decode(SealBlock("1700000001" + check + "text", "k"), "k"), "text");
  // "-000000005" parses as -5, already past. "1700000000" equals now, and 0 is not greater than 0.
  // The others fail to parse.
  for (const char* field : {"abcdefghij", "00000a0000", "         0", "-000000005", "1700000000"}) {
    EXPECT_EQ(Decode(SealBlock(field + check + "text", "k"), "k"), "") << field;
  }
  // A block too short for its two fields.
  EXPECT_EQ(Decode(SealBlock("0000000000" + check.substr(0, 15), "k"), "k"), "");
}

TEST(TokenCipherTest, LineBreaksAndPaddingDoNotMatter) {
  // 26 + 70 = 96 bytes give 128 Base64 characters, so a CR LF follows the first 76.
  const std::string text(70, 'p');
  const std::string token = Encode(text, "k");
  ASSERT_NE(token.find("\r\n"), std::string::npos);
  std::string joined;
  for (char c : token) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  std::string broken = token.substr(0, 10) + "\r\n" + token.substr(10) + "==\r\n";
  EXPECT_EQ(Decode(joined, "k"), text);
  EXPECT_EQ(Decode(broken, "k"), text);
}

TEST(TokenCipherTest, EmptyKeyIsTheDefaultKey) {
  const std::string defaultKey = TokenCipherDefaultKey();
  ASSERT_EQ(defaultKey.size(), 32u);
  EXPECT_EQ(defaultKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same default clock on both sides makes the tokens identical.
  EXPECT_EQ(Encode("text", ""), Encode("text", defaultKey));
  EXPECT_EQ(Decode(Encode("text", ""), defaultKey), "text");
  EXPECT_EQ(Decode(Encode("text", defaultKey), ""), "text");
}

TEST(TokenCipherTest, RealClockTokensOpen) {
  const tagTokenClock before = CurrentTokenClock();
  EXPECT_GT(before.now, kNow);
  const std::string token = TokenCipher("now", 1, "k", 3600);
  EXPECT_EQ(TokenCipher(token, 0, "k", 0), "now");
  // The token expires at its encoding time + 3600. Any later reading of the clock + 3600 is at or
  // after that moment, so the token is refused.
  EXPECT_EQ(Decode(token, "k", CurrentTokenClock().now + 3600), "");
}

}  // namespace

/*
 * Checks Rc4Apply against known key-stream values, checks that a second application restores the
 * plain text, and checks where the key-length limits lie.
 */
#include "util/Rc4.h"

#include <gtest/gtest.h>

#include "util/StringUtil.h"

#include <string>

namespace {

// Works on a copy of the data. Returns "refused" when Rc4Apply rejects the key, so a test can tell
// a refusal from a result.
std::string Apply(std::string_view key, std::string data) {
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (!Rc4Apply(key, bytes, data.size())) return "refused";
  return data;
}

TEST(Rc4Test, KnownKeyStreams) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipherHex;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    const std::string cipher = Apply(c.key, c.plain);
    EXPECT_EQ(ToLowerHex(cipher), c.cipherHex) << c.key;
    EXPECT_EQ(Apply(c.key, cipher), c.plain) << c.key;
  }
  // RFC 6229: key 0x0102030405, the first 16 bytes of the stream.
  EXPECT_EQ(ToLowerHex(Apply("\x01\x02\x03\x04\x05", std::string(16, '\0'))),
            "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(Rc4Test, RefusesKeysItDoesNotDefine) {
  EXPECT_EQ(Apply("", "data"), "refused");
  EXPECT_EQ(Apply(std::string(257, 'k'), "data"), "refused");
  // 256 bytes is the longest key accepted; 257 is the first one refused.
  EXPECT_NE(Apply(std::string(256, 'k'), "data"), "refused");
}

}  // namespace

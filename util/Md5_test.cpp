/*
 * Tests MD5hex and Digest against known digests. It also covers Digest's argument checks and the
 * zero fallback of an object whose fetch found no implementation.
 */
#include "util/Md5.h"

#include <gtest/gtest.h>

namespace {

TEST(Md5Test, KnownDigests) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
  };
  const CMD5 md5;
  ASSERT_TRUE(md5.Available());
  for (const Case& c : cases) EXPECT_EQ(md5.MD5hex(c.text), c.hex) << c.text.size() << " bytes";
}

TEST(Md5Test, DigestGivesTheRawBytes) {
  const CMD5 md5;
  unsigned char digest[CMD5::kDigestSize] = {};
  ASSERT_TRUE(md5.Digest("abc", 3, digest));
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  // Null data with length 0 is the empty input, so its first byte matches the empty string's
  // digest in the cases above.
  EXPECT_TRUE(md5.Digest(nullptr, 0, digest));
  EXPECT_EQ(digest[0], 0xd4);
  EXPECT_FALSE(md5.Digest(nullptr, 1, digest));
  EXPECT_FALSE(md5.Digest("abc", 3, nullptr));
}

TEST(Md5Test, WithoutAnImplementationGivesZeros) {
  // A property query that names no existing provider makes the fetch fail, which leaves the object
  // without an implementation.
  const CMD5 md5("provider=no-such-provider");
  EXPECT_FALSE(md5.Available());
  // The first byte starts at 1 as a marker, so the check below shows that the failed call did not
  // touch the buffer.
  unsigned char digest[CMD5::kDigestSize] = {1};
  EXPECT_FALSE(md5.Digest("abc", 3, digest));
  EXPECT_EQ(digest[0], 1);
  EXPECT_EQ(md5.MD5hex("abc"), std::string(32, '0'));
}

}  // namespace

/*
 * Tests Base64Encode against known texts around the 57-byte line length, round-trips every length
 * up to 200, and checks that decoding skips characters outside the alphabet and refuses a short
 * buffer without writing to it. The Decode helper turns a failure into "failed, needs N", so a
 * mismatch shows the required length.
 */
#include "util/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

// Decodes into a buffer of `capacity` bytes; `ok` gets the result.
std::string Decode(const std::string& text, size_t capacity = 4096, bool* ok = nullptr) {
  // One extra byte keeps data() valid at capacity 0, though a null pointer is passed in that case
  // to test it.
  std::vector<unsigned char> buffer(capacity + 1);
  size_t count = capacity;
  const bool result =
      Base64Decode(text.data(), text.size(), capacity == 0 ? nullptr : buffer.data(), count);
  if (ok != nullptr) *ok = result;
  if (!result) return "failed, needs " + std::to_string(count);
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
}

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(Base64Test, EncodesGroupsPaddingAndLineBreaks) {
  // Nineteen groups of "YWFh" make one full 76-character line.
  const std::string line = Repeat("YWFh", 19);  // 57 times "a"
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {std::string(56, 'a'), Repeat("YWFh", 18) + "YWE="},
      {std::string(57, 'a'), line + "\r\n"},
      {std::string(58, 'a'), line + "\r\nYQ=="},
      {std::string(59, 'a'), line + "\r\nYWE="},
      {std::string(114, 'a'), line + "\r\n" + line + "\r\n"},
      {std::string(117, 'a'), line + "\r\n" + line + "\r\nYWFh"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << c.bytes.size() << " bytes";
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  for (size_t length = 0; length <= 200; ++length) {
    std::string bytes(length, '\0');
    // The multiplier varies neighbouring bytes, and adding `length` changes the pattern from one
    // length to the next.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 37 + length) & 0xFF);
    const std::string text = Encode(bytes);
    // Each 3 bytes, or part of them, give 4 characters, plus CR LF per 57 bytes: 58 bytes give 20
    // * 4 + 2 = 82.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4 + length / 57 * 2) << length;
    EXPECT_EQ(Decode(text), bytes) << length;
  }
}

TEST(Base64Test, DecodeSkipsCharactersOutsideTheAlphabet) {
  const std::string clean = "Zm9vYmFyYmF6";  // "foobarbaz"
  // "=" inside the text, and blanks or tabs between characters, are skipped just like line breaks.
  const std::string variants[] = {
      clean,
      "Zm9v\r\nYmFy\r\nYmF6\r\n",
      " Zm9 vYm\tFyY=m=F6==",
      "Zm9vYmFy\nYmF6",
  };
  for (const std::string& text : variants) EXPECT_EQ(Decode(text), "foobarbaz") << text;

  // Missing padding changes nothing; a lone last character carries no byte.
  EXPECT_EQ(Decode("Zm8"), "fo");
  EXPECT_EQ(Decode("Zg"), "f");
  EXPECT_EQ(Decode("Zm9vY"), "foo");
  // "=" and line breaks alone decode to nothing.
  EXPECT_EQ(Decode("=\r\n"), "");
  // The text ends at a NUL even when the length goes on.
  EXPECT_EQ(Decode(std::string("Zm9v\0YmFy", 9)), "foo");
}

TEST(Base64Test, DecodeReportsAnUndersizedBuffer) {
  bool ok = true;
  // Capacity 5 is one short of the six bytes of "foobar"; the count still reports the full length.
  EXPECT_EQ(Decode("Zm9vYmFy", 5, &ok), "failed, needs 6");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Decode("Zm9vYmFy", 6, &ok), "foobar");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Decode("", 0, &ok), "");
  EXPECT_TRUE(ok);

  // Nothing is written past the capacity, nor anything at all on failure.
  unsigned char buffer[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  size_t count = 2;
  // Two bytes of room for three decoded bytes: the 0x55 fill must survive everywhere, showing that
  // the counting pass writes nothing.
  EXPECT_FALSE(Base64Decode("Zm9v", 4, buffer, count));
  EXPECT_EQ(count, 3u);
  for (unsigned char byte : buffer) EXPECT_EQ(byte, 0x55);
}

}  // namespace

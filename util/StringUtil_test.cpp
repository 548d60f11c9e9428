/*
 * Tests the string helpers at their edges: every kind of blank, integer saturation, cuts that
 * would land inside a UTF-8 character, ASCII case folding, and hex of the lowest and highest byte.
 */
#include "util/StringUtil.h"

#include <gtest/gtest.h>

TEST(StringUtil, TrimRemovesEveryKindOfBlankAtBothEnds) {
  EXPECT_EQ(Trim(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(StringUtil, LeadingIntegerReadsLikeAtoi) {
  struct Case {
    const char* text;
    long long value;
  } cases[] = {{"4710", 4710}, {"  12ab", 12}, {"-3", -3}, {"x12", 0}, {"", 0},
               {"99999999999999999999999", 9223372036854775807LL}};
  for (const Case& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}

TEST(StringUtil, CutUtf8NeverSplitsACharacter) {
  const std::string text = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(CutUtf8(text, 100), text);
  // A limit equal to the size keeps the whole text without reaching the step-back loop.
  EXPECT_EQ(CutUtf8(text, 8), text);
  EXPECT_EQ(CutUtf8(text, 7), "ab中");
  // At 5 the cut lands on the lead byte of 文, so 中 stays whole.
  EXPECT_EQ(CutUtf8(text, 5), "ab中");
  EXPECT_EQ(CutUtf8(text, 4), "ab");
  EXPECT_EQ(CutUtf8(text, 2), "ab");
  EXPECT_EQ(CutUtf8(text, 0), "");
}

TEST(StringUtil, EqualsNoCaseAndReplaceAll) {
  EXPECT_TRUE(EqualsNoCase("MySQL", "mysql"));
  EXPECT_FALSE(EqualsNoCase("MySQL", "mysq"));
  EXPECT_EQ(ReplaceAll("/task/a.php", '/', '\\'), "\\task\\a.php");
}

TEST(StringUtil, ToLowerHexWritesTwoDigitsPerByte) {
  EXPECT_EQ(ToLowerHex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(ToLowerHex(""), "");
}

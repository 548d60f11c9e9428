#include "util/TextConvert.h"

#include <gtest/gtest.h>

TEST(TextConvert, RoundTripsBetweenGbkAndUtf8) {
  const std::string utf8 = "正在启动服务 abc";
  std::string gbk = ConvertCodePage(utf8, CP_UTF8, CP_GBK);
  EXPECT_EQ(gbk, "\xD5\xFD\xD4\xDA\xC6\xF4\xB6\xAF\xB7\xFE\xCE\xF1 abc");
  EXPECT_EQ(ConvertCodePage(gbk, CP_GBK, CP_UTF8), utf8);
  EXPECT_EQ(ToWide(utf8, CP_UTF8), u"正在启动服务 abc");
  EXPECT_EQ(FromWide(u"正在启动服务 abc", CP_GBK), gbk);
}

TEST(TextConvert, InvalidBytesBecomeReplacementCharacters) {
  // A lone lead byte at the end, an invalid UTF-8 byte in the middle.
  EXPECT_EQ(ToWide("ab\xD5", CP_GBK), u"ab\uFFFD");
  EXPECT_EQ(ToWide("a\xFF" "b", CP_UTF8), u"a\uFFFDb");
  EXPECT_EQ(DbTextToUtf8("x\xFF", CP_UTF8), "x\xEF\xBF\xBD");
}

TEST(TextConvert, UnrepresentableCharactersBecomeQuestionMarks) {
  // An emoji (a surrogate pair) and a lone surrogate have no GBK form.
  std::u16string text = u"a\U0001F600b";
  text.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ(FromWide(text, CP_GBK), "a?b?");
  EXPECT_EQ(Utf8ToDbText("é中", CP_GBK), "\xA8\xA6\xD6\xD0");
}

TEST(TextConvert, EmptyAndUnknownCodePagesGiveEmptyText) {
  EXPECT_EQ(ToWide("", CP_GBK), u"");
  EXPECT_EQ(FromWide(u"", CP_UTF8), "");
  EXPECT_EQ(ToWide("abc", 12345), u"");
}

TEST(TextConvert, LongTextsConvertWhole) {
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += "数据";
  EXPECT_EQ(ConvertCodePage(ConvertCodePage(utf8, CP_UTF8, CP_GBK), CP_GBK, CP_UTF8), utf8);
}

TEST(TextConvert, RecognisesWellFormedUtf8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 \xF0\x9F\x98\x80 é", true},
      {"\xEF\xBF\xBD", true},
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xB4\xED\xCE\xF3", false},          // GBK
      {"\xD5\xFD\xD4\xDA", false},          // GBK that starts like UTF-8
      {"a\x80", false},                        // stray continuation byte
      {"\xE4\xB8", false},                    // cut short
      {"\xC0\xAF", false},                    // overlong
      {"\xE0\x80\xAF", false},               // overlong
      {"\xED\xA0\x80", false},               // a surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(TextConvert, ChildOutputBecomesUtf8) {
  struct Case {
    std::string output;
    int dbCodePage;
    std::string utf8;
  } cases[] = {
      {"错误 code", CP_GBK, "错误 code"},                       // UTF-8 already: kept
      {"\xB4\xED\xCE\xF3 code", CP_GBK, "错误 code"},         // GBK from a GBK application
      {"\xB4\xED code", CP_UTF8, "\xEF\xBF\xBD\xEF\xBF\xBD code"},  // not UTF-8 at all: replaced
  };
  for (const Case& c : cases) EXPECT_EQ(ChildOutputToUtf8(c.output, c.dbCodePage), c.utf8) << c.output;
}

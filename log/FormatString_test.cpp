/*
 * Checks printf-style formatting, the 4095-byte cut at UTF-8 character boundaries, and the shape
 * of the local time text.
 */
#include "log/FormatString.h"

#include <gtest/gtest.h>

#include <regex>

TEST(FormatString, FormatsPrintfStyle) {
  EXPECT_EQ(FormatString("%s:%d (%s)", "127.0.0.1", 3336, "refused"), "127.0.0.1:3336 (refused)");
  // An empty argument formats to an empty string, not a failure.
  EXPECT_EQ(FormatString("%s", ""), "");
}

TEST(FormatString, ResultIsAtMost4095BytesAndNeverSplitsACharacter) {
  std::string ascii(5000, 'a');
  // 5000 bytes of ASCII exceed the limit, so the cut falls exactly at 4095.
  EXPECT_EQ(FormatString("%s", ascii.c_str()).size(), 4095u);
  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "中";  // 6000 bytes
  std::string cut = FormatString("%s", chinese.c_str());
  EXPECT_EQ(cut.size(), 4095u);  // 1365 whole characters
  cut = FormatString("x%s", chinese.c_str());
  EXPECT_EQ(cut.size(), 4093u);  // "x" + 1364 characters; the 1365th would need 4096
}

TEST(FormatString, LocalTimeTextShape) {
  EXPECT_TRUE(std::regex_match(LocalTimeText(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
}

/*
 * Tests SplitText's piece rules, its appending after pieces already in the list, and its matching
 * of GBK text by character rather than by byte.
 */
#include "util/SplitText.h"

#include <gtest/gtest.h>

#include "util/TextConvert.h"

namespace {

using Pieces = std::vector<std::string>;

// The separator is always decoded as GBK while the text defaults to UTF-8; the ASCII separators
// used here decode the same way in both.
Pieces Split(std::string_view text, std::string_view separator, int codePage = CP_UTF8) {
  Pieces pieces;
  SplitText(text, codePage, separator, CP_GBK, pieces);
  return pieces;
}

TEST(SplitTextTest, PieceRules) {
  struct Case {
    const char* text;
    const char* separator;
    Pieces expected;
  };
  // The case "a@^b@^@c@" shows a partial separator staying inside a piece, and a lone trailing "@"
  // staying in the last piece.
  const Case cases[] = {
      {"a,b", ",", {"a", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",", ",", {"", ""}},
      {",,", ",", {"", "", ""}},
      {"", ",", {}},
      {"abc", ",", {"abc"}},
      {"a@^@b", "@^@", {"a", "b"}},
      {"a@^@b@^@", "@^@", {"a", "b", ""}},
      {"@^@", "@^@", {"", ""}},
      {"a@^b@^@c@", "@^@", {"a@^b", "c@"}},
      {"任务一,任务二", ",", {"任务一", "任务二"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.text, c.separator), c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(SplitTextTest, AppendsAfterWhatTheListHolds) {
  Pieces pieces{"kept", ""};
  SplitText("x,y", CP_UTF8, ",", CP_GBK, pieces);
  // The empty text adds nothing, so the list grows only by x, y and z.
  SplitText("", CP_UTF8, ",", CP_GBK, pieces);
  SplitText("z", CP_UTF8, ",", CP_GBK, pieces);
  EXPECT_EQ(pieces, (Pieces{"kept", "", "x", "y", "z"}));
}

TEST(SplitTextTest, GbkTextIsSplitByCharactersNotBytes) {
  // U+4E02 is 0x81 0x40 in GBK: its trail byte is "@", which a byte-wise
  // search would take as the start of the separator.
  const std::string trailAt = "\x81\x40";
  const std::string middle = "\xd6\xd0\xce\xc4";  // "中文"
  EXPECT_EQ(Split(trailAt + "^@b", "@^@", CP_GBK), Pieces{trailAt + "^@b"});
  EXPECT_EQ(Split(trailAt + "@^@" + middle + "@^@", "@^@", CP_GBK),
            (Pieces{trailAt, middle, ""}));
}

TEST(SplitTextTest, EmptySeparatorKeepsTheTextWhole) {
  EXPECT_EQ(Split("a,b", ""), Pieces{"a,b"});
  // With both strings empty, the empty-text check runs first, so no piece is added.
  EXPECT_EQ(Split("", ""), Pieces{});
}

}  // namespace

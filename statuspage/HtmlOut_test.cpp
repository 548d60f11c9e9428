/*
 * Checks that outside text can only come out as escaped text: markup characters, control bytes and
 * every kind of malformed UTF-8. It also checks cutting before escaping, number formatting and
 * path-segment encoding. The compile-time asserts confirm that only string literals are accepted
 * as markup.
 */
#include "statuspage/HtmlOut.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Markup takes string literals only: a text made at run time does not compile.
template <typename T>
concept WritableAsMarkup = requires(CHtmlOut& out, T text) { out << text; };
// A four-byte literal array is accepted; std::string and std::string_view are not, because the
// consteval Markup constructor rejects run-time values.
static_assert(WritableAsMarkup<const char (&)[4]>);
static_assert(!WritableAsMarkup<std::string>);
static_assert(!WritableAsMarkup<std::string_view>);

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(EscapeHtml, EveryOutsideTextBecomesTextOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name 42", "plain name 42"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=\"alert(1)\">", "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"},
      {"a & b", "a &amp; b"},
      {"&lt; stays text", "&amp;lt; stays text"},
      {"it's \"quoted\"", "it&#39;s &quot;quoted&quot;"},
      {"备份数据库 😀", "备份数据库 😀"},
      {"line1\nline2\tcol\r", "line1\nline2\tcol\r"},
      {std::string("a\0b", 3), "a" + kBad + "b"},
      {"\x1b[31mred\x7f", kBad + "[31mred" + kBad},
      // Bytes that are not UTF-8 (GBK, stray, overlong, surrogate, above
      // U+10FFFF, cut short) never pass through.
      {"\xB1\xB8\xB7\xDD", kBad + kBad + kBad + kBad},
      {"\xC0\xBC", kBad + kBad},
      {"\xED\xA0\x80", kBad + kBad + kBad},
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"ok\xE4\xB8", "ok" + kBad + kBad},
      {"\xE4\xB8<", kBad + kBad + "&lt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHtml(c.in), c.out) << c.in;
    CHtmlOut out;
    out.Text(c.in);
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

// "中文" is 6 bytes, and a 4-byte limit fits only the first 3-byte character, so the marker follows
// it. An empty text gets no marker.
TEST(EscapeHtml, CutTextIsEscapedAndMarked) {
  struct Case {
    std::string in;
    std::size_t bytes;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"中文", 4, "中…"},  // a character is never split
      {"<<<<", 2, "&lt;&lt;…"},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    CHtmlOut out;
    out.TextCut(c.in, c.bytes);
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

// Decimal defaults to one digit after the point: 12.345 gives "12.3" and 0.04 gives "0.0".
TEST(EscapeHtml, NumbersAndPathSegments) {
  CHtmlOut out;
  out << "<rect x=\"";
  out.Decimal(12.345);
  out << "\" w=\"";
  out.Decimal(0.04, 1);
  out << "\" n=\"";
  out.Number(-42);
  out << "\"/>";
  EXPECT_EQ(out.str(), "<rect x=\"12.3\" w=\"0.0\" n=\"-42\"/>");

  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"12", "12"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a b/c", "a%20b%2Fc"},
      {"<x>\"'", "%3Cx%3E%22%27"},
      {"中", "%E4%B8%AD"},
      {"..", ".."},
  };
  // ".." comes out unchanged because dots are unreserved; the encoding does not treat it as a
  // special path segment.
  for (const Case& c : cases) EXPECT_EQ(PercentEncodeSegment(c.in), c.out) << c.in;
}

}  // namespace

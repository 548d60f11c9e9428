/*
 * Lays out rows of cells as aligned terminal text. Columns decodes UTF-8 to code points and counts
 * two columns for each one IsWide accepts, one for any other. FormatTextTable calls it twice per
 * cell: first to find each column's widest cell, then to pad every cell but a row's last one to
 * that width. TableCell prepares one cell's text beforehand.
 */
#include "monitor/TextTable.h"

#include <algorithm>

#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Terminal columns of UTF-8 text.
std::size_t Columns(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as a one-byte
    // character. Example: C3 A9 has length 2, and 0x03 << 6 | 0x29 is 0xE9, one column.
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
    // A sequence cut short by the end of the text stops here. `i` may then pass the size, which
    // ends the outer loop.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    n += IsWide(code) ? 2 : 1;
    i += length;
  }
  return n;
}

}  // namespace

std::string FormatTextTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length, so `widths` grows to the longest row; a shorter row leaves later
    // widths unchanged.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Columns(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // `widths[i]` is never below this cell's columns, so the subtraction cannot wrap. Example:
      // width 5 and cell "ab" give 5 - 2 + 2 = 5 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - Columns(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string TableCell(const std::string& text, std::size_t maxBytes) {
  std::string out(CutUtf8(ConvertCodePage(text, CP_UTF8, CP_UTF8), maxBytes));
  for (char& c : out) {
    // Bytes of multibyte characters are 0x80 or above after the cast, so only single-byte controls
    // and DEL become blanks, which keeps a cell on one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

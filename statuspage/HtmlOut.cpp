/*
 * Escapes outside text for HTML in one shared byte walk, AppendEscaped, which both EscapeHtml and
 * CHtmlOut::Text/TextCut call. ASCII bytes go through a switch that turns the five markup
 * characters into references and control characters into U+FFFD. Any other byte must start a
 * complete, well-formed UTF-8 sequence, which is copied whole; otherwise that one byte becomes
 * U+FFFD. Numbers are written with std::to_chars, and PercentEncodeSegment encodes path segments
 * separately.
 */
#include "statuspage/HtmlOut.h"

#include <charconv>
#include <cmath>

#include "util/StringUtil.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `text`
// (no overlong forms, no surrogates, nothing above U+10FFFF); 0 when the
// bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The second byte must fall in [low, high]: normally the continuation range 0x80–0xBF, narrowed
  // below for the lead bytes whose full range would allow overlong forms, surrogates or code
  // points past U+10FFFF. For example, E0 80 80 fails because 0x80 < 0xA0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. Leads from
  // 0xF5 upward and stray continuation bytes (0x80–0xBF) fall to the else branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected, so "ok\xE4\xB8" ends in two replacement
  // characters rather than reading past the view.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // The second byte was already checked against the narrowed range, so the remaining bytes only
  // need to be plain continuation bytes.
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Tab, line feed and carriage return are kept as they are; every other C0 control and DEL
        // (0x7F) becomes U+FFFD.
        case '\t':
        case '\n':
        case '\r': out += static_cast<char>(c); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // On an invalid sequence only a single byte is replaced and the walk resumes at the next one.
    // Because of this, "\xE4\xB8<" gives two replacements followed by "&lt;", and the '<' is not
    // swallowed into a bad sequence.
    std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // Reserves an extra eighth for the growth from entities. This only sizes the buffer; the output
  // can still grow past it.
  out.reserve(text.size() + text.size() / 8);
  AppendEscaped(out, text);
  return out;
}

std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // The high nibble is written first, then the low one. For example, byte 0xE4 becomes "%E4".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

CHtmlOut& CHtmlOut::Text(std::string_view text) {
  AppendEscaped(out_, text);
  return *this;
}

CHtmlOut& CHtmlOut::TextCut(std::string_view text, std::size_t maxBytes) {
  // The cut is made on the raw bytes before escaping, so maxBytes limits the input and not the
  // escaped output: "<<<<" cut to 2 gives "&lt;&lt;…".
  std::string_view cut = CutUtf8(text, maxBytes);
  AppendEscaped(out_, cut);
  // The ellipsis is added only when the cut actually shortened the text; a text that fits, or an
  // empty one, gets no marker.
  if (cut.size() < text.size()) out_ += "…";
  return *this;
}

CHtmlOut& CHtmlOut::Number(long long value) {
  // 24 characters is enough for any long long; the longest is 20, including the minus sign.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, end);
  return *this;
}

CHtmlOut& CHtmlOut::Decimal(double value, int decimals) {
  // NaN and infinity are written as 0, so the output is always a plain number.
  if (!std::isfinite(value)) value = 0;
  char digits[48];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  // When the fixed form does not fit in 48 characters, the value goes through Number instead.
  if (error != std::errc()) return Number(static_cast<long long>(value));
  out_.append(digits, end);
  return *this;
}

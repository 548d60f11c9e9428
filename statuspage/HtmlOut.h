#pragma once
// Building HTML (and the SVG inside it) so that no outside text can turn
// into markup. Markup is written only from string literals: the constructor
// of CHtmlOut::Markup is consteval, so a text made at run time cannot be
// passed as markup and does not compile. Every other text (task names,
// reasons, output, ids, times) goes through Text(), which escapes it here
// and nowhere else; it is safe both as element content and inside a
// double-quoted attribute value. Numbers are written by Number()/Decimal().
//
// A plain value; not shared between threads.

#include <cstddef>
#include <string>
#include <string_view>

// The text as HTML: & < > " ' as character references, bytes that are not
// valid UTF-8 and control characters other than tab, line feed and
// carriage return as U+FFFD.
std::string EscapeHtml(std::string_view text);

// The text percent-encoded for one segment of a URL path (everything but
// the unreserved characters A-Z a-z 0-9 - . _ ~).
std::string PercentEncodeSegment(std::string_view text);

class CHtmlOut {
 public:
  struct Markup {
    consteval Markup(const char* literal) : text(literal) {}  // NOLINT: implicit on purpose
    const char* text;
  };

  CHtmlOut& operator<<(Markup markup) {
    out_ += markup.text;
    return *this;
  }
  // Outside text, escaped.
  CHtmlOut& Text(std::string_view text);
  // At most `maxBytes` bytes of the text (not splitting a character),
  // followed by "…" when it was longer; escaped.
  CHtmlOut& TextCut(std::string_view text, std::size_t maxBytes);
  CHtmlOut& Number(long long value);
  // A number with `decimals` digits after the point ("12.5").
  CHtmlOut& Decimal(double value, int decimals = 1);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  std::string out_;
};

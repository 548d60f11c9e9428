#pragma once
// Small text helpers shared by every subsystem.

#include <string>
#include <string_view>

// True for blank, tab, CR, LF, vertical tab and form feed.
bool IsBlankChar(char c);

// `text` without white space at either end.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);

// ASCII case-insensitive comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

// The decimal integer at the start of `text` after leading white space, with
// an optional sign; 0 when it does not begin with a number. Saturates instead
// of overflowing.
long long LeadingInteger(std::string_view text);

// Replaces every occurrence of `from` by `to`.
std::string ReplaceAll(std::string_view text, char from, char to);

// The bytes of `bytes` as lower-case hexadecimal digits, two per byte.
std::string ToLowerHex(std::string_view bytes);

// Cuts `text` to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

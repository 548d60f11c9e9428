#pragma once
// Conversions between code pages and wide (UTF-16) text, on iconv.
//
// Code page numbers follow the conventions the web application's data uses:
// 936 is GBK (CP936), 65001 and 0 (the process code page) are UTF-8.
// Nothing here throws: bytes that are not valid in the source code page
// become U+FFFD, characters the target code page cannot hold become "?".

#include <string>
#include <string_view>

inline constexpr int CP_GBK = 936;
inline constexpr int CP_UTF8 = 65001;
inline constexpr int CP_PROCESS = 0;  // the process code page, UTF-8 here

// Decodes `text` in `codePage` into UTF-16.
std::u16string ToWide(std::string_view text, int codePage);

// Encodes UTF-16 `text` into `codePage`.
std::string FromWide(std::u16string_view text, int codePage);

// Re-encodes `text` from one code page into another (through UTF-16, with the
// replacement rules above). Returns the text unchanged when both are the same
// code page and it is valid there.
std::string ConvertCodePage(std::string_view text, int fromCodePage, int toCodePage);

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Text that a child process printed, as UTF-8: kept when it is UTF-8
// already, otherwise read in the database's code page `dbCodePage`, which
// the web application's scripts print in.
std::string ChildOutputToUtf8(std::string_view text, int dbCodePage);

// Shorthands for texts that cross the database boundary: the database keeps
// its text in `dbCodePage`, everything in memory and in the log is UTF-8.
inline std::string DbTextToUtf8(std::string_view text, int dbCodePage) {
  return ConvertCodePage(text, dbCodePage, CP_UTF8);
}
inline std::string Utf8ToDbText(std::string_view text, int dbCodePage) {
  return ConvertCodePage(text, CP_UTF8, dbCodePage);
}

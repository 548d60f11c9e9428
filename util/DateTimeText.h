#pragma once
// Dates and times of a broken-down time as text, digit by digit: the bytes
// of printf's "%04d-%02d-%02d" and "%02d:%02d:%02d" (and of strftime's
// "%Y-%m-%d %H:%M:%S" for the years 1000 – 9999 of any clock), at a small
// part of their cost, for texts made on every run and every log line.
//
// Any thread: nothing shared.

#include <cstdio>
#include <ctime>
#include <string>

namespace date_time_text_detail {

// `value` (0 – 99) as two digits.
inline void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace date_time_text_detail

// Appends "YYYY-MM-DD".
inline void AppendDateText(std::string& out, const std::tm& parts) {
  using date_time_text_detail::AppendTwoDigits;
  const int year = parts.tm_year + 1900;
  if (year < 1000 || year > 9999) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, parts.tm_mon + 1, parts.tm_mday);
    out.append(text, length > 0 ? static_cast<size_t>(length) : 0);
    return;
  }
  AppendTwoDigits(out, year / 100);
  AppendTwoDigits(out, year % 100);
  out.push_back('-');
  AppendTwoDigits(out, parts.tm_mon + 1);
  out.push_back('-');
  AppendTwoDigits(out, parts.tm_mday);
}

// Appends "HH:MM:SS".
inline void AppendTimeText(std::string& out, const std::tm& parts) {
  using date_time_text_detail::AppendTwoDigits;
  AppendTwoDigits(out, parts.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, parts.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, parts.tm_sec);
}

// Appends "YYYY-MM-DD<separator>HH:MM:SS".
inline void AppendDateTimeText(std::string& out, const std::tm& parts, char separator) {
  AppendDateText(out, parts);
  out.push_back(separator);
  AppendTimeText(out, parts);
}

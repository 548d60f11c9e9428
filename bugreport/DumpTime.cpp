/*
 * Reads the 14-digit YYYYmmddHHMMSS field of a dump file name and turns it into seconds since
 * 1970. The field lies between the last "_" and the last "." of the final path component. Each
 * part is checked against the real calendar. The result is then converted as local time through
 * mktime and kept only when it fits 32 unsigned bits.
 */
#include "bugreport/DumpTime.h"

#include <ctime>
#include <limits>

namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February of a leap year has 29 days; month is 1-based, so April reads kDays[3] = 30 and
  // rejects day 31.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `text`; `text` holds them.
int Digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::optional<std::uint32_t> DumpTimeFromName(std::string_view path) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t underscore = name.rfind('_');
  const size_t begin = underscore == std::string_view::npos ? 0 : underscore + 1;
  const size_t dot = name.rfind('.');
  const size_t end = dot == std::string_view::npos ? name.size() : dot;
  // end < begin when the last "." comes before the last "_", as in "a.b_c". The length check also
  // rejects "x_20240315093000.tar.dmp", whose field runs to the last "." and is 18 characters
  // long.
  if (end < begin || end - begin != 14) return std::nullopt;
  const std::string_view field = name.substr(begin, 14);
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }

  std::tm fields{};
  const int year = Digits(field, 0, 4);
  const int month = Digits(field, 4, 2);
  const int day = Digits(field, 6, 2);
  const int hour = Digits(field, 8, 2);
  const int minute = Digits(field, 10, 2);
  const int second = Digits(field, 12, 2);
  // Year 1969 passes here because a local time can still fall in 1970 UTC: 1969-12-31 20:00 at
  // UTC-5 is 1970-01-01 01:00 UTC. The range check after mktime decides.
  if (year < 1969 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;  // the time-zone rules decide
  const std::time_t moment = std::mktime(&fields);
  // mktime gives -1 for a moment it cannot represent; -1 is out of range
  // anyway.
  if (moment < 0 || static_cast<std::uint64_t>(moment) > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // The largest accepted moment is 4294967295, which is 2106-02-07 06:28:15 UTC.
  return static_cast<std::uint32_t>(moment);
}

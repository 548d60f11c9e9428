/*
 * Parses, formats and converts local wall-clock dates held as plain calendar fields. The
 * civil-date helpers turn fields into day numbers and back, so serial seconds from 1899-12-30 and
 * day arithmetic never involve a time zone. Only LocalDateTimeOf, MomentOfLocal and LocalNow
 * consult the process's zone, through localtime_r and timegm. Parsing fills a scratch value and
 * copies it out only on success.
 */
#include "tasks/LocalDateTime.h"

#include <algorithm>
#include <cstdio>

#include "util/StringUtil.h"

namespace {

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year here; CivilFromDays adds that year back.
  y -= m <= 2;
  // Floor division into 400-year eras: for y = -1 the era is -1, not 0, which keeps yoe in 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Day number of the serial's day 0, which SerialSeconds subtracts; it is also tagLocalDateTime's
// default date.
const long long kDay0 = DaysFromCivil(1899, 12, 30);

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is leap, 1900 is not. `month` must be 1..12, which ParseDate checks
  // before calling.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Reads 1 to `maxDigits` digits at `pos`.
bool ReadNumber(std::string_view text, size_t& pos, size_t maxDigits, int& value) {
  size_t start = pos;
  value = 0;
  // Stops at maxDigits or at the first non-digit without failing, so callers check where pos ends:
  // "123" read with 2 digits leaves pos at 2.
  while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

bool ParseDate(std::string_view text, tagLocalDateTime& r) {
  size_t pos = 0;
  // The year must have exactly four digits; month and day take one or two.
  if (!ReadNumber(text, pos, 4, r.year) || pos != 4) return false;
  if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/')) return false;
  char separator = text[pos++];
  if (!ReadNumber(text, pos, 2, r.month)) return false;
  // The second separator must match the first, so "2024/03-05" fails.
  if (pos >= text.size() || text[pos++] != separator) return false;
  if (!ReadNumber(text, pos, 2, r.day) || pos != text.size()) return false;
  // 2023-02-29 fails through DaysInMonth, and years under 100 are rejected.
  return r.year >= 100 && r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= DaysInMonth(r.year, r.month);
}

bool ParseTime(std::string_view text, tagLocalDateTime& r) {
  size_t pos = 0;
  // Seconds default to 0 for "HH:MM"; "7:5" is read as 07:05:00.
  r.second = 0;
  if (!ReadNumber(text, pos, 2, r.hour)) return false;
  if (pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadNumber(text, pos, 2, r.minute)) return false;
  if (pos < text.size()) {
    if (text[pos++] != ':') return false;
    if (!ReadNumber(text, pos, 2, r.second) || pos != text.size()) return false;
  }
  return r.hour < 24 && r.minute < 60 && r.second < 60;
}

}  // namespace

bool ParseDateTimeText(std::string_view text, tagLocalDateTime& result) {
  text = TrimView(text);
  if (text.empty()) return false;
  tagLocalDateTime value;
  // Only the first blank splits date from time, and the rest is trimmed, so "2024-03-05   08:00"
  // parses. Without a blank, a colon marks a time alone, kept on the default date.
  size_t blank = text.find(' ');
  bool ok;
  if (blank != std::string_view::npos) {
    ok = ParseDate(text.substr(0, blank), value) && ParseTime(TrimView(text.substr(blank + 1)), value);
  } else if (text.find(':') != std::string_view::npos) {
    ok = ParseTime(text, value);
  } else {
    ok = ParseDate(text, value);
  }
  // On failure `result` keeps its old fields.
  if (ok) result = value;
  return ok;
}

long long SerialSeconds(const tagLocalDateTime& v) {
  // 1900-01-01 12:00:00 lies 2 days after day 0: 2*86400 + 43200 = 216000.
  long long days = DaysFromCivil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) - kDay0;
  return days * 86400 + v.hour * 3600LL + v.minute * 60LL + v.second;
}

tagLocalDateTime AddDays(const tagLocalDateTime& value, int days) {
  tagLocalDateTime result = value;
  // Only the date moves and the time of day is copied: 2024-02-28 10:00 plus 2 days is 2024-03-01
  // 10:00.
  long long z = DaysFromCivil(value.year, static_cast<unsigned>(value.month), static_cast<unsigned>(value.day)) + days;
  CivilFromDays(z, result.year, result.month, result.day);
  return result;
}

tagLocalDateTime LocalDateTimeOf(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  tagLocalDateTime v;
  v.year = local.tm_year + 1900;
  v.month = local.tm_mon + 1;
  v.day = local.tm_mday;
  v.hour = local.tm_hour;
  v.minute = local.tm_min;
  v.second = local.tm_sec;
  return v;
}

std::time_t MomentOfLocal(const tagLocalDateTime& value) {
  // Not mktime: it reads the zone again at every call (tzset), which other
  // threads' localtime_r must not see half done. The fields read as UTC,
  // moved by the zone's offset at that moment; near a change of offset the
  // other offset is tried too.
  std::tm parts{};
  parts.tm_year = value.year - 1900;
  parts.tm_mon = value.month - 1;
  parts.tm_mday = value.day;
  parts.tm_hour = value.hour;
  parts.tm_min = value.minute;
  parts.tm_sec = value.second;
  const std::time_t asUtc = timegm(&parts);
  auto offsetAt = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
  };
  auto fieldsAt = [&](std::time_t t) { return LocalDateTimeOf(t); };
  auto same = [&](const tagLocalDateTime& a) {
    return a.year == value.year && a.month == value.month && a.day == value.day && a.hour == value.hour &&
           a.minute == value.minute && a.second == value.second;
  };
  // The first guess takes the offset at asUtc. If a change of offset lies between asUtc and the
  // real moment, the second guess retries with the offset found at the first guess.
  std::time_t first = asUtc - offsetAt(asUtc);
  if (same(fieldsAt(first))) return first;
  std::time_t second = asUtc - offsetAt(first);
  if (same(fieldsAt(second))) return second;
  // A time the change of offset skipped: the moment as the offset before it counts.
  return std::max(first, second);
}

tagLocalDateTime LocalNow() { return LocalDateTimeOf(std::time(nullptr)); }

std::string FormatDate(const tagLocalDateTime& v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", v.year, v.month, v.day);
  return buffer;
}

std::string FormatDateTime(const tagLocalDateTime& v) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                v.second);
  return buffer;
}

std::string FormatTimeOfDay(const tagLocalDateTime& v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", v.hour, v.minute, v.second);
  return buffer;
}

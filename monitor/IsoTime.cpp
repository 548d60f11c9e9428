/*
 * Turns system_clock moments into local ISO 8601 text with the zone offset, and reads such text
 * back. Every formatter takes one path: LocalParts splits the moment with localtime_r,
 * AppendDateTimeText writes the date and time, and AppendOffset adds the offset from tm_gmtoff.
 * Parsing checks each field's place and range, converts with timegm and subtracts the written
 * offset.
 */
#include "monitor/IsoTime.h"

#include <cstdio>
#include <ctime>

#include "util/DateTimeText.h"

namespace {

using Clock = std::chrono::system_clock;

std::tm LocalParts(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

// Whole minutes are kept below 100 hours so that two digits suffice; the -1 in the list stands for
// the colon. 19800 s gives 330 minutes, "+05:30"; -12600 gives "-03:30"; 0 gives "+00:00".
void AppendOffset(std::string& out, long gmtoff) {
  out.push_back(gmtoff < 0 ? '-' : '+');
  int minutes = static_cast<int>((gmtoff < 0 ? -gmtoff : gmtoff) / 60 % (100 * 60));
  for (int value : {minutes / 60, -1, minutes % 60}) {
    if (value < 0) {
      out.push_back(':');
    } else {
      out.push_back(static_cast<char>('0' + value / 10));
      out.push_back(static_cast<char>('0' + value % 10));
    }
  }
}

std::string OffsetText(long gmtoff) {
  std::string text;
  AppendOffset(text, gmtoff);
  return text;
}

void AppendFormatted(std::string& out, Clock::time_point t, char separator, const char* beforeOffset) {
  std::tm parts = LocalParts(t);
  AppendDateTimeText(out, parts, separator);
  out += beforeOffset;
  AppendOffset(out, parts.tm_gmtoff);
}

std::string Format(Clock::time_point t, char separator, const char* beforeOffset) {
  std::string text;
  text.reserve(32);
  AppendFormatted(text, t, separator, beforeOffset);
  return text;
}

// Fails instead of reading past the end, so callers need no length check per field; `value` is
// meaningful only when true is returned.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Whole seconds the clock holds either side of the epoch (about 292 years).
constexpr long long kClockSeconds = 9'000'000'000LL;

std::optional<Clock::time_point> MomentOfMilliseconds(long long ms) {
  // The range is checked before the cast, so the conversion to the clock's own unit stays within
  // what it holds.
  if (ms < -kClockSeconds * 1000 || ms > kClockSeconds * 1000) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

std::string IsoLocalTime(Clock::time_point t) { return Format(t, 'T', ""); }

void AppendIsoLocalTime(std::string& out, Clock::time_point t) { AppendFormatted(out, t, 'T', ""); }

std::string DisplayLocalTime(Clock::time_point t) { return Format(t, ' ', " "); }

std::string LocalUtcOffset(Clock::time_point t) { return OffsetText(LocalParts(t).tm_gmtoff); }

std::optional<Clock::time_point> ParseIsoTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest valid text: nineteen for the date and time plus "Z".
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
      !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A second of 60 is let through for a leap second; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  long offset = 0;
  std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else {
    int zoneHours, zoneMinutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zoneHours) ||
        zone[3] != ':' || !Digits(zone, 4, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59) {
      return std::nullopt;
    }
    // timegm reads the fields as UTC, and subtracting the offset gives the instant:
    // "…T02:00:00+08:00" becomes 02:00 UTC less 28800 s, which is 18:00 UTC the day before.
    offset = (zoneHours * 60L + zoneMinutes) * 60L * (zone[0] == '-' ? -1 : 1);
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  std::time_t utc = timegm(&parts) - offset;
  if (utc < -kClockSeconds || utc > kClockSeconds) return std::nullopt;
  return Clock::from_time_t(utc);
}

std::string DisplayIsoTime(std::string_view text) {
  // Parsing only validates. The output is built from the text itself, so the writer's zone stays:
  // "…T02:00:00Z" shows as "… 02:00:00 +00:00".
  if (!ParseIsoTime(text)) return std::string();
  std::string shown(text.substr(0, 19));
  shown[10] = ' ';
  std::string_view zone = text.substr(19);
  return shown + " " + (zone == "Z" ? std::string("+00:00") : std::string(zone));
}

#pragma once
// Local wall-clock dates and times as the database writes them
// ("YYYY-MM-DD HH:MM:SS"), with calendar arithmetic: spans are counted in
// wall-clock days and seconds from the calendar fields, so a change of
// daylight saving time never moves a due moment.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

struct tagLocalDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Parses "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD" (midnight), "HH:MM:SS" or
// "HH:MM" (that time on 1899-12-30, day 0 of the date system); "/" may stand
// for "-"; blanks around the text are ignored. False for anything else, and
// for fields out of range (month 13, 30 February, hour 24, ...).
bool ParseDateTimeText(std::string_view text, tagLocalDateTime& result);

// Seconds since 1899-12-30 00:00:00 in the proleptic Gregorian calendar.
long long SerialSeconds(const tagLocalDateTime& value);

// The same moment `days` calendar days later (earlier when negative), at the
// same time of day.
tagLocalDateTime AddDays(const tagLocalDateTime& value, int days);

// The local date and time of `t`.
tagLocalDateTime LocalDateTimeOf(std::time_t t);
// The moment of a local date and time: in a repeated hour the earlier or the
// later one, in an hour that a change of offset skipped the moment it would
// be by the offset before the change. Safe beside other threads' local time
// calls (no mktime, which reloads the zone).
std::time_t MomentOfLocal(const tagLocalDateTime& value);

std::string FormatDate(const tagLocalDateTime& value);      // "%Y-%m-%d"
std::string FormatDateTime(const tagLocalDateTime& value);  // "%Y-%m-%d %H:%M:%S"
std::string FormatTimeOfDay(const tagLocalDateTime& value); // "%H:%M:%S"

// Where the scheduler takes "now" from: the system's local time, or a fixed
// or stepping clock in tests.
using LocalClock = std::function<tagLocalDateTime()>;
tagLocalDateTime LocalNow();

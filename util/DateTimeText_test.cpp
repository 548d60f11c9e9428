/*
 * Checks the digits written by hand against snprintf's output for the same fields, and against
 * strftime's where the year has four digits. Every case is built by Parts from plain calendar
 * numbers.
 */
#include "util/DateTimeText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Stores a calendar year and a month 1–12 the way tm counts them, as years since 1900 and months
// from 0, so 2026-12 becomes tm_year 126 and tm_mon 11. The other fields stay zero.
std::tm Parts(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return parts;
}

// The digits written one by one are printf's (and, for the years of any
// clock, strftime's) to the byte.
TEST(DateTimeText, TheTextIsPrintfsAndStrftimes) {
  // Years 999, 10000 and -1 go through AppendDateText's snprintf path, so they meet the same
  // format here; -1 prints as "-001".
  const std::tm cases[] = {
      Parts(2026, 12, 13, 2, 0, 0),  Parts(1970, 1, 1, 0, 0, 0),    Parts(2000, 2, 29, 23, 59, 59),
      Parts(2016, 12, 31, 23, 59, 60), Parts(1000, 10, 9, 8, 7, 6), Parts(9999, 12, 31, 23, 59, 59),
      Parts(999, 1, 2, 3, 4, 5),     Parts(10000, 1, 1, 0, 0, 0),   Parts(-1, 6, 15, 12, 30, 45),
  };
  for (const std::tm& parts : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    SCOPED_TRACE(expected);
    std::string text = "before ";
    AppendDateTimeText(text, parts, ' ');
    EXPECT_EQ(text, std::string("before ") + expected);
    std::string date;
    AppendDateText(date, parts);
    EXPECT_EQ(date, std::string(expected).substr(0, std::string(expected).find(' ')));
    std::string withT;
    AppendDateTimeText(withT, parts, 'T');
    EXPECT_EQ(withT, date + "T" + std::string(expected).substr(std::string(expected).find(' ') + 1));
    // The text is held to strftime's only for the four-digit years that the header promises.
    if (parts.tm_year + 1900 >= 1000 && parts.tm_year + 1900 <= 9999) {
      char stamped[64];
      size_t length = std::strftime(stamped, sizeof stamped, "%Y-%m-%d %H:%M:%S", &parts);
      EXPECT_EQ(std::string(stamped, length), expected);
    }
  }
}

}  // namespace

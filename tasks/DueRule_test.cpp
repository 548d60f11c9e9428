#include "tasks/DueRule.h"

#include <gtest/gtest.h>

namespace {

tagLocalDateTime At(const char* text) {
  tagLocalDateTime value;
  EXPECT_TRUE(ParseDateTimeText(text, value)) << text;
  return value;
}

}  // namespace

TEST(LocalDateTime, ParsesTheDatabaseFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"2026-12-11 08:00:00", true, "2026-12-11 08:00:00"},
      {"  2026/2/3 8:05  ", true, "2026-02-03 08:05:00"},
      {"2024-02-29", true, "2024-02-29 00:00:00"},
      {"08:00:00", true, "1899-12-30 08:00:00"},
      {"2023-02-29", false, ""},
      {"2026-13-01 00:00:00", false, ""},
      {"2026-12-11 24:00:00", false, ""},
      {"0000-00-00 08:00:00", false, ""},
      {"2026-12-11 08:00:00 x", false, ""},
      {"", false, ""},
      {"abc", false, ""},
  };
  for (const Case& c : cases) {
    tagLocalDateTime value;
    EXPECT_EQ(ParseDateTimeText(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatDateTime(value), c.formatted) << c.text;
    }
  }
}

TEST(LocalDateTime, CalendarArithmetic) {
  EXPECT_EQ(SerialSeconds(At("1899-12-30 00:00:00")), 0);
  EXPECT_EQ(SerialSeconds(At("1900-01-01 00:00:01")), 2 * 86400 + 1);
  EXPECT_EQ(FormatDate(AddDays(At("2024-03-01 10:00:00"), -1)), "2024-02-29");
  EXPECT_EQ(FormatDate(AddDays(At("2026-12-30 10:00:00"), 3)), "2027-01-02");
  EXPECT_EQ(FormatTimeOfDay(At("2026-12-30 07:08:09")), "07:08:09");
  // A span across a daylight-saving change is still whole days: the fields
  // alone count, not the zone.
  EXPECT_EQ(SerialSeconds(At("2026-03-30 08:00:00")) - SerialSeconds(At("2026-03-28 08:00:00")), 2 * 86400);
}

TEST(DueRule, FixedTimeTasksAreDueInTheirThirtySecondWindow) {
  // `due` is the due moment that the check at `now` meets, or null.
  const bool evenDay = SerialSeconds(At("2026-12-12 08:00:00")) / 86400 % 2 == 0;
  struct Case {
    const char* lastDate;
    const char* execTime;
    int interval;
    const char* now;
    const char* due;
  } cases[] = {
      // Yesterday at 08:00, daily: due from 08:00:00 to 08:00:29 today.
      {"2026-12-11", "08:00:00", 1, "2026-12-12 08:00:00", "2026-12-12 08:00:00"},
      {"2026-12-11", "08:00:00", 1, "2026-12-12 08:00:29", "2026-12-12 08:00:00"},
      {"2026-12-11", "08:00:00", 1, "2026-12-12 07:59:45", nullptr},
      {"2026-12-11", "08:00:00", 1, "2026-12-12 08:00:30", nullptr},
      // Started at 09:00 with the last run yesterday: nothing today, tomorrow at 08:00.
      {"2026-12-11", "08:00:00", 1, "2026-12-12 09:00:00", nullptr},
      {"2026-12-11", "08:00:00", 1, "2026-12-13 08:00:10", "2026-12-13 08:00:00"},
      // Weekly, last run ten days ago: due in four days, not before.
      {"2026-12-02", "08:00:00", 7, "2026-12-12 08:00:00", nullptr},
      {"2026-12-02", "08:00:00", 7, "2026-12-16 08:00:05", "2026-12-16 08:00:00"},
      {"2026-12-02", "08:00:00", 7, "2026-12-09 08:00:05", "2026-12-09 08:00:00"},
      // The same day as the last run is never due.
      {"2026-12-12", "08:00:00", 1, "2026-12-12 08:00:00", nullptr},
      // Never run: an empty date runs every day at its time.
      {"", "08:00:00", 1, "2026-12-12 08:00:01", "2026-12-12 08:00:00"},
      {"", "08:00:00", 1, "2026-12-12 08:01:00", nullptr},
      {"", "08:00:00", 2, "2026-12-12 08:00:00", evenDay ? "2026-12-12 08:00:00" : nullptr},
      // Unparsable texts are never due.
      {"0000-00-00", "08:00:00", 1, "2026-12-12 08:00:00", nullptr},
      {"2026-12-11", "", 1, "2026-12-12 00:00:00", "2026-12-12 00:00:00"},
      {"2026-12-11", "8h", 1, "2026-12-12 08:00:00", nullptr},
      // An interval below 1 counts as 1.
      {"2026-12-11", "08:00:00", 0, "2026-12-12 08:00:00", "2026-12-12 08:00:00"},
      // Across the end of a month and a leap day.
      {"2024-02-28", "23:59:50", 2, "2024-03-01 23:59:59", "2024-03-01 23:59:50"},
      // A window that crosses midnight: the moment belongs to the day before
      // the check that meets it.
      {"2026-12-12", "23:59:45", 1, "2026-12-14 00:00:10", "2026-12-13 23:59:45"},
      {"2026-12-12", "23:59:45", 1, "2026-12-14 00:00:15", nullptr},
      {"2026-12-12", "23:59:45", 1, "2026-12-13 00:00:10", nullptr},
      // The day after such a run is due again in the evening.
      {"2026-12-13", "23:59:45", 1, "2026-12-14 23:59:50", "2026-12-14 23:59:45"},
      // ... across the end of a month, of February in a leap year, and of a year.
      {"2026-11-29", "23:59:40", 1, "2026-12-01 00:00:05", "2026-11-30 23:59:40"},
      {"2024-02-27", "23:59:59", 2, "2024-03-01 00:00:28", "2024-02-29 23:59:59"},
      {"2026-12-30", "23:59:31", 1, "2027-01-01 00:00:00", "2026-12-31 23:59:31"},
      {"2026-12-24", "23:59:50", 7, "2027-01-01 00:00:10", "2026-12-31 23:59:50"},
  };
  for (const Case& c : cases) {
    std::optional<tagLocalDateTime> due = FixedTaskDueMoment(c.lastDate, c.execTime, c.interval, At(c.now));
    std::string where = std::string(c.lastDate) + " " + c.execTime + " every " + std::to_string(c.interval) +
                        " at " + c.now;
    EXPECT_EQ(IsFixedTaskDue(c.lastDate, c.execTime, c.interval, At(c.now)), c.due != nullptr) << where;
    ASSERT_EQ(due.has_value(), c.due != nullptr) << where;
    if (due) {
      EXPECT_EQ(FormatDateTime(*due), c.due) << where;
    }
  }
}

TEST(DueRule, TheRecordedStartKeepsTheDateOfTheDueMoment) {
  struct Case {
    const char* due;
    const char* now;
    const char* recorded;
  } cases[] = {
      {"2026-12-12 08:00:00", "2026-12-12 08:00:10", "2026-12-12 08:00:10"},
      {"2026-12-12 23:59:45", "2026-12-12 23:59:59", "2026-12-12 23:59:59"},
      {"2026-12-13 23:59:45", "2026-12-14 00:00:10", "2026-12-13 23:59:45"},
      {"2026-12-31 23:59:50", "2027-01-01 00:00:05", "2026-12-31 23:59:50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(RecordedStartTime(At(c.due), At(c.now))), c.recorded) << c.due << " " << c.now;
  }
}

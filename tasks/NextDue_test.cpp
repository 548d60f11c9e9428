/*
 * Tests the next-due helpers against the scheduler's own rule. Each expected next moment must
 * satisfy IsFixedTaskDue, and the second before it must not. Passed moments must all have their
 * 30-second window over, and timer ticks must fall on whole periods after their setting. Local
 * wall times must map to the same instants as the library across a change of offset. Cases are
 * tables run under SCOPED_TRACE, so a failure names its inputs.
 */
#include "tasks/NextDue.h"

#include <gtest/gtest.h>

#include "tasks/DueRule.h"
#include "tests/support/ScopedTimeZone.h"

namespace {

// Parses a test's date-time text. A text that does not parse fails the current test with that
// text, and the value is still returned as ParseDateTimeText left it.
tagLocalDateTime At(const char* text) {
  tagLocalDateTime value;
  EXPECT_TRUE(ParseDateTimeText(text, value)) << text;
  return value;
}

// Weekly trace: from a last run on 2026-11-01 at interval 7, the dues are Nov 8, 15, 22, 29, Dec 6
// and Dec 13. At 12:00 on Dec 13 the 03:00 window is long over, so the answer is Dec 20. Year end,
// February in a common and a leap year, and an empty lastDate are covered too.
TEST(NextDueTest, TheNextFixedMomentFollowsTheDueRule) {
  struct Case {
    const char* lastDate;
    const char* execTime;
    int interval;
    const char* now;
    const char* next;
  } cases[] = {
      {"2026-12-12", "02:00:00", 1, "2026-12-12 10:00:00", "2026-12-13 02:00:00"},
      {"2026-12-12", "02:00:00", 1, "2026-12-13 01:59:59", "2026-12-13 02:00:00"},
      {"2026-12-12", "02:00:00", 1, "2026-12-13 02:00:29", "2026-12-13 02:00:00"},  // due now
      {"2026-12-12", "02:00:00", 1, "2026-12-13 02:00:30", "2026-12-14 02:00:00"},  // missed: next day
      {"2026-12-10", "03:00:00", 7, "2026-12-13 12:00:00", "2026-12-17 03:00:00"},
      {"2026-11-01", "03:00:00", 7, "2026-12-13 12:00:00", "2026-12-20 03:00:00"},  // weeks behind
      {"2026-12-31", "23:59:45", 1, "2026-12-31 23:59:50", "2027-01-01 23:59:45"},
      {"2026-02-28", "12:00:00", 1, "2026-02-28 13:00:00", "2026-03-01 12:00:00"},
      {"2028-02-28", "12:00:00", 1, "2028-02-28 13:00:00", "2028-02-29 12:00:00"},
      {"", "08:00:00", 1, "2026-12-13 09:00:00", "2026-12-14 08:00:00"},  // never run: day 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lastDate) + " " + c.execTime + " /" + std::to_string(c.interval) + " at " + c.now);
    std::optional<tagLocalDateTime> next = NextFixedDue(c.lastDate, c.execTime, c.interval, At(c.now));
    ASSERT_TRUE(next);
    EXPECT_EQ(FormatDateTime(*next), c.next);
    // The scheduler's own rule holds at the moment shown and not a second before.
    EXPECT_TRUE(IsFixedTaskDue(c.lastDate, c.execTime, c.interval, *next));
    // The second before is built by changing only the time fields: SerialSeconds minus one is
    // split into hours, minutes and seconds, so 02:00:00 becomes 01:59:59 on the same date.
    tagLocalDateTime before = *next;
    long long serial = SerialSeconds(before) - 1;
    before.hour = static_cast<int>(serial / 3600 % 24);
    before.minute = static_cast<int>(serial / 60 % 60);
    before.second = static_cast<int>(serial % 60);
    // At midnight the split would wrap to 23:59:59 without going back a day, so that check is
    // skipped for a 00:00:00 moment.
    if (next->hour + next->minute + next->second > 0) {
      EXPECT_FALSE(IsFixedTaskDue(c.lastDate, c.execTime, c.interval, before));
    }
  }
}

// A month of 13, an hour of 25 and a date that is not numeric each give no moment.
TEST(NextDueTest, NoMomentForDatesOrTimesThatCannotBeRead) {
  for (auto [date, time] : {std::pair{"2026-13-01", "02:00:00"}, {"2026-12-12", "25:00:00"},
                            {"x", "02:00:00"}}) {
    EXPECT_FALSE(NextFixedDue(date, time, 1, At("2026-12-13 00:00:00"))) << date << " " << time;
  }
}

// The answer is the first tick strictly after now. At setAt itself, or at an exact tick, it moves
// a full period on. Five hours and one second gives the 21st quarter hour, and a now before setAt
// gives the first tick.
TEST(NextDueTest, TimerTicksComeAtWholePeriodsAfterTheirSetting) {
  using namespace std::chrono;
  system_clock::time_point set = system_clock::from_time_t(1765600000);
  EXPECT_EQ(NextTimerTick(set, minutes(15), set), set + minutes(15));
  EXPECT_EQ(NextTimerTick(set, minutes(15), set + minutes(14)), set + minutes(15));
  EXPECT_EQ(NextTimerTick(set, minutes(15), set + minutes(15)), set + minutes(30));
  EXPECT_EQ(NextTimerTick(set, minutes(15), set + hours(5) + seconds(1)), set + hours(5) + minutes(15));
  EXPECT_EQ(NextTimerTick(set, minutes(1), set - minutes(3)), set + minutes(1));
}

TEST(NextDueTest, SchedulesInWords) {
  EXPECT_EQ(FixedScheduleText(1, "02:00:00"), "daily at 02:00:00");
  EXPECT_EQ(FixedScheduleText(7, "03:00:00"), "every 7 days at 03:00:00");
  EXPECT_EQ(CycleScheduleText(1), "every minute");
  EXPECT_EQ(CycleScheduleText(15), "every 15 minutes");
}

// The limit keeps the latest. From 2026-12-10 daily with no bound, the dues of Dec 11, 12 and 13
// have all passed at 09:00, and a limit of 2 drops the oldest.
TEST(NextDueTest, PassedMomentsAreThoseWhoseWindowIsOverAfterTheBound) {
  struct Case {
    const char* lastDate;
    int interval;
    const char* after;  // "" for none
    const char* now;
    std::size_t limit;
    std::vector<std::string> moments;
  } cases[] = {
      // A stop across one daily moment.
      {"2026-12-12", 1, "2026-12-13 01:59:10", "2026-12-13 02:05:00", 10, {"2026-12-13 02:00:00"}},
      // The window is not over yet: the first check may still meet it.
      {"2026-12-12", 1, "2026-12-13 01:59:10", "2026-12-13 02:00:29", 10, {}},
      {"2026-12-12", 1, "2026-12-13 01:59:10", "2026-12-13 02:00:30", 10, {"2026-12-13 02:00:00"}},
      // The previous instance's last check met the moment: not missed.
      {"2026-12-12", 1, "2026-12-13 02:00:10", "2026-12-13 09:00:00", 10, {}},
      // Three days down; the bound keeps what the previous instance saw.
      {"2026-12-10", 1, "2026-12-10 12:00:00", "2026-12-13 09:00:00", 10,
       {"2026-12-11 02:00:00", "2026-12-12 02:00:00", "2026-12-13 02:00:00"}},
      {"2026-12-10", 1, "", "2026-12-13 09:00:00", 2, {"2026-12-12 02:00:00", "2026-12-13 02:00:00"}},
      // Weekly: only whole weeks after the last run count.
      {"2026-12-01", 7, "", "2026-12-13 09:00:00", 10, {"2026-12-08 02:00:00"}},
      {"2026-12-10", 7, "", "2026-12-13 09:00:00", 10, {}},
      {"not a date", 1, "", "2026-12-13 09:00:00", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lastDate) + " /" + std::to_string(c.interval) + " after " + c.after + " at " + c.now);
    std::optional<tagLocalDateTime> after;
    // An empty after text means no bound is passed.
    if (*c.after != 0) after = At(c.after);
    std::vector<std::string> got;
    for (const tagLocalDateTime& m : PassedFixedDues(c.lastDate, "02:00:00", c.interval, after, At(c.now), c.limit)) {
      got.push_back(FormatDateTime(m));
      EXPECT_TRUE(DueWindowPassed(m, At(c.now)));
    }
    EXPECT_EQ(got, c.moments);
  }
}

// MomentOfLocal must round-trip through LocalDateTimeOf and agree with LocalMoment on both sides
// of each change of offset, and for a date in 1999.
TEST(NextDueTest, TheMomentOfALocalTimeIsTheLibrarysAlsoAcrossAChangeOfOffset) {
  CScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  for (const char* text : {"2026-12-13 08:00:00", "2026-03-29 01:59:59", "2026-03-29 03:00:00", "2026-06-01 12:00:00",
                           "2026-10-25 03:00:00", "2026-10-25 01:59:59", "1999-12-31 23:59:59"}) {
    SCOPED_TRACE(text);
    tagLocalDateTime local = At(text);
    std::time_t t = MomentOfLocal(local);
    EXPECT_EQ(FormatDateTime(LocalDateTimeOf(t)), text);
    EXPECT_EQ(t, LocalMoment(local.year, local.month, local.day, local.hour, local.minute, local.second));
  }
  // 02:30 on the last Sunday of March does not exist: an hour after 01:30.
  EXPECT_EQ(MomentOfLocal(At("2026-03-29 02:30:00")), MomentOfLocal(At("2026-03-29 01:30:00")) + 3600);
}

}  // namespace

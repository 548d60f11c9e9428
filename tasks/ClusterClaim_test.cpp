/*
 * Checks JudgeScheduledRun and IntervalTolerance against tables of rows and expected verdicts: a
 * daily task's due moment, the same moment with a lost start write of its own, an interval task
 * with a one-minute period, and the tolerance's bounds. Each case carries a reason that is printed
 * when it fails.
 */
#include "tasks/ClusterClaim.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but still returns a default-constructed value.
tagLocalDateTime At(const char* text) {
  tagLocalDateTime value;
  EXPECT_TRUE(ParseDateTimeText(text, value)) << text;
  return value;
}

// The leading true means the row exists; the "row gone" case below passes false instead.
tagTaskRowStatus Row(const char* flag, const char* lastExec) { return {true, flag, lastExec}; }

TEST(ClusterClaim, ADailyRunHappensOnceForItsDueMoment) {
  tagScheduledRun daily;
  daily.dueMoment = At("2026-12-13 10:00:00");
  // Twenty seconds past the due moment: a start at or after 10:00:00 is this moment's run, while
  // 09:59:59 is not.
  const tagLocalDateTime now = At("2026-12-13 10:00:20");
  struct Case {
    tagTaskRowStatus row;
    bool sessionIsNew;
    ClaimVerdict verdict;
    const char* why;
  } const cases[] = {
      {Row("1", "2026-12-12 10:00:04"), false, ClaimVerdict::Run, "yesterday's run"},
      {Row("1", "2026-12-13 10:00:00"), false, ClaimVerdict::DoneElsewhere, "run at the due moment"},
      {Row("0", "2026-12-13 10:00:07"), true, ClaimVerdict::DoneElsewhere, "runs elsewhere since the due moment"},
      {Row("2", "2026-12-13 09:59:59"), false, ClaimVerdict::Run, "a run just before the moment is not its run"},
      {Row("", ""), false, ClaimVerdict::Run, "never ran"},
      {Row("1", "not a time"), false, ClaimVerdict::Run, "unreadable start"},
      {{false, "", ""}, false, ClaimVerdict::Run, "row gone"},
      // The row says a run goes on and this session is new: that run's
      // installation may not have taken its lock again yet.
      {Row("0", "2026-12-12 10:00:04"), true, ClaimVerdict::NotNow, "going on, session new"},
      {Row("0", "2026-12-12 10:00:04"), false, ClaimVerdict::Run, "going on, session old: that run died"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeScheduledRun(c.row, daily, now, c.sessionIsNew), c.verdict) << c.why;
  }

  // This installation tried to record the start 10:00:07 and lost the
  // answer: a row that shows it and still says started shows no run.
  daily.ownAttempt = "2026-12-13 10:00:07";
  // With ownAttempt set, a flag "0" row at exactly that second counts only as the lost write, so
  // the run still happens. A flag "1" row at that second, or any later start, shows that a run
  // took place.
  const Case attempts[] = {
      {Row("0", "2026-12-13 10:00:07"), true, ClaimVerdict::Run, "its own start landed, nothing ran"},
      {Row("1", "2026-12-13 10:00:07"), false, ClaimVerdict::DoneElsewhere, "a run of that second has ended"},
      {Row("0", "2026-12-13 10:00:09"), false, ClaimVerdict::DoneElsewhere, "another start since"},
      {Row("1", "2026-12-12 10:00:04"), false, ClaimVerdict::Run, "its start never landed"},
  };
  for (const Case& c : attempts) {
    EXPECT_EQ(JudgeScheduledRun(c.row, daily, now, c.sessionIsNew), c.verdict) << c.why;
  }
}

TEST(ClusterClaim, AnIntervalTaskRunsOncePerPeriodAcrossInstallations) {
  tagScheduledRun every;
  every.interval = 60s;
  // A tenth of 60 s is 6 s, capped at 5 s. Against now 10:01:00, a start at 10:00:05 lies 55 s
  // back and gives Run. A start at 10:00:06 lies 54 s back and gives DoneElsewhere.
  ASSERT_EQ(IntervalTolerance(60s), 5s);
  const tagLocalDateTime now = At("2026-12-13 10:01:00");
  struct Case {
    const char* lastExec;
    ClaimVerdict verdict;
    const char* why;
  } const cases[] = {
      {"2026-12-13 10:00:00", ClaimVerdict::Run, "a whole period ago"},
      {"2026-12-13 10:00:05", ClaimVerdict::Run, "within the tolerance: a late tick, or the recorded second"},
      {"2026-12-13 10:00:06", ClaimVerdict::DoneElsewhere, "this period's run happened"},
      {"2026-12-13 10:00:59", ClaimVerdict::DoneElsewhere, "just ran on another installation"},
      {"2026-12-13 10:01:30", ClaimVerdict::DoneElsewhere, "another machine's clock a little ahead"},
      {"2026-12-13 10:03:00", ClaimVerdict::Run, "a start a whole period ahead is a wrong clock"},
      {"2026-12-12 10:00:00", ClaimVerdict::Run, "long ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeScheduledRun(Row("1", c.lastExec), every, now, false), c.verdict) << c.why;
  }
}

TEST(ClusterClaim, TheToleranceIsATenthOfThePeriodWithinItsBounds) {
  struct Case {
    std::chrono::milliseconds interval, tolerance;
  } const cases[] = {{60s, 5s}, {3600s, 5s}, {30s, 3s}, {10s, 2s}, {3s, 1500ms}, {1s, 500ms}};
  // For 10 s, a tenth (1 s) rises to the 2 s floor. For 3 s, the floor of 2 s is then capped at
  // half the period, 1.5 s.
  for (const Case& c : cases) EXPECT_EQ(IntervalTolerance(c.interval), c.tolerance) << c.interval.count();
}

}  // namespace

/*
 * Records one missed moment for each reason, all for the same task. After each one it checks the
 * service log and the newest run-history record; after all four it checks the metrics and the
 * history table.
 */
#include "monitor/MissedRuns.h"

#include <gtest/gtest.h>

#include "monitor/Metrics.h"
#include "monitor/RunRecorder.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestLogFolder.h"

namespace {

using Clock = std::chrono::system_clock;

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(MissedRunsTest, EachMissedMomentIsLoggedRecordedAndCounted) {
  // CST-8 sets local time to UTC+8, so the due moment prints as 2026-12-14 02:00:00 and shows
  // +08:00 in the table.
  CScopedTimeZone zone("CST-8");
  CTestLogFolder folder;
  std::string runs = folder.root + "/logs/runs";
  ConfigureRunHistory(runs, 30, "web-1");
  CMetrics::Instance().Reset();

  struct Case {
    MissedReason reason;
    const char* code;
    const char* words;
  } cases[] = {
      {MissedReason::NotRunning, "not-running", "服务未运行"},
      {MissedReason::StillRunning, "still-running", "上次的执行仍在进行"},
      {MissedReason::LateCheck, "late-check", "定时检查未能按时进行"},
      {MissedReason::Undecided, "undecided", "未能判定该任务是否已在其他服务器执行"},
  };
  Clock::time_point due = Clock::from_time_t(LocalMoment(2026, 12, 14, 2, 0, 0));
  Clock::time_point found = due + std::chrono::hours(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordMissedRun({"3", "备份", due, c.reason}, found);
    EXPECT_TRUE(folder.LogHas(std::string("任务3(备份)错过了2026-12-14 02:00:00的执行：") + c.words));
    // All four records share one end time. ReadLastRuns reverses a day's records before its stable
    // sort by end, so the line written last, this case's, comes first.
    std::vector<tagRunRecord> last = ReadLastRuns(runs, "3", 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].Result, kRunMissed);
    EXPECT_EQ(last[0].Reason, c.code);
    EXPECT_EQ(last[0].Due, due);
    EXPECT_EQ(last[0].End, found);
    EXPECT_EQ(last[0].Trigger, RunTrigger::Schedule);
    EXPECT_EQ(last[0].Installation, "web-1");
  }
  std::string text = CMetrics::Instance().Render("v");
  // Four calls for one task give a count of 4, and the last missed timestamp is the found moment,
  // seven hours after the due moment.
  EXPECT_TRUE(Has(text, "vovoderoza_missed_runs_total{task_id=\"3\",task_name=\"备份\"} 4")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_last_missed_timestamp_seconds{task_id=\"3\",task_name=\"备份\"} " +
                            std::to_string(Clock::to_time_t(found))))
      << text;
  // The history is a table too: the moment stands where a start would.
  std::string table = FormatRunTable(ReadLastRuns(runs, "3", 1));
  // The newest record belongs to the last case, hence undecided in the reason column.
  EXPECT_NE(table.find("\n2026-12-14 02:00:00 +08:00  3     备份  schedule  -        -     missed  -       undecided\n"),
            std::string::npos)
      << table;
  // Clears the configured history folder and the shared metrics so later tests see neither.
  ConfigureRunHistory("", 30, "");
  CMetrics::Instance().Reset();
}

}  // namespace

/*
 * Tests for CRecentRuns and PeekTaskId. The fixture writes run and missed records into a temporary
 * history directory through AppendRunRecord, under a fixed local zone, and keeps a copy of each in
 * `written`, so that a test can work out its expected answer from what it wrote. The tests check
 * four things: Since's span and output cut; its reading of whole appended lines and its fresh read
 * of a replaced day file; LastRuns' 2-second match and remembered lookups in older files; and
 * LastRunsOf's newest-first order and count.
 */
#include "statuspage/RecentRuns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "statuspage/StatusPageData.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::minutes;

class RecentRunsTest : public ::testing::Test {
 protected:
  // A finished run that ends two seconds after `start`, with a three-byte output whose OutputBytes
  // equals the head's length.
  tagRunRecord Run(const std::string& id, Clock::time_point start, short result = kRunSucceeded) {
    tagRunRecord r;
    r.TaskId = id;
    r.TaskName = "task " + id;
    r.Start = start;
    r.End = start + std::chrono::seconds(2);
    r.Result = result;
    r.OutputHead = "+OK";
    r.OutputBytes = 3;
    return r;
  }
  // A missed moment has no Start: Due is when it should have run, and End is when the miss was
  // found.
  tagRunRecord Missed(const std::string& id, Clock::time_point due, Clock::time_point found) {
    tagRunRecord r;
    r.TaskId = id;
    r.TaskName = "task " + id;
    r.Due = due;
    r.End = found;
    r.Result = kRunMissed;
    r.Reason = "not-running";
    return r;
  }
  void Append(const tagRunRecord& r) {
    ASSERT_TRUE(AppendRunRecord(dir.path(), r));
    written.push_back(r);
  }
  // Missed records get an "m" suffix, and the list is sorted, so comparisons do not depend on the
  // order in which records were read.
  static std::vector<std::string> Ids(const std::vector<tagRunRecord>& records) {
    std::vector<std::string> ids;
    for (const tagRunRecord& r : records) ids.push_back(r.TaskId + (r.Result == kRunMissed ? "m" : ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Names the day file by the local date of `t` under the fixture's zone, so a test can append a
  // partial line to that file, replace it or remove it.
  std::string DayFile(Clock::time_point t) {
    std::time_t s = Clock::to_time_t(t);
    std::tm parts{};
    localtime_r(&s, &parts);
    char name[32];
    std::strftime(name, sizeof name, "/%Y-%m-%d.jsonl", &parts);
    return dir.path() + name;
  }

  // Declared first so the zone is set before the other members are built and stays set for the
  // whole test.
  CScopedTimeZone zone{"CST-8"};
  TempDir dir;
  // Whole milliseconds, as the history keeps them.
  Clock::time_point now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
  std::vector<tagRunRecord> written;
};

// Each case pairs a line with PeekTaskId's answer. An id comes back only when the top-level
// task_id is a plain string that can be read without parsing, and a null id reads as the empty
// string. A nullopt means the id cannot be told that way, so ReadMatching falls back to a full
// parse.
TEST(PeekTaskIdTest, SeesTheIdOnlyWhereItIsPlain) {
  struct Case {
    std::string line;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"end":"x","output_head":"\"task_id\":\"9\"","task_id":"12","task_name":"a"})", "12"},
      {R"({"task_id":null,"task_name":"/task/x.php"})", ""},
      {R"({"task_id":"a\"b","task_name":"q"})", std::nullopt},
      {R"({"task_id": "12"})", "12"},  // another writer's spacing
      {R"({"task_id":"a","end":"x","task_id":null})", std::nullopt},  // twice: the parser keeps the last
      {R"({"extra":{"task_id":"z"},"task_name":"q"})", std::nullopt},  // a nested object's
      {R"({"extra":{"task_id":"z"},"task_id":"7"})", "7"},
      {R"({"task_name":"task_id","task_id":"8"})", "8"},  // a text that spells the name
      {R"({"task_id":"9","task_id":"3"})", std::nullopt},  // an escaped name
      {R"({"task_id":12})", std::nullopt},  // not a text
      {"not json at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PeekTaskId(c.line), c.id) << c.line;
}

// With the span starting 24 h ago, "old" ended 30 h ago and "c" was due 26 h ago. Both are left
// out, because a missed record is placed by its due moment and not by when it was found.
TEST_F(RecentRunsTest, SinceKeepsTheSpanAndReadsOnlyWhatWasAppended) {
  const Clock::time_point since = now - hours(24);
  Append(Run("old", now - hours(30)));
  Append(Run("a", now - hours(2)));
  Append(Missed("b", now - hours(3), now - hours(3)));
  Append(Missed("c", now - hours(26), now - hours(1)));  // found late, due before the span
  tagRunRecord big = Run("d", now - hours(23));
  // A head as long as the history keeps it must come back cut to kTimelineOutputBytes + 4, while
  // OutputBytes still shows the full 1 MiB.
  big.OutputHead = std::string(kRunOutputHeadBytes, 'z');
  big.OutputBytes = 1 << 20;
  Append(big);

  CRecentRuns runs(dir.path());
  std::vector<tagRunRecord> first = runs.Since(since);
  EXPECT_EQ(Ids(first), (std::vector<std::string>{"a", "bm", "d"}));
  for (const tagRunRecord& r : first) {
    EXPECT_LE(r.OutputHead.size(), kTimelineOutputBytes + 4);
    if (r.TaskId == "d") {
      EXPECT_EQ(r.OutputBytes, 1u << 20);
    }
  }

  // An appended record is read, a half-written line only once it is whole.
  Append(Run("e", now - minutes(5)));
  const std::string today = DayFile(now);
  std::string line = RunRecordToJson(Run("f", now - minutes(1)));
  {
    std::ofstream out(today, std::ios::app | std::ios::binary);
    // Twenty bytes with no newline: Since must skip this line until the rest and its newline are
    // written.
    out << line.substr(0, 20);
  }
  EXPECT_EQ(Ids(runs.Since(since)), (std::vector<std::string>{"a", "bm", "d", "e"}));
  {
    std::ofstream out(today, std::ios::app | std::ios::binary);
    out << line.substr(20) << "\n";
  }
  EXPECT_EQ(Ids(runs.Since(since)), (std::vector<std::string>{"a", "bm", "d", "e", "f"}));

  // A day file replaced by another is read again from its start.
  const std::string replacement = dir.path() + "/replacement";
  // The replacement file holds only "g". Renamed over today's file, it gets a new inode, so the
  // kept state of that day is dropped and the file is read from its start.
  WriteFileText(replacement, RunRecordToJson(Run("g", now - minutes(2))) + "\n");
  std::vector<std::string> expected = {"g"};
  // Records are filed by the local date of their End, so records from today's old file are gone
  // after the rename; records in other days' files still count if they are in the span.
  for (const tagRunRecord& r : written) {
    bool inSpan = (r.Result == kRunMissed ? *r.Due : r.End) >= since;
    if (inSpan && DayFile(r.End) != today) expected.push_back(r.TaskId + (r.Result == kRunMissed ? "m" : ""));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(std::rename(replacement.c_str(), today.c_str()), 0);
  EXPECT_EQ(Ids(runs.Since(since)), expected);
}

// "1" lies in the kept span and is matched despite an 800 ms offset. "2" started five days ago, so
// it must be looked up in an older file. The other "2" run, 12 days old, does not match that
// start, and the missed "2" record is skipped. "3" has no record at all.
TEST_F(RecentRunsTest, LastRunsFindsTheRunOfTheLastStartAlsoInOlderFiles) {
  const Clock::time_point since = now - hours(24);
  tagRunRecord recent = Run("1", now - hours(1), kRunFailed);
  recent.Reason = "PHP Execute Error";
  Append(recent);
  tagRunRecord weekly = Run("2", now - hours(24 * 5), kRunFailed);
  weekly.Reason = "进程执行时间超时";
  Append(weekly);
  Append(Run("2", now - hours(24 * 12), kRunFailed));
  Append(Missed("2", now - hours(24 * 4), now - hours(24 * 4)));

  CRecentRuns runs(dir.path());
  runs.Since(since);
  const std::map<std::string, Clock::time_point> wanted = {
      {"1", recent.Start + std::chrono::milliseconds(800)},  // the row's time has whole seconds
      {"2", weekly.Start},
      {"3", now - hours(3)},  // no record of it
  };
  std::map<std::string, tagRunRecord> found = runs.LastRuns(wanted, since);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["1"].Reason, "PHP Execute Error");
  EXPECT_EQ(found["2"].Reason, "进程执行时间超时");

  // Remembered: the older file is not read again for the same start.
  ASSERT_EQ(::unlink(DayFile(weekly.End).c_str()), 0);
  EXPECT_EQ(runs.LastRuns(wanted, since)["2"].Reason, "进程执行时间超时");
  // Another start is looked up afresh.
  std::map<std::string, Clock::time_point> later = wanted;
  // A different start is looked up again. The 12-day-old run exists and is found; nothing started
  // two days ago, so "2" is left out.
  later["2"] = now - hours(24 * 12);
  EXPECT_EQ(runs.LastRuns(later, since).count("2"), 1u);
  later["2"] = now - hours(24 * 2);
  EXPECT_EQ(runs.LastRuns(later, since).count("2"), 0u);
}

// Seven days of runs for "1" and for "10", two ids that share a prefix, plus an id with a quote
// that forces the full parse. A missed "1" found an hour ago has the newest End, so it comes
// first, ahead of the runs that started 2, 26 and 50 hours ago.
TEST_F(RecentRunsTest, LastRunsOfOneTaskNewestFirst) {
  for (int day = 6; day >= 0; --day) {
    Append(Run("1", now - hours(24 * day + 2)));
    Append(Run("10", now - hours(24 * day + 1)));
  }
  Append(Run("a\"b", now - hours(3)));
  Append(Missed("1", now - hours(5), now - hours(1)));

  CRecentRuns runs(dir.path());
  std::vector<tagRunRecord> last = runs.LastRunsOf("1", 4);
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[0].Result, kRunMissed);
  for (std::size_t i = 0; i < last.size(); ++i) {
    EXPECT_EQ(last[i].TaskId, "1");
    if (i > 0) {
      EXPECT_GT(last[i - 1].End, last[i].End);
    }
  }
  EXPECT_EQ(last[3].Start, Run("1", now - hours(24 * 2 + 2)).Start);
  // Seven runs and one missed record make all eight records of "1".
  EXPECT_EQ(runs.LastRunsOf("1", 100).size(), 8u);
  ASSERT_EQ(runs.LastRunsOf("a\"b", 5).size(), 1u);
  EXPECT_TRUE(runs.LastRunsOf("nothing", 5).empty());
}

}  // namespace

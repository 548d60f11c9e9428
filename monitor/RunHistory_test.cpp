#include "monitor/RunHistory.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::system_clock;

// A local moment, so that day files and time texts are predictable whatever
// the machine's zone.
Clock::time_point Local(int year, int month, int day, int hour, int minute, int second) {
  return Clock::from_time_t(LocalMoment(year, month, day, hour, minute, second));
}

tagRunRecord MakeRun(std::string id, Clock::time_point start, std::chrono::milliseconds took, short result) {
  tagRunRecord r;
  r.TaskId = std::move(id);
  r.TaskName = "task " + r.TaskId;
  r.Start = start;
  r.End = start + took;
  r.ExitCode = 0;
  r.Result = result;
  return r;
}

TEST(RunHistoryTest, RecordsSurviveTheRoundTripThroughOneLine) {
  Clock::time_point start = Local(2026, 12, 13, 2, 0, 0);
  tagRunRecord ok = MakeRun("7", start, std::chrono::milliseconds(1500), 1);
  ok.OutputBytes = 3;
  ok.OutputHead = "+OK";

  tagRunRecord killed = MakeRun("8", start, std::chrono::hours(1), 2);
  killed.ExitCode.reset();
  killed.Signal = 9;
  killed.Trigger = RunTrigger::RunNow;
  killed.Reason = "进程执行时间超时";
  killed.Installation = "web-2";

  tagRunRecord script = MakeRun("", start, std::chrono::milliseconds(5), 2);
  script.Trigger = RunTrigger::Script;
  script.TaskName = "/task/a.php";
  // Quotes, a line break and GBK bytes that are not UTF-8: still one valid line.
  script.OutputHead = "say \"hi\"\r\nthen \xC4\xE3\xBA\xC3";
  script.OutputBytes = 1 << 30;

  for (const tagRunRecord& r : {ok, killed, script}) {
    SCOPED_TRACE(r.TaskName);
    std::string line = RunRecordToJson(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::optional<tagRunRecord> back = RunRecordFromJson(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->TaskId, r.TaskId);
    EXPECT_EQ(back->TaskName, r.TaskName);
    EXPECT_EQ(back->Trigger, r.Trigger);
    EXPECT_EQ(back->Installation, r.Installation);
    EXPECT_EQ(back->Start, r.Start);
    EXPECT_EQ(back->End, r.End);
    EXPECT_EQ(back->ExitCode, r.ExitCode);
    EXPECT_EQ(back->Signal, r.Signal);
    EXPECT_EQ(back->Result, r.Result);
    EXPECT_EQ(back->Reason, r.Reason);
    EXPECT_EQ(back->OutputBytes, r.OutputBytes);
  }
  std::string line = RunRecordToJson(script);
  EXPECT_NE(line.find("\"start\":\"2026-12-13 02:00:00\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"duration_ms\":5"), std::string::npos) << line;
  // The bytes that are not UTF-8 became replacement characters, the rest stayed.
  EXPECT_EQ(RunRecordFromJson(line)->OutputHead, "say \"hi\"\r\nthen \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunHistoryTest, TheOutputHeadIsBoundedWithoutSplittingACharacter) {
  tagRunRecord r = MakeRun("1", Local(2026, 1, 1, 0, 0, 0), std::chrono::seconds(1), 2);
  r.OutputHead = "x" + std::string(kRunOutputHeadBytes, '\0');
  for (std::size_t i = 1; i < r.OutputHead.size(); i += 3) r.OutputHead.replace(i, 3, "中");
  r.OutputHead.resize(kRunOutputHeadBytes + 1);
  std::string head = RunRecordFromJson(RunRecordToJson(r))->OutputHead;
  EXPECT_LE(head.size(), kRunOutputHeadBytes);
  EXPECT_GE(head.size(), kRunOutputHeadBytes - 3);
  EXPECT_EQ(head.substr(head.size() - 3), "中");
}

TEST(RunHistoryTest, LinesThatAreNotRecordsAreSkipped) {
  for (const char* line : {"", "{", "[]", "{\"task_id\":\"1\"}", "{\"start_ms\":\"x\",\"end_ms\":1}"}) {
    EXPECT_FALSE(RunRecordFromJson(line)) << line;
  }
}

TEST(RunHistoryTest, LastRunsComeNewestFirstAcrossDaysAndPerTask) {
  TempDir dir;
  std::string runs = dir.path() + "/logs/runs";  // made by the first append
  std::vector<tagRunRecord> all = {
      MakeRun("1", Local(2026, 12, 11, 23, 59, 0), std::chrono::seconds(30), 1),
      MakeRun("2", Local(2026, 12, 11, 23, 59, 50), std::chrono::seconds(20), 2),  // ends on the 12th
      MakeRun("1", Local(2026, 12, 12, 8, 0, 0), std::chrono::seconds(1), 1),
      MakeRun("2", Local(2026, 12, 13, 8, 0, 0), std::chrono::seconds(1), 1),
      MakeRun("1", Local(2026, 12, 13, 9, 0, 0), std::chrono::seconds(1), 2),
  };
  for (const auto& r : all) ASSERT_TRUE(AppendRunRecord(runs, r));
  EXPECT_TRUE(FileExists(runs + "/2026-12-11.jsonl"));
  EXPECT_TRUE(FileExists(runs + "/2026-12-12.jsonl"));
  EXPECT_TRUE(FileExists(runs + "/2026-12-13.jsonl"));

  struct Case {
    std::string task;
    std::size_t count;
    std::vector<std::size_t> expected;  // indexes into `all`
  } cases[] = {
      {"", 10, {4, 3, 2, 1, 0}},
      {"", 2, {4, 3}},
      {"1", 10, {4, 2, 0}},
      {"2", 1, {3}},
      {"9", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + "/" + std::to_string(c.count));
    std::vector<tagRunRecord> got = ReadLastRuns(runs, c.task, c.count);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].TaskId, all[c.expected[i]].TaskId);
      EXPECT_EQ(got[i].Start, all[c.expected[i]].Start);
    }
  }

  std::string table = FormatRunTable(ReadLastRuns(runs, "1", 10));
  EXPECT_EQ(table.find("START"), 0u);
  EXPECT_NE(table.find("\n2026-12-13 09:00:00  1     task 1  schedule  1.000    0     failed"), std::string::npos)
      << table;
  EXPECT_NE(table.find("failed"), std::string::npos);
}

TEST(RunHistoryTest, OldDayFilesAreRemovedAndOtherFilesStay) {
  TempDir dir;
  std::string runs = dir.path();
  for (const char* name : {"2026-11-12.jsonl", "2026-11-13.jsonl", "2026-11-14.jsonl", "2026-12-13.jsonl",
                           "notes.txt", "2026-11-01.jsonl.bak", "2026-1-01.jsonl"}) {
    WriteFileText(runs + "/" + name, "x\n");
  }
  // Kept: the 30 days before the 13th of December, from the 13th of November on.
  EXPECT_EQ(RemoveOldRunFiles(runs, 30, Local(2026, 12, 13, 12, 0, 0)), 1);
  EXPECT_FALSE(FileExists(runs + "/2026-11-12.jsonl"));
  for (const char* name : {"2026-11-13.jsonl", "2026-11-14.jsonl", "2026-12-13.jsonl", "notes.txt",
                           "2026-11-01.jsonl.bak", "2026-1-01.jsonl"}) {
    EXPECT_TRUE(FileExists(runs + "/" + name)) << name;
  }
}

TEST(RunHistoryTest, ConcurrentAppendsNeverMixLines) {
  TempDir dir;
  Clock::time_point start = Local(2026, 12, 13, 10, 0, 0);
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tagRunRecord r = MakeRun(std::to_string(t), start, std::chrono::seconds(1), 1);
      r.OutputHead = std::string(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(AppendRunRecord(dir.path(), r));
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(dir.path() + "/2026-12-13.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::optional<tagRunRecord> r = RunRecordFromJson(line);
    ASSERT_TRUE(r) << "line " << lines << " is broken";
    EXPECT_EQ(r->OutputHead, std::string(3000, static_cast<char>('a' + std::stoi(r->TaskId))));
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace

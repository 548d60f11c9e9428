/*
 * Checks the run history's line format and its day files. RunRecordToJson and RunRecordFromJson
 * are checked against each other and, byte for byte, against a reference line built with jsoncpp;
 * damaged and pre-schema lines are fed to the reader. The file tests append records into a fresh
 * temporary folder and read them back, through the reading functions or line by line. Most tests
 * fix the zone with CScopedTimeZone and build moments with Local, so day file names and ISO texts
 * are known in advance; MakeRun supplies the base record that each test then changes.
 */
#include "monitor/RunHistory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "monitor/IsoTime.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestLogFolder.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::system_clock;

// A local moment, so that day files and time texts are predictable whatever
// the machine's zone.
Clock::time_point Local(int year, int month, int day, int hour, int minute, int second) {
  // Goes through LocalMoment, so a wall-clock time in the zone in force maps to a predictable day
  // file. Under UTC0, Local(2026,12,13,10,0,0) lands in 2026-12-13.jsonl.
  return Clock::from_time_t(LocalMoment(year, month, day, hour, minute, second));
}

// Every record made here has exit code 0 whatever its result, the name "task <id>" and an end
// `took` after its start; tests that need a missed run or other fields change them afterwards.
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

// Each record exercises a different mix of absent fields: an end by signal, a script run without a
// task id, a catch-up with a due moment, and a missed run with no start and no exit. CST-8 is the
// POSIX spelling of a zone eight hours east of UTC, hence the +08:00 offsets expected below.
TEST(RunHistoryTest, RecordsSurviveTheRoundTripThroughOneLine) {
  CScopedTimeZone zone("CST-8");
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

  tagRunRecord caughtUp = MakeRun("9", start + std::chrono::hours(7), std::chrono::seconds(2), 1);
  caughtUp.Trigger = RunTrigger::CatchUp;
  caughtUp.Due = start;

  tagRunRecord missed;
  missed.TaskId = "9";
  missed.TaskName = "nightly";
  missed.Due = start;
  missed.End = start + std::chrono::hours(7);
  missed.Result = kRunMissed;
  missed.Reason = "not-running";

  // OutputHead is left out of this loop because the script record's head changes on the way, its
  // invalid bytes being replaced; it is checked after the loop.
  for (const tagRunRecord& r : {ok, killed, script, caughtUp, missed}) {
    SCOPED_TRACE(r.TaskName);
    std::string line = RunRecordToJson(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::optional<tagRunRecord> back = RunRecordFromJson(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->TaskId, r.TaskId);
    EXPECT_EQ(back->TaskName, r.TaskName);
    EXPECT_EQ(back->Trigger, r.Trigger);
    EXPECT_EQ(back->Installation, r.Installation);
    EXPECT_EQ(back->Due, r.Due);
    EXPECT_EQ(back->Start, r.Start);
    EXPECT_EQ(back->End, r.End);
    EXPECT_EQ(back->ExitCode, r.ExitCode);
    EXPECT_EQ(back->Signal, r.Signal);
    EXPECT_EQ(back->Result, r.Result);
    EXPECT_EQ(back->Reason, r.Reason);
    EXPECT_EQ(back->OutputBytes, r.OutputBytes);
  }
  // The script run started at 02:00:00 local time and took 5 ms, so start carries the zone's
  // +08:00, duration_ms is 5, and its empty TaskId is written as null rather than as an empty
  // text.
  std::string line = RunRecordToJson(script);
  EXPECT_NE(line.find("\"start\":\"2026-12-13T02:00:00+08:00\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"duration_ms\":5"), std::string::npos) << line;
  EXPECT_NE(line.find("\"task_id\":null"), std::string::npos) << line;
  // A missed run: no start, no exit, no output; the moment and the reason.
  std::string missedLine = RunRecordToJson(missed);
  // The missed record ends seven hours after its due moment (02:00 plus 7 h gives 09:00+08:00),
  // while its never-set Start must still be written as null rather than as the epoch.
  for (const char* field : {"\"result\":\"missed\"", "\"reason\":\"not-running\"", "\"start\":null",
                            "\"duration_ms\":null", "\"exit_code\":null", "\"output_head\":null",
                            "\"due\":\"2026-12-13T02:00:00+08:00\"", "\"end\":\"2026-12-13T09:00:00+08:00\""}) {
    EXPECT_NE(missedLine.find(field), std::string::npos) << field << "\n" << missedLine;
  }
  // The bytes that are not UTF-8 became replacement characters, the rest stayed.
  EXPECT_EQ(RunRecordFromJson(line)->OutputHead, "say \"hi\"\r\nthen \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The line of a record as a general JSON writer makes it (compact, UTF-8
// kept), which is what every line of the history was until the writer of
// the records' own format replaced it.
std::string GeneralWriterLine(const tagRunRecord& record) {
  // The reference applies schema 1 field by field. A missed run nulls start, start_ms,
  // duration_ms, exit_code, signal, output_bytes and output_head; an empty task id or installation
  // becomes null; a success always has a null reason; any other Result value prints as "unknown".
  auto text = [](const std::string& t) {
    return IsValidUtf8(t) ? t : ConvertCodePage(t, CP_UTF8, CP_UTF8);
  };
  auto textOrNull = [&](const std::string& t) { return t.empty() ? Json::Value() : Json::Value(text(t)); };
  auto ms = [](Clock::time_point t) {
    return Json::Int64(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  const bool missed = record.Result == kRunMissed;
  const char* result = record.Result == kRunSucceeded ? "ok"
                       : record.Result == kRunFailed  ? "failed"
                       : missed                       ? "missed"
                                                      : "unknown";
  Json::Value v(Json::objectValue);
  v["schema"] = 1;
  v["task_id"] = textOrNull(record.TaskId);
  v["task_name"] = text(record.TaskName);
  v["trigger"] = RunTriggerName(record.Trigger);
  v["installation"] = textOrNull(record.Installation);
  v["due"] = record.Due ? Json::Value(IsoLocalTime(*record.Due)) : Json::Value();
  v["start"] = missed ? Json::Value() : Json::Value(IsoLocalTime(record.Start));
  v["end"] = IsoLocalTime(record.End);
  v["start_ms"] = missed ? Json::Value() : Json::Value(ms(record.Start));
  v["end_ms"] = ms(record.End);
  // Derived from the two millisecond counts: a 1500 ms run gives 1500, and a start before the
  // epoch gives a duration larger than the end's own count.
  v["duration_ms"] = missed ? Json::Value() : Json::Value(Json::Int64(ms(record.End) - ms(record.Start)));
  v["exit_code"] = record.ExitCode && !missed ? Json::Value(*record.ExitCode) : Json::Value();
  v["signal"] = record.Signal && !missed ? Json::Value(*record.Signal) : Json::Value();
  v["result"] = result;
  v["reason"] = record.Result == kRunSucceeded ? Json::Value() : textOrNull(record.Reason);
  v["output_bytes"] = missed ? Json::Value() : Json::Value(Json::UInt64(record.OutputBytes));
  // The head is first cut to kRunOutputHeadBytes on a character boundary and only then checked and
  // converted, so the bound applies to the raw bytes.
  v["output_head"] =
      missed ? Json::Value() : Json::Value(text(std::string(CutUtf8(record.OutputHead, kRunOutputHeadBytes))));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(v, &out);
  return out.str();
}

// Every byte of a line is what the general writer made of the same record,
// so readers of the history (and anything that compared lines) see no
// difference.
TEST(RunHistoryTest, ALineHasTheBytesOfTheGeneralWriter) {
  CScopedTimeZone zone("CST-8");
  const Clock::time_point start = Local(2026, 12, 13, 2, 0, 0);
  std::string everyByte;
  // everyByte holds 0x00 to 0xFF in order, so it is not UTF-8 and contains every control byte.
  // controls wraps each of the 32 control bytes in angle brackets, so an escape that swallowed or
  // merged a byte would change its neighbours.
  for (int c = 0; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += "<" + std::string(1, static_cast<char>(c)) + ">";
  struct Case {
    const char* name;
    std::function<void(tagRunRecord&)> change;
  } cases[] = {
      {"plain success", [](tagRunRecord&) {}},
      {"quotes, backslashes, slashes", [](tagRunRecord& r) {
         r.OutputHead = "say \"hi\" C:\\tmp\\ a/b </script>";
         r.TaskName = "\"\\/";
       }},
      {"every control byte and DEL", [&](tagRunRecord& r) { r.OutputHead = controls + "\x7f"; }},
      {"NUL bytes", [](tagRunRecord& r) { r.OutputHead = std::string("a\0b\0", 4); r.Reason = std::string("\0", 1); r.Result = kRunFailed; }},
      {"every byte value, so not UTF-8", [&](tagRunRecord& r) { r.OutputHead = everyByte; r.TaskName = everyByte; }},
      {"GBK bytes and cut sequences", [](tagRunRecord& r) {
         // Cut multibyte sequences and bytes that cannot start valid UTF-8, placed in three
         // different fields; both writers must replace them the same way.
         r.OutputHead = "then \xC4\xE3\xBA\xC3 \xE4\xB8 \xF0\x9F\x98";
         r.Installation = "web\xFF";
         r.Reason = "\xC0\xAF";
         r.Result = kRunFailed;
       }},
      {"CJK, four-byte and U+2028", [](tagRunRecord& r) {
         r.TaskName = "数据备份";
         // A four-byte character, the line separator and a literal U+FFFD are all valid UTF-8 and
         // must pass through unchanged.
         r.OutputHead = "进程执行时间超时 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xEF\xBF\xBD";
         r.Reason = "任务被强制结束";
         r.Result = kRunFailed;
       }},
      {"an output head beyond its bound", [](tagRunRecord& r) {
         // 1 byte plus 1024 pieces of four bytes gives 4097, one over the bound. The cut at 4096
         // keeps all 1024 中 and drops only the final line break.
         r.OutputHead = "x";
         while (r.OutputHead.size() <= kRunOutputHeadBytes) r.OutputHead += "中\n";
       }},
      {"a missed run: nulls", [&](tagRunRecord& r) {
         // The head and byte count are set only to show that a missed run writes them as null,
         // whatever they hold.
         r.Result = kRunMissed;
         r.Due = start;
         r.Start = {};
         r.ExitCode.reset();
         r.OutputHead = "never printed";
         r.OutputBytes = 7;
         r.Reason = "not-running";
       }},
      {"a missed run without a reason or a due moment", [](tagRunRecord& r) {
         // Without a reason, the missed run's reason is null, and its signal 9 is dropped like
         // every exit field of a missed run.
         r.Result = kRunMissed;
         r.Reason.clear();
         r.Signal = 9;
       }},
      {"a script run: no task id", [](tagRunRecord& r) {
         r.TaskId.clear();
         r.TaskName = "/task/a.php";
         r.Trigger = RunTrigger::Script;
       }},
      {"big and negative numbers", [](tagRunRecord& r) {
         // UINT64_MAX and INT_MIN must come out as exact integers. A start 1234567 ms before the
         // epoch makes start_ms negative and the duration the end's count plus 1234567.
         r.OutputBytes = UINT64_MAX;
         r.ExitCode = INT_MIN;
         r.Signal = INT_MAX;
         r.Result = kRunFailed;
         r.Start = Clock::time_point(std::chrono::milliseconds(-1234567));
       }},
      {"an unknown result, a catch-up, a success with a reason", [&](tagRunRecord& r) {
         // Result 0 is neither success, failure nor miss, so it prints as unknown and keeps its
         // reason; the due moment 30 hours back falls on the 11th, not on the run's day.
         r.Result = 0;
         r.Trigger = RunTrigger::CatchUp;
         r.Due = start - std::chrono::hours(30);
         r.Reason = "kept";
       }},
      {"a success drops its reason", [](tagRunRecord& r) {
         r.Reason = "2026-12-13 02:00:01";
         r.Trigger = RunTrigger::RunNow;
       }},
      {"empty texts", [](tagRunRecord& r) {
         r.TaskName.clear();
         r.OutputHead.clear();
         r.Installation.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same base, a 1500 ms success with an installation and a three-byte
    // head, and changes only what it is about.
    tagRunRecord r = MakeRun("7", start, std::chrono::milliseconds(1500), kRunSucceeded);
    r.Installation = "web-2";
    r.OutputBytes = 3;
    r.OutputHead = "+OK";
    c.change(r);
    EXPECT_EQ(RunRecordToJson(r), GeneralWriterLine(r));
  }
}

TEST(RunHistoryTest, TheOutputHeadIsBoundedWithoutSplittingACharacter) {
  tagRunRecord r = MakeRun("1", Local(2026, 1, 1, 0, 0, 0), std::chrono::seconds(1), 2);
  // After the replacements and the resize, the head is 1 + 1365 × 3 = 4096 bytes of whole
  // characters followed by one stray lead byte. The head read back must stay within 4096 bytes and
  // end on a whole 中, never on the stray byte.
  r.OutputHead = "x" + std::string(kRunOutputHeadBytes, '\0');
  for (std::size_t i = 1; i < r.OutputHead.size(); i += 3) r.OutputHead.replace(i, 3, "中");
  r.OutputHead.resize(kRunOutputHeadBytes + 1);
  std::string head = RunRecordFromJson(RunRecordToJson(r))->OutputHead;
  EXPECT_LE(head.size(), kRunOutputHeadBytes);
  // The lower bound lets the cut give up at most one three-byte character.
  EXPECT_GE(head.size(), kRunOutputHeadBytes - 3);
  EXPECT_EQ(head.substr(head.size() - 3), "中");
}

TEST(RunHistoryTest, LinesThatAreNotRecordsAreSkipped) {
  // In turn: nothing, broken JSON, an array, an object without times, a start_ms that is not a
  // number, a schema-1 success without a start, and time texts that are not ISO moments.
  for (const char* line : {"", "{", "[]", "{\"task_id\":\"1\"}", "{\"start_ms\":\"x\",\"end_ms\":1}",
                           "{\"schema\":1,\"result\":\"ok\",\"end\":\"2026-12-13T02:00:00+08:00\"}",
                           "{\"schema\":1,\"result\":\"ok\",\"start\":\"yesterday\",\"end\":\"today\"}"}) {
    EXPECT_FALSE(RunRecordFromJson(line)) << line;
  }
}

TEST(RunHistoryTest, DamagedNumbersAreNeitherThrownNorWrapped) {
  // start_ms is 1765562400000. The readable cases end at 1765562401000, 1000 ms later, which the
  // End minus Start check below relies on.
  const std::string head = "{\"schema\":1,\"task_id\":\"7\",\"result\":\"failed\",\"start_ms\":1765562400000,";
  // 9797530403000 ms is around the year 2280, UINT64_MAX does not fit a signed count, and a text
  // end in the year 9999 fares no better; these lines have no end and are rejected. The readable
  // lines carry an exit code beyond int, a signal that is not whole, a negative byte count and an
  // oversized result, each read as absent or zero.
  struct Case {
    std::string line;
    bool read;
  } cases[] = {
      // Moments the clock cannot hold: the record has no end.
      {head + "\"end_ms\":9797530403000}", false},
      {head + "\"end_ms\":18446744073709551615}", false},
      {head + "\"end_ms\":-9797530403000000}", false},
      {"{\"schema\":1,\"result\":\"missed\",\"end\":\"9999-12-31T23:59:59+00:00\"}", false},
      // Numbers out of their field's range are left out.
      {head + "\"end_ms\":1765562401000,\"exit_code\":1000000000000,\"signal\":2.5,\"output_bytes\":-5}", true},
      {"{\"result\":100000000000,\"start_ms\":1765562400000,\"end_ms\":1765562401000}", true},
  };
  for (const Case& c : cases) {
    std::optional<tagRunRecord> r = RunRecordFromJson(c.line);
    EXPECT_EQ(r.has_value(), c.read) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->End - r->Start, std::chrono::seconds(1)) << c.line;
    EXPECT_FALSE(r->ExitCode) << c.line;
    EXPECT_FALSE(r->Signal) << c.line;
    EXPECT_EQ(r->OutputBytes, 0u) << c.line;
  }
  // This line has no schema field, so its numeric result is read the pre-schema way; 100000000000
  // does not fit a short, and Result stays 0.
  EXPECT_EQ(RunRecordFromJson(cases[5].line)->Result, 0);
}

TEST(RunHistoryTest, LinesWrittenBeforeTheSchemaAreStillRead) {
  // A pre-schema line: a numeric result, the trigger spelled run-now, times both as offset-less
  // text and as milliseconds. The checks below match the millisecond fields: 1765562401500 −
  // 1765562400000 is the 1500 ms expected.
  std::string old =
      "{\"duration_ms\":1500,\"end\":\"2026-12-13 02:00:01\",\"end_ms\":1765562401500,\"exit_code\":0,"
      "\"output_bytes\":3,\"output_head\":\"+OK\",\"reason\":\"\",\"result\":1,\"start\":\"2026-12-13 02:00:00\","
      "\"start_ms\":1765562400000,\"task_id\":\"7\",\"task_name\":\"backup\",\"trigger\":\"run-now\"}";
  std::optional<tagRunRecord> r = RunRecordFromJson(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, kRunSucceeded);
  EXPECT_EQ(r->Trigger, RunTrigger::RunNow);
  EXPECT_EQ(r->Start, Clock::time_point(std::chrono::milliseconds(1765562400000)));
  EXPECT_EQ(r->End - r->Start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(r->Due);
  // Printed again, it has the schema's shape.
  std::string again = RunRecordToJson(*r);
  EXPECT_NE(again.find("\"schema\":1"), std::string::npos);
  EXPECT_NE(again.find("\"result\":\"ok\""), std::string::npos);
  // The old line's empty reason and its success each lead to a null reason in schema 1.
  EXPECT_NE(again.find("\"reason\":null"), std::string::npos);
  EXPECT_EQ(RunRecordsToJsonArray({}), "[]\n");
  // Each record sits on its own line, separated by a comma and a line break, with the brackets on
  // lines of their own and a final line end.
  EXPECT_EQ(RunRecordsToJsonArray({*r, *r}), "[\n" + again + ",\n" + again + "\n]\n");
}

TEST(RunHistoryTest, LastRunsComeNewestFirstAcrossDaysAndPerTask) {
  // Under UTC0 the wall-clock times below are the record times, so each record's end date names
  // its day file directly.
  CScopedTimeZone zone("UTC0");
  TempDir dir;
  std::string runs = dir.path() + "/logs/runs";  // made by the first append
  // The second record starts at 23:59:50 and runs 20 s, ending at 00:00:10 on the 12th, so it is
  // stored apart from the first; the files hold indexes {0}, {1, 2} and {3, 4}.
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

  // Newest first runs across files, newest file first; a count shortens the list, a task id
  // filters it, and an unknown id yields nothing.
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
  // Record 4 started at 09:00:00 UTC and ran 1 s with MakeRun's exit code 0, so its row shows
  // 1.000 and 0 even though the run failed.
  EXPECT_NE(table.find("\n2026-12-13 09:00:00 +00:00  1     task 1  schedule  1.000    0     failed"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("failed"), std::string::npos);
}

// The records of one task that ended since a moment, newest first, read
// from the day files of that moment on only (a record planted in an older
// file is never seen), whatever the task id holds.
TEST(RunHistoryTest, RunsEndedSinceAMomentAreReadFromTheNewestDayFilesOnly) {
  CScopedTimeZone zone("UTC0");
  TempDir dir;
  std::string runs = dir.path() + "/logs/runs";
  // The id holds a quote and a backslash, which the JSON line escapes, plus non-ASCII text; the
  // reader must still match it.
  const std::string odd = "a\"b\\c 任务";
  // Record 0 ends at 00:00:10 on the 13th; records 4 and 5 end at 07:00:01 and 07:00:02 on the
  // 14th.
  std::vector<tagRunRecord> all = {
      MakeRun("1", Local(2026, 12, 12, 23, 59, 50), std::chrono::seconds(20), 1),  // ends on the 13th
      MakeRun("1", Local(2026, 12, 13, 8, 0, 0), std::chrono::seconds(1), 2),
      MakeRun("11", Local(2026, 12, 13, 8, 0, 0), std::chrono::seconds(1), 1),
      MakeRun(odd, Local(2026, 12, 13, 8, 30, 0), std::chrono::seconds(1), 1),
      MakeRun("1", Local(2026, 12, 14, 7, 0, 0), std::chrono::seconds(1), 1),
      MakeRun("1", Local(2026, 12, 14, 7, 0, 0), std::chrono::seconds(2), 2),
  };
  for (const auto& r : all) ASSERT_TRUE(AppendRunRecord(runs, r));
  // A day file two days before the moment asked for: never read, although
  // (written by hand) it holds a record of the task ending later.
  tagRunRecord planted = MakeRun("1", Local(2026, 12, 14, 7, 30, 0), std::chrono::seconds(1), 1);
  {
    // The planted record ends on the 14th at 07:30:01, later than any real one, so it would come
    // first if this file were read.
    std::ofstream old(runs + "/2026-12-11.jsonl", std::ios::app);
    old << RunRecordToJson(planted) << "\n";
  }
  // Since 00:00 on the 13th, only the files from the 12th on are read, giving all four runs of
  // task 1. Since 08:00:01, record 1, which ends at exactly that moment, is still kept. Since
  // 07:00:02 on the 14th, only record 5 is left. A search for "1" never picks up task "11".
  struct Case {
    std::string task;
    Clock::time_point since;
    std::vector<std::size_t> expected;  // indexes into `all`
  } const cases[] = {
      {"1", Local(2026, 12, 13, 0, 0, 0), {5, 4, 1, 0}},
      {"1", Local(2026, 12, 13, 8, 0, 1), {5, 4, 1}},
      {"1", Local(2026, 12, 14, 7, 0, 2), {5}},
      {"1", Local(2026, 12, 15, 0, 0, 0), {}},
      {"11", Local(2026, 12, 13, 0, 0, 0), {2}},
      {odd, Local(2026, 12, 13, 0, 0, 0), {3}},
      {"9", Local(2026, 12, 13, 0, 0, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " since " + std::to_string(Clock::to_time_t(c.since)));
    std::vector<tagRunRecord> got = ReadRunsEndedSince(runs, c.task, c.since);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].TaskId, all[c.expected[i]].TaskId);
      EXPECT_EQ(got[i].Start, all[c.expected[i]].Start);
      EXPECT_EQ(got[i].End, all[c.expected[i]].End);
    }
  }
}

TEST(RunHistoryTest, TaskFactsAreTheNewestRunSuccessAndMissOfEachTask) {
  // No zone is set: Local and the day files both follow the machine's zone, so the records still
  // spread over the 11th, 12th and 13th.
  TempDir dir;
  tagRunRecord missed;
  missed.TaskId = "1";
  missed.TaskName = "task 1";
  missed.Due = Local(2026, 12, 12, 2, 0, 0);
  missed.End = Local(2026, 12, 12, 9, 0, 0);
  missed.Result = kRunMissed;
  missed.Reason = "not-running";
  std::vector<tagRunRecord> all = {
      MakeRun("1", Local(2026, 12, 11, 2, 0, 0), std::chrono::seconds(3), kRunSucceeded),
      missed,
      MakeRun("1", Local(2026, 12, 13, 2, 0, 0), std::chrono::seconds(4), kRunFailed),
      MakeRun("2", Local(2026, 12, 13, 3, 0, 0), std::chrono::seconds(1), kRunSucceeded),
      MakeRun("3", Local(2026, 12, 13, 4, 0, 0), std::chrono::seconds(1), kRunFailed),
  };
  for (const auto& r : all) ASSERT_TRUE(AppendRunRecord(dir.path(), r));
  // Task 1's newest run is the failure of the 13th, its only success lies in the 11th's file and
  // its miss in the 12th's, so all three files must be read. Task 9 has no record and gets no
  // entry.
  std::map<std::string, tagTaskHistoryFacts> facts = ReadTaskHistoryFacts(dir.path(), {"1", "3", "9"});
  ASSERT_EQ(facts.count("1"), 1u);
  EXPECT_EQ(facts["1"].LastRun->Start, all[2].Start);
  EXPECT_EQ(facts["1"].LastSuccess->Start, all[0].Start);
  EXPECT_EQ(facts["1"].LastMissed->Due, missed.Due);
  EXPECT_EQ(facts.count("2"), 0u);  // not asked for
  // Task 3 only ever failed, so it has a newest run but no success.
  EXPECT_TRUE(facts["3"].LastRun);
  EXPECT_FALSE(facts["3"].LastSuccess);
  EXPECT_EQ(facts.count("9"), 0u);
  // A small budget reads the newest day only.
  std::map<std::string, tagTaskHistoryFacts> newest = ReadTaskHistoryFacts(dir.path(), {"1"}, 1);
  EXPECT_TRUE(newest["1"].LastRun);
  EXPECT_FALSE(newest["1"].LastSuccess);
  EXPECT_FALSE(newest["1"].LastMissed);
}

TEST(RunHistoryTest, OldDayFilesAreRemovedAndOtherFilesStay) {
  TempDir dir;
  std::string runs = dir.path();
  // The last two names only look like day files, one with a suffix after .jsonl and one with a
  // one-digit month, so neither is ever removed.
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

// The service keeps its day file open from one record to the next; a file
// that logrotate renamed (with or without making the new one itself), that
// was cut to nothing, or removed with or without its folder, does not
// swallow the next record: it lands in the file of its day's name.
TEST(RunHistoryTest, TheKeptDayFileFollowsRotationAndRemoval) {
  CScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string runs = dir.path() + "/logs/runs";
  const std::string day = runs + "/2026-12-13.jsonl";
  const std::string nextDay = runs + "/2026-12-14.jsonl";
  // One object serves the whole test, as in the service, so each step checks what the next Append
  // does with the descriptor it kept open.
  CRunHistoryFile file(runs);
  int number = 0;
  // Appends one more record ending on the 13th (or the 14th) and returns its id.
  auto append = [&](bool onNextDay = false) {
    std::string id = std::to_string(++number);
    // The record's second is its number, so each record is distinct, and it falls on the 13th
    // unless the 14th is asked for.
    Clock::time_point start = Local(2026, 12, onNextDay ? 14 : 13, 10, 0, number);
    EXPECT_TRUE(file.Append(MakeRun(id, start, std::chrono::seconds(1), kRunSucceeded)));
    return id;
  };
  // Reads a file's task ids in line order; value() throws on a line that is not a record, which
  // fails the test.
  auto ids = [](const std::string& path) {
    std::vector<std::string> found;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) found.push_back(RunRecordFromJson(line).value().TaskId);
    return found;
  };
  using Ids = std::vector<std::string>;
  ::umask(022);

  // The umask just set is 022, which leaves 0640 untouched, so the mode check depends only on the
  // mode Append asks for.
  std::string first = append();
  std::string second = append();
  EXPECT_EQ(ids(day), (Ids{first, second}));
  struct stat info {};
  ASSERT_EQ(::stat(day.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // Renamed, no new file: the next record makes one.
  ASSERT_EQ(::rename(day.c_str(), (day + ".1").c_str()), 0);
  // The kept descriptor still points at the renamed file, and the stat of the name finds nothing,
  // so Append creates a new file and the third record starts it.
  std::string third = append();
  EXPECT_EQ(ids(day + ".1"), (Ids{first, second}));
  EXPECT_EQ(ids(day), Ids{third});
  // Renamed, and the new file made by the rotation.
  ASSERT_EQ(::rename(day.c_str(), (day + ".2").c_str()), 0);
  WriteFileText(day, "");
  // This time the name exists, but on another inode than the kept one, which the stored device and
  // inode reveal.
  std::string fourth = append();
  EXPECT_EQ(ids(day + ".2"), Ids{third});
  EXPECT_EQ(ids(day), Ids{fourth});
  // Cut to nothing in place: the next record is the file's first line.
  ASSERT_EQ(::truncate(day.c_str(), 0), 0);
  // Truncation keeps the inode, so the file is not reopened; a write at the old offset would leave
  // NUL bytes before the line, and the check finds none.
  std::string fifth = append();
  EXPECT_EQ(ReadFileText(day).find('\0'), std::string::npos);
  EXPECT_EQ(ids(day), Ids{fifth});
  // Removed, then the whole folder removed.
  ASSERT_EQ(::unlink(day.c_str()), 0);
  // After an unlink, and again after the whole logs folder is removed, Append remakes the folders
  // and the file.
  std::string sixth = append();
  EXPECT_EQ(ids(day), Ids{sixth});
  std::filesystem::remove_all(dir.path() + "/logs");
  std::string seventh = append();
  EXPECT_EQ(ids(day), Ids{seventh});
  // Another day, then a late record of the day before.
  std::string eighth = append(true);
  std::string ninth = append();
  EXPECT_EQ(ids(nextDay), Ids{eighth});
  EXPECT_EQ(ids(day), (Ids{seventh, ninth}));
}

// A record that cannot be written for want of its file is lost like one
// that a full disk refused: counted, and said once a record goes in again.
TEST(RunHistoryTest, ARecordWithoutAFileIsCountedAsLost) {
  CTestLogFolder folder;
  CScopedTimeZone zone("UTC0");
  const std::string runs = folder.root + "/logs/runs";
  // A regular file at the folder's path makes creating the day file fail with ENOTDIR, whose text
  // appears in the message.
  WriteFileText(runs, "a file where the folder should be");
  CRunHistoryFile file(runs);
  tagRunRecord r = MakeRun("1", Local(2026, 12, 13, 10, 0, 0), std::chrono::seconds(1), kRunSucceeded);
  EXPECT_FALSE(file.Append(r));
  EXPECT_FALSE(file.Append(r));
  ASSERT_EQ(::unlink(runs.c_str()), 0);
  // With the path free the folders can be made, and this first success logs the two lost records.
  EXPECT_TRUE(file.Append(r));
  EXPECT_TRUE(folder.LogHas("运行历史中有2条记录因写入失败(Not a directory)未能写入"));
  EXPECT_TRUE(file.Append(r));
  auto log = folder.Log();
  // The fourth append, with nothing lost since the third, adds no second message.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("运行历史中有"); }), 1);
}

TEST(RunHistoryTest, ConcurrentAppendsNeverMixLines) {
  TempDir dir;
  Clock::time_point start = Local(2026, 12, 13, 10, 0, 0);
  // Six threads each append 150 records whose 3000-byte head is made of the thread's own letter. A
  // line that mixed two writes would either fail to parse or carry the wrong letter for its task
  // id.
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
    // The thread index is both the task id and the letter's offset from 'a', so the id says which
    // letter the whole head must be.
    EXPECT_EQ(r->OutputHead, std::string(3000, static_cast<char>('a' + std::stoi(r->TaskId))));
    ++lines;
  }
  // 6 × 150 = 900 lines: none lost, and none split in two.
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace

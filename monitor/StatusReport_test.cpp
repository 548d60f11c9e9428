/*
 * Checks the status report's text table, JSON and exit codes against fixed expectations. It also
 * checks the JSON of the report and of run records against the schema files by running an external
 * Python checker. Each test pins the local zone with CScopedTimeZone, so At builds moments and the
 * formatters print offsets in the same zone. Sample gives three tasks: a finished fixed-time task,
 * a running interval task with no start yet, and a task with no next due moment.
 */
#include "monitor/StatusReport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include <json/json.h>

#include "monitor/RunHistory.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::system_clock;

// Builds a moment on the given day of a fixed month in whatever zone the test has set, so the
// expected strings below carry that zone's offset.
Clock::time_point At(int day, int hour, int minute, int second) {
  return Clock::from_time_t(LocalMoment(2026, 12, day, hour, minute, second));
}

// daily has a missed moment and Running false. poll has Running true but no start or result. gone
// has no NextDue and leaves Running unset, which the JSON must write as null.
tagStatusReport Sample() {
  tagStatusReport report;
  report.ServiceName = "Tessel_Task";
  report.State = "running";
  report.ProcessId = 4242;
  report.Since = At(13, 4, 0, 0);
  report.ScheduleSource = "scheduler";
  tagTaskStatusLine daily;
  daily.TaskId = "3";
  daily.TaskName = "备份数据库";
  daily.Kind = "exe";
  daily.Schedule = "daily at 02:00:00";
  daily.ScheduleKind = "fixed";
  daily.IntervalSeconds = 86400;
  daily.ExecTime = "02:00:00";
  daily.LastStart = At(13, 2, 0, 0);
  daily.LastResult = "ok";
  daily.Running = false;
  daily.NextDue = At(14, 2, 0, 0);
  daily.LastMissedDue = At(12, 2, 0, 0);
  daily.LastMissedReason = "not-running";
  tagTaskStatusLine poll;
  poll.TaskId = "12";
  // The CR LF in this name shows the two formats handle control characters differently: the table
  // prints two spaces, while the JSON keeps the characters.
  poll.TaskName = "poll\r\nmail";
  poll.Kind = "php";
  poll.Schedule = "every 15 minutes";
  poll.ScheduleKind = "interval";
  poll.IntervalSeconds = 900;
  poll.Running = true;
  poll.NextDue = At(13, 5, 15, 0);
  tagTaskStatusLine gone;
  gone.TaskId = "7";
  gone.TaskName = "report";
  gone.Kind = "php";
  gone.Schedule = "every 7 days at 03:00:00";
  gone.ScheduleKind = "fixed";
  gone.IntervalSeconds = 604800;
  gone.ExecTime = "03:00:00";
  gone.LastStart = At(10, 3, 0, 1);
  gone.LastResult = "failed";
  gone.LastReason = "PHP Execute Error";
  gone.NotScheduledReason = "file missing: /task/report.php";
  report.Tasks = {daily, poll, gone};
  return report;
}

// A parse failure is reported through EXPECT_TRUE with the reader's errors, and the test goes on
// with whatever value was read.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors;
  return v;
}

TEST(StatusReportTest, TheTableShowsEveryTimeWithTheServicesOffset) {
  CScopedTimeZone zone("CST-8");
  std::string text = FormatStatusText(Sample());
  // The table is compared byte for byte. Columns are padded to display width: the first task's
  // five wide characters take ten columns, the same as "poll  mail".
  EXPECT_EQ(text,
            "Service Tessel_Task: running (pid 4242) since 2026-12-13 04:00:00 +08:00\n"
            "Times: the service's zone, UTC+08:00; next due moments from the running scheduler\n"
            "ID  NAME        KIND  SCHEDULE                  LAST START                  RESULT       NEXT DUE          "
            "                      REASON             LAST MISSED\n"
            "3   备份数据库  exe   daily at 02:00:00         2026-12-13 02:00:00 +08:00  ok           2026-12-14 "
            "02:00:00 +08:00                                 2026-12-12 02:00:00 +08:00 not-running\n"
            "12  poll  mail  php   every 15 minutes          -                           - (running)  2026-12-13 "
            "05:15:00 +08:00                                 -\n"
            "7   report      php   every 7 days at 03:00:00  2026-12-10 03:00:01 +08:00  failed       never (file "
            "missing: /task/report.php)  PHP Execute Error  -\n");
}

TEST(StatusReportTest, AServiceWithoutTasksSaysWhy) {
  CScopedTimeZone zone("UTC0");
  tagStatusReport report;
  report.ServiceName = "Svc2";
  report.State = "stopped";
  // With a problem and no tasks, the text ends with the problem line and has no "No enabled
  // tasks." line. Without a ScheduleSource the header names the task rows.
  report.Problem = "database not reached: refused";
  EXPECT_EQ(FormatStatusText(report),
            "Service Svc2: stopped\nTimes: the service's zone, UTC+00:00; next due moments from the task rows\n"
            "Tasks: database not reached: refused\n");
  report.Problem.clear();
  // A set TimeZone adds the TZ note to the header's second line.
  report.TimeZone = "Europe/Berlin";
  EXPECT_NE(FormatStatusText(report).find("(TZ=Europe/Berlin)"), std::string::npos);
  EXPECT_NE(FormatStatusText(report).find("\nNo enabled tasks.\n"), std::string::npos);
}

TEST(StatusReportTest, JsonHasEveryFieldWithNullWhereItDoesNotApply) {
  CScopedTimeZone zone("CST-8");
  Json::Value v = Parse(FormatStatusJson(Sample()));
  EXPECT_EQ(v["schema"].asInt(), 1);
  EXPECT_EQ(v["pid"].asInt(), 4242);
  EXPECT_EQ(v["since"].asString(), "2026-12-13T04:00:00+08:00");
  EXPECT_EQ(v["utc_offset"].asString(), "+08:00");
  // The report carries no TimeZone, so time_zone is null even though the process zone is set.
  EXPECT_TRUE(v["time_zone"].isNull());
  EXPECT_TRUE(v["problem"].isNull());
  ASSERT_EQ(v["tasks"].size(), 3u);
  const Json::Value& daily = v["tasks"][0];
  EXPECT_EQ(daily["name"].asString(), "备份数据库");
  EXPECT_EQ(daily["next_due"].asString(), "2026-12-14T02:00:00+08:00");
  EXPECT_TRUE(daily["not_scheduled_reason"].isNull());
  EXPECT_EQ(daily["last_missed_due"].asString(), "2026-12-12T02:00:00+08:00");
  EXPECT_EQ(daily["interval_seconds"].asInt(), 86400);
  const Json::Value& poll = v["tasks"][1];
  EXPECT_EQ(poll["name"].asString(), "poll\r\nmail");  // JSON keeps the text as it is
  EXPECT_TRUE(poll["last_start"].isNull());
  EXPECT_TRUE(poll["last_result"].isNull());
  EXPECT_TRUE(poll["exec_time"].isNull());
  EXPECT_TRUE(poll["running"].asBool());
  const Json::Value& gone = v["tasks"][2];
  EXPECT_TRUE(gone["next_due"].isNull());
  EXPECT_EQ(gone["not_scheduled_reason"].asString(), "file missing: /task/report.php");
  EXPECT_TRUE(gone["running"].isNull());
  // Every task has all fifteen keys, null ones included, whatever fields it leaves empty.
  for (const Json::Value& task : v["tasks"]) EXPECT_EQ(task.size(), 15u) << task.toStyledString();

  // A bare report: pid 0 and no Since become null, and an empty schedule source becomes
  // "database".
  tagStatusReport stopped;
  stopped.ServiceName = "x";
  stopped.State = "not installed";
  Json::Value none = Parse(FormatStatusJson(stopped));
  EXPECT_TRUE(none["pid"].isNull());
  EXPECT_TRUE(none["since"].isNull());
  EXPECT_EQ(none["schedule_source"].asString(), "database");
  EXPECT_EQ(none["tasks"].size(), 0u);
}

TEST(StatusReportTest, ExitStatusFollowsTheState) {
  struct Case {
    const char* state;
    int code;
  } cases[] = {{"running", 0},       {"paused", 3},        {"stopped", 3},       {"start pending", 3},
               {"stop pending", 3},  {"pause pending", 3}, {"continue pending", 3}, {"not installed", 4},
               {"unknown", 1}};
  // Each case's state is streamed into the failure message to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(StatusExitCode(c.state), c.code) << c.state;
}

// The JSON Schema check of Debian's python3-jsonschema: exit status and what it said.
std::pair<int, std::string> CheckSchema(const std::string& schema, const std::string& document) {
  // The document is written to a file in a temporary directory because the checker takes file
  // paths.
  TempDir dir;
  std::string file = dir.path() + "/document.json";
  WriteFileText(file, document);
  // VR_MONITOR_DIR is joined to the neighbouring literals by the preprocessor, so it has to be a
  // string literal. The paths are single-quoted for the shell, and stderr is joined to stdout so
  // the checker's messages come back in the result.
  std::string command = "/usr/bin/python3 '" VR_MONITOR_DIR "/check-json-schema.py' '" VR_MONITOR_DIR "/" + schema +
                        "' '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string said;
  char buffer[512];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  int status = pclose(pipe);
  // A process that did not exit normally, for example one ended by a signal, is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(StatusReportTest, TheOutputFitsTheSchemaFilesAndBrokenOutputDoesNot) {
  CScopedTimeZone zone("CST-8");
  tagStatusReport empty;
  empty.ServiceName = "x";
  empty.State = "not installed";
  // Both the full sample and a report with no tasks must pass the status schema with exit status
  // 0.
  for (const std::string& document : {FormatStatusJson(Sample()), FormatStatusJson(empty)}) {
    auto [status, said] = CheckSchema("status.schema.json", document);
    EXPECT_EQ(status, 0) << said << document;
  }
  tagRunRecord run;
  run.TaskId = "3";
  run.TaskName = "backup";
  run.Start = At(13, 2, 0, 0);
  run.End = At(13, 2, 0, 5);
  run.ExitCode = 0;
  run.Result = kRunSucceeded;
  tagRunRecord missed;
  missed.TaskId = "3";
  missed.TaskName = "backup";
  missed.Due = At(14, 2, 0, 0);
  missed.End = At(14, 9, 0, 0);
  missed.Result = kRunMissed;
  missed.Reason = "not-running";
  // A run, a missed run, an empty array and a single record must each pass the history schema.
  for (const std::string& document : {RunRecordsToJsonArray({run, missed}), RunRecordsToJsonArray({}),
                                      RunRecordToJson(missed)}) {
    auto [status, said] = CheckSchema("history.schema.json", document);
    EXPECT_EQ(status, 0) << said << document;
  }

  // What the schemas catch: a missing field, a time without its offset, a
  // next due moment and a reason together, a missed run with a start.
  Json::Value broken = Parse(FormatStatusJson(Sample()));
  // Each changed copy must make the checker exit with 1.
  broken["tasks"][0].removeMember("running");
  Json::Value noOffset = Parse(FormatStatusJson(Sample()));
  noOffset["tasks"][0]["next_due"] = "2026-12-14 02:00:00";
  Json::Value both = Parse(FormatStatusJson(Sample()));
  // The sample's first task has a next due moment, so adding a reason beside it breaks the rule
  // that at most one of them is set.
  both["tasks"][0]["not_scheduled_reason"] = "service not running";
  for (const Json::Value& document : {broken, noOffset, both}) {
    EXPECT_EQ(CheckSchema("status.schema.json", document.toStyledString()).first, 1) << document.toStyledString();
  }
  // The missed record has a Due and an End but no Start, so adding a start must fail the history
  // schema.
  Json::Value missedWithStart = Parse(RunRecordToJson(missed));
  missedWithStart["start"] = "2026-12-14T02:00:00+08:00";
  EXPECT_EQ(CheckSchema("history.schema.json", missedWithStart.toStyledString()).first, 1);
}

}  // namespace

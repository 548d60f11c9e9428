// The operator's view of the installed service: -status, the run history and
// -history, and the health and metrics endpoint, against the real service,
// the test database, PHP scripts and curl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "control/ControlTestClient.h"
#include "monitor/IsoTime.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// "YYYY-mm-dd HH:MM:SS" of `t`, local time, and its parts.
std::string DateTimeAt(std::time_t t) { return LocalTimeStamp(t, "%Y-%m-%d %H:%M:%S"); }
std::string DateAt(std::time_t t) { return DateTimeAt(t).substr(0, 10); }
std::string TimeAt(std::time_t t) { return DateTimeAt(t).substr(11); }

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << text;
  return v;
}

std::vector<Json::Value> JsonArray(const std::string& text) {
  Json::Value array = ParseJson(text);
  EXPECT_TRUE(array.isArray()) << text;
  std::vector<Json::Value> records;
  for (const Json::Value& record : array) records.push_back(record);
  return records;
}

// `document` checked against the schema file `schema` of monitor/ with
// Debian's python3-jsonschema; what it said when it does not fit.
std::string SchemaProblems(const std::string& schema, const std::string& document, const std::string& dir) {
  WriteFileText(dir + "/document.json", document);
  tagProgramOutput check = RunProgramCapture(
      "/usr/bin/python3", {VR_MONITOR_DIR "/check-json-schema.py", VR_MONITOR_DIR "/" + schema, dir + "/document.json"});
  return check.status == 0 ? "" : "exit " + std::to_string(check.status) + ": " + check.out + check.err;
}

// The per-task series of a scrape: "name{labels}" -> value.
std::map<std::string, std::string> TaskSeries(const std::string& body) {
  std::map<std::string, std::string> series;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("vovoderoza_", 0) != 0 || line.find("task_id=") == std::string::npos) continue;
    std::size_t blank = line.rfind(' ');
    series[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return series;
}

// <root>/bin/VovodeRoza on the shared test database with the metrics
// endpoint on a free loopback port; task 1 (daily, due a few seconds from
// now, succeeds), task 3 (daily, already run today, fails when run now),
// task 5 (every 15 minutes, its script missing).
class Operability : public ::testing::Test {
 protected:
  explicit Operability(const char* charset = "gbk")
      : database(charset, "ops"),
        root(dir.path()),
        port(FreeUdpPort()),
        metricsPort(FreeTcpPort()),
        exe(LayOutInstallation(root, database.Settings(),
                               "[Metrics]\r\nListen=127.0.0.1:" + std::to_string(metricsPort) + "\r\n")) {
    WriteFileText(root + "/webroot/task/ok.php", "<?php echo \"+OK done\";\n");
    WriteFileText(root + "/webroot/task/fail.php", "<?php echo \"bad things\";\n");
  }
  ~Operability() override { RunProgramCapture(exe, {"-stop", "-T:60000"}); }

  void AddTasks(const std::string& dueTime) {
    std::string yesterday = DateAt(std::time(nullptr) - 86400);
    std::string today = DateAt(std::time(nullptr));
    database.Exec(
        "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
        "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,SCRIPT,"
        "TASK_NAME,USE_FLAG) values "
        "('1','1',1,'" + dueTime + "','" + yesterday + " " + dueTime + "','1','','/task/ok.php','nightly','1'),"
        "('3','1',1,'00:00:01','" + today + " 00:00:01','1','','/task/fail.php','report','1'),"
        "('5','0',15,NULL,NULL,NULL,NULL,'/task/gone.php','gone','1');");
  }

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  std::string Row(const std::string& id, const char* column) {
    return database.Value(std::string("select ") + column + " from TESSEL_TASK where TASK_ID='" + id + "'");
  }
  std::vector<Json::Value> History(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-history", "-json"};
    args.insert(args.end(), extra.begin(), extra.end());
    tagProgramOutput out = Run(args);
    EXPECT_EQ(out.status, 0) << out.err;
    return JsonArray(out.out);
  }
  // -status -json: its exit status and the report, checked against the schema.
  std::pair<int, Json::Value> Status() {
    tagProgramOutput out = Run({"-status", "-json"});
    EXPECT_EQ(SchemaProblems("status.schema.json", out.out, dir.path()), "") << out.out;
    return {out.status, ParseJson(out.out)};
  }
  std::string Metrics() {
    tagProgramOutput metrics = Curl("/metrics");
    EXPECT_EQ(metrics.out.substr(metrics.out.size() - 4), "\n200");
    return metrics.out.substr(0, metrics.out.size() - 4);
  }
  tagProgramOutput Curl(const std::string& path) {
    return RunProgramCapture("/usr/bin/curl", {"-s", "--noproxy", "*", "-w", "\n%{http_code}",
                                               "http://127.0.0.1:" + std::to_string(metricsPort) + path});
  }

  CTestDatabase database;
  TempDir dir;
  std::string root;
  int port;
  int metricsPort;
  std::string exe;
  CServiceSandbox sandbox;
};

TEST_F(Operability, StatusHistoryAndMetricsTellWhatTheServiceDid) {
  std::time_t now = std::time(nullptr);
  if (TimeAt(now) >= "23:58") GTEST_SKIP() << "the daily task's moment would fall on the next day";
  // Far enough ahead for a start and a run now before it on a loaded machine
  // (and under the sanitizers).
  const std::time_t due = now + 60;
  std::string dueTime = TimeAt(due);
  AddTasks(dueTime);
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);

  // Run now from the command line, and wait for its end: the record as
  // -history prints it, the exit status its result.
  tagProgramOutput runNow = Run({"-run", "1", "-wait"});
  EXPECT_EQ(runNow.status, 0) << runNow.out << runNow.err;
  EXPECT_EQ(runNow.out.find("START"), 0u) << runNow.out;
  EXPECT_NE(runNow.out.find("run-now"), std::string::npos) << runNow.out;
  EXPECT_EQ(Row("1", "EXEC_FLAG"), "1");
  EXPECT_EQ(Row("1", "LAST_EXEC").substr(0, 10), DateAt(now));  // the row now says: ran today

  // -status: the running service and, for the daily task, the moment the
  // scheduler keeps (a run now does not move it), not one made from the row.
  auto [code, report] = Status();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report["schema"].asInt(), 1);
  EXPECT_EQ(report["service"].asString(), "Tessel_Task");
  EXPECT_EQ(report["state"].asString(), "running");
  EXPECT_EQ(report["pid"].asInt(), sandbox.Status("Tessel_Task").processId);
  EXPECT_EQ(report["schedule_source"].asString(), "scheduler");
  ASSERT_EQ(report["tasks"].size(), 3u);
  const Json::Value& daily = report["tasks"][0];
  EXPECT_EQ(daily["id"].asString(), "1");
  EXPECT_EQ(daily["schedule"].asString(), "daily at " + dueTime);
  std::optional<std::chrono::system_clock::time_point> next = ParseIsoTime(daily["next_due"].asString());
  ASSERT_TRUE(next) << daily.toStyledString();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*next), due) << daily["next_due"].asString();
  EXPECT_EQ(report["tasks"][1]["last_result"].asString(), "ok");
  // A task whose script is missing is not loaded by the scheduler: it never runs.
  EXPECT_EQ(report["tasks"][2]["schedule"].asString(), "every 15 minutes");
  EXPECT_TRUE(report["tasks"][2]["next_due"].isNull());
  EXPECT_EQ(report["tasks"][2]["not_scheduled_reason"].asString(), "file missing: /task/gone.php");
  tagProgramOutput table = Run({"-status"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("Service Tessel_Task: running (pid "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("daily at " + dueTime), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(DisplayLocalTime(std::chrono::system_clock::from_time_t(due))), std::string::npos)
      << table.out;

  // The scheduler keeps the moment shown: the run starts within its 30 s.
  auto scheduledRuns = [&] {
    std::vector<Json::Value> runs;
    for (const Json::Value& run : History({"1"})) {
      if (run["trigger"].asString() == "schedule") runs.push_back(run);
    }
    return runs;
  };
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return scheduledRuns().size() == 1; }, 90000));
  Json::Value scheduled = scheduledRuns()[0];
  EXPECT_GE(scheduled["start_ms"].asInt64(), due * 1000LL);
  EXPECT_EQ(ParseIsoTime(scheduled["due"].asString()), std::chrono::system_clock::from_time_t(due));
  EXPECT_EQ(scheduled["result"].asString(), "ok");
  EXPECT_EQ(scheduled["exit_code"].asInt(), 0);
  EXPECT_EQ(scheduled["output_head"].asString(), "+OK done");
  EXPECT_EQ(scheduled["output_bytes"].asUInt64(), 8u);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Row("1", "EXEC_FLAG") == "1"; }, 30000));
  // The row records the due run's start: at or after the moment, on its day.
  const std::string started = Row("1", "LAST_EXEC");
  EXPECT_GE(started, DateTimeAt(due));
  EXPECT_EQ(started.substr(0, 10), DateAt(due));

  // Run now through the port, and a script by path.
  CUdpTestClient client(port, 30);
  EXPECT_EQ(client.Ask("DB_BACKUP 3"), "+OK");
  EXPECT_EQ(client.Ask("EXEC_HTTP_TASK /task/ok.php"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return History().size() == 4; }, 60000));
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Row("3", "EXEC_FLAG") == "2"; }, 30000));

  std::vector<Json::Value> failed = History({"3"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["trigger"].asString(), "run-now");
  EXPECT_EQ(failed[0]["result"].asString(), "failed");
  EXPECT_EQ(failed[0]["reason"].asString(), Row("3", "EXEC_MSG"));
  EXPECT_EQ(failed[0]["output_head"].asString(), "bad things");
  std::vector<Json::Value> all = History();
  int scripts = 0;
  for (const Json::Value& run : all) scripts += run["trigger"].asString() == "script";
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(History({"-n", "1"}).size(), 1u);
  tagProgramOutput historyJson = Run({"-history", "-json"});
  EXPECT_EQ(SchemaProblems("history.schema.json", historyJson.out, dir.path()), "") << historyJson.out;

  tagProgramOutput history = Run({"-history", "3"});
  EXPECT_EQ(history.out.find("START"), 0u) << history.out;
  EXPECT_NE(history.out.find("run-now"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("PHP Execute Error"), std::string::npos) << history.out;
  // The last run's output, of one task or of any.
  tagProgramOutput output = Run({"-output", "3"});
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out, "bad things\n");
  EXPECT_NE(output.err.find("run-now"), std::string::npos) << output.err;
  EXPECT_EQ(Run({"-output", "9"}).status, 1);
  // A run now that the service refuses says why.
  tagProgramOutput refused = Run({"-run", "9"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not started"), std::string::npos) << refused.err;

  // Health and metrics over HTTP; promtool accepts the metrics.
  tagProgramOutput health = Curl("/health");
  EXPECT_EQ(health.out, "OK\n\n200") << health.err;
  std::string body = Metrics();
  EXPECT_NE(body.find("vovoderoza_runs_succeeded_total{task_id=\"1\",task_name=\"nightly\"} 2\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("vovoderoza_runs_failed_total{task_id=\"3\",task_name=\"report\"} 1\n"), std::string::npos);
  EXPECT_NE(body.find("vovoderoza_runs_in_progress 0\n"), std::string::npos);
  EXPECT_NE(body.find("vovoderoza_datagrams_answered_total 4\n"), std::string::npos) << body;
  EXPECT_NE(body.find("vovoderoza_task_interval_seconds{task_id=\"1\",task_name=\"nightly\",kind=\"fixed\"} 86400\n"),
            std::string::npos);
  WriteFileText(dir.path() + "/metrics.txt", body);
  tagProgramOutput check = RunProgramCapture("/bin/sh", {"-c", "promtool check metrics < '" + dir.path() + "/metrics.txt'"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  ASSERT_EQ(Run({"-stop", "-T:60000"}).status, 0);
  auto [stoppedCode, stopped] = Status();
  EXPECT_EQ(stoppedCode, 3);
  EXPECT_EQ(stopped["state"].asString(), "stopped");
  EXPECT_TRUE(stopped["pid"].isNull());
  EXPECT_EQ(stopped["schedule_source"].asString(), "database");
  EXPECT_EQ(stopped["tasks"][0]["not_scheduled_reason"].asString(), "service not running");
  EXPECT_EQ(Curl("/health").out, "\n000");  // the endpoint went with the service
}

// -status in every state of the service: its exit status as systemctl and
// LSB use them, and JSON of the documented shape in each.
// The same installation on a database that keeps its text in UTF-8.
class OperabilityOnUtf8 : public Operability {
 protected:
  OperabilityOnUtf8() : Operability("utf8mb4") {}
};

// -run sends the task id in the database's code page, as the service reads
// it: an id of Chinese characters names the same task on a UTF-8 database.
TEST_F(OperabilityOnUtf8, RunNowNamesATaskWhoseIdIsNotAscii) {
  database.Exec(
      "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
      "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,SCRIPT,TASK_NAME,USE_FLAG) values "
      "('日报','1',1,'03:00:00','/task/ok.php','每日报表','1');");
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  tagProgramOutput runNow = Run({"-run", "日报", "-wait"});
  EXPECT_EQ(runNow.status, 0) << runNow.out << runNow.err;
  EXPECT_NE(runNow.out.find("run-now"), std::string::npos) << runNow.out;
  EXPECT_EQ(Row("日报", "EXEC_FLAG"), "1");
}

TEST_F(Operability, StatusExitsByStateAndItsJsonAlwaysFitsTheSchema) {
  AddTasks("03:00:00");
  // An empty history is an empty array.
  tagProgramOutput history = Run({"-history", "-json"});
  EXPECT_EQ(history.out, "[]\n");
  EXPECT_EQ(SchemaProblems("history.schema.json", history.out, dir.path()), "");
  struct Step {
    const char* what;
    std::vector<std::string> action;  // empty: none
    const char* state;
    int code;
  } steps[] = {
      {"not installed", {}, "not installed", 4},
      {"installed, stopped", {"-install"}, "stopped", 3},
      {"running", {"-start"}, "running", 0},
      {"paused", {"-pause", "-T:60000"}, "paused", 3},
      {"running again", {"-continue", "-T:60000"}, "running", 0},
      {"stopped", {"-stop", "-T:60000"}, "stopped", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.action.empty()) {
      ASSERT_EQ(Run(step.action).status, 0);
    }
    auto [code, report] = Status();
    EXPECT_EQ(code, step.code);
    EXPECT_EQ(report["state"].asString(), step.state);
    EXPECT_EQ(report["tasks"].size(), 3u);
  }
  // What the runs left fits the schema too (task 1's moment of 03:00 today
  // passed before the start: missed).
  history = Run({"-history", "-json"});
  EXPECT_EQ(SchemaProblems("history.schema.json", history.out, dir.path()), "") << history.out;
  // A service manager that cannot be read: the state cannot be told.
  std::string notADirectory = dir.path() + "/system-file";
  WriteFileText(notADirectory, "x");
  tagProgramOutput unknown =
      RunProgramCapture("/usr/bin/env", {"VR_SYSTEM_DIR=" + notADirectory, exe, "-status", "-json"});
  EXPECT_EQ(unknown.status, 1) << unknown.out << unknown.err;
  EXPECT_EQ(ParseJson(unknown.out)["state"].asString(), "unknown");
  EXPECT_EQ(SchemaProblems("status.schema.json", unknown.out, dir.path()), "");
  // Times are the service's whatever the operator's zone: the same instants
  // from a shell in another zone.
  tagProgramOutput elsewhere = RunProgramCapture("/usr/bin/env", {"TZ=America/Lima", exe, "-status", "-json"});
  EXPECT_EQ(ParseJson(elsewhere.out)["utc_offset"].asString(), Status().second["utc_offset"].asString());
}

// A stop across a daily due moment: the start after it says so in the log,
// the run history and the metrics, keeps every task's series, and with
// [Task] CatchUp=1 makes the moment up once.
TEST_F(Operability, AStopAcrossADueMomentIsRecordedAndMadeUpOnlyWhenAskedFor) {
  std::time_t now = std::time(nullptr);
  if (TimeAt(now) >= "23:55") GTEST_SKIP() << "the due moments would fall on the next day";
  // Far enough ahead for a start, a run and a stop before it on a loaded
  // machine (and under the sanitizers).
  const std::time_t due = now + 40;
  AddTasks(TimeAt(due));
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  CUdpTestClient client(port, 30);
  EXPECT_EQ(client.Ask("DB_BACKUP 3"), "+OK");  // a failed run of task 3
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Row("3", "EXEC_FLAG") == "2"; }, 60000));
  std::map<std::string, std::string> before = TaskSeries(Metrics());
  ASSERT_EQ(Run({"-stop", "-T:60000"}).status, 0);
  ASSERT_LT(std::time(nullptr), due) << "the service did not stop before the due moment";

  // The moment's 30 seconds pass while the service is stopped.
  while (std::time(nullptr) < due + 31) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Run({"-start"}).status, 0);
  const std::string log = root + "/logs/Tessel_Task.log";
  const std::string line = "任务1(nightly)错过了" + DateTimeAt(due) + "的执行：服务未运行";
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return ReadFileText(log).find(line) != std::string::npos; }, 60000));
  std::vector<Json::Value> missed = History({"1"});
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0]["result"].asString(), "missed");
  EXPECT_EQ(missed[0]["reason"].asString(), "not-running");
  EXPECT_EQ(ParseIsoTime(missed[0]["due"].asString()), std::chrono::system_clock::from_time_t(due));
  EXPECT_EQ(Row("1", "EXEC_FLAG"), "1");  // not made up: the row still shows yesterday's run
  // Every task's series is there again, with the same last start, result and
  // success; the missed moment is counted.
  std::map<std::string, std::string> after = TaskSeries(Metrics());
  for (const auto& [series, value] : before) {
    if (series.find("_total{") != std::string::npos || series.find("last_run_duration") != std::string::npos) {
      EXPECT_TRUE(after.count(series)) << series;  // counters start again; durations are kept from the history
      continue;
    }
    if (series.find("_due_timestamp") != std::string::npos) continue;  // moments move on
    if (series.find("last_missed_timestamp_seconds{task_id=\"1\"") != std::string::npos) continue;
    EXPECT_EQ(after[series], value) << series;
  }
  EXPECT_EQ(after["vovoderoza_missed_runs_total{task_id=\"1\",task_name=\"nightly\"}"], "1");
  EXPECT_EQ(after["vovoderoza_last_run_result{task_id=\"3\",task_name=\"report\"}"], "2");
  EXPECT_NE(after["vovoderoza_last_missed_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"}"], "0");
  auto [code, report] = Status();
  EXPECT_EQ(report["tasks"][0]["last_missed_reason"].asString(), "not-running");
  ASSERT_EQ(Run({"-stop", "-T:60000"}).status, 0);

  // Now with catch-up on: the next stop across a moment makes it up at the start.
  const std::time_t second = std::time(nullptr) + 3;
  database.Exec("update TESSEL_TASK set EXEC_TIME='" + TimeAt(second) + "' where TASK_ID='1'");
  WriteFileText(root + "/bin/Service.ini", ReadFileText(root + "/bin/Service.ini") + "[Task]\r\nCatchUp=1\r\n");
  while (std::time(nullptr) < second + 31) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Run({"-start"}).status, 0);
  auto caughtUp = [&] {
    for (const Json::Value& run : History({"1"})) {
      if (run["trigger"].asString() == "catch-up") return run;
    }
    return Json::Value();
  };
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return !caughtUp().isNull(); }, 60000)) << ReadFileText(log);
  EXPECT_EQ(caughtUp()["result"].asString(), "ok");
  EXPECT_EQ(ParseIsoTime(caughtUp()["due"].asString()), std::chrono::system_clock::from_time_t(second));
  EXPECT_NE(ReadFileText(log).find("任务（nightly）补执行" + DateTimeAt(second) + "错过的执行"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int runs = 0;
  for (const Json::Value& run : History({"1"})) runs += run["result"].asString() != "missed";
  EXPECT_EQ(runs, 1);  // once
}

}  // namespace

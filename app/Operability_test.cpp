// The operator's view of the installed service: -status, the run history and
// -history, and the health and metrics endpoint, against the real service,
// the test database, PHP scripts and curl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include <json/json.h>

#include "control/ControlTestClient.h"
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

// <root>/bin/VovodeRoza on the shared test database with the metrics
// endpoint on a free loopback port; task 1 (daily, due a few seconds from
// now, succeeds), task 3 (daily, already run today, fails when run now),
// task 5 (every 15 minutes, its script missing).
class Operability : public ::testing::Test {
 protected:
  Operability()
      : root(dir.path()),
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
  tagProgramOutput Curl(const std::string& path) {
    return RunProgramCapture("/usr/bin/curl", {"-s", "--noproxy", "*", "-w", "\n%{http_code}",
                                               "http://127.0.0.1:" + std::to_string(metricsPort) + path});
  }

  CTestDatabase database{"gbk", "ops"};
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
  // Far enough ahead for a start on a loaded machine.
  const std::time_t due = now + 20;
  std::string dueTime = TimeAt(due);
  std::string dueMoment = DateTimeAt(due);
  AddTasks(dueTime);
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);

  // -status: the running service and, for the daily task, the moment the
  // scheduler's rule gives.
  tagProgramOutput status = Run({"-status", "-json"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  Json::Value report = ParseJson(status.out);
  EXPECT_EQ(report["service"].asString(), "Tessel_Task");
  EXPECT_EQ(report["state"].asString(), "running");
  EXPECT_EQ(report["pid"].asInt(), sandbox.Status("Tessel_Task").processId);
  ASSERT_EQ(report["tasks"].size(), 3u);
  EXPECT_EQ(report["tasks"][0]["id"].asString(), "1");
  EXPECT_EQ(report["tasks"][0]["schedule"].asString(), "daily at " + dueTime);
  EXPECT_EQ(report["tasks"][0]["next_due"].asString(), dueMoment);
  EXPECT_EQ(report["tasks"][1]["last_result"].asString(), "ok");
  // A task whose script is missing is not loaded by the scheduler: it never runs.
  EXPECT_EQ(report["tasks"][2]["schedule"].asString(), "every 15 minutes");
  EXPECT_EQ(report["tasks"][2]["next_due"].asString(), "never (file missing: /task/gone.php)");
  tagProgramOutput table = Run({"-status"});
  EXPECT_NE(table.out.find("Service Tessel_Task: running (pid "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("daily at " + dueTime), std::string::npos) << table.out;

  // The scheduler keeps the moment shown: the run starts within its 30 s.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return History({"1"}).size() == 1; }, 90000));
  Json::Value scheduled = History({"1"})[0];
  EXPECT_EQ(scheduled["trigger"].asString(), "schedule");
  EXPECT_GE(scheduled["start_ms"].asInt64(), due * 1000LL);
  EXPECT_LT(scheduled["start_ms"].asInt64(), (due + 30) * 1000LL);
  EXPECT_EQ(scheduled["result"].asString(), "ok");
  EXPECT_EQ(scheduled["exit_code"].asInt(), 0);
  EXPECT_EQ(scheduled["output_head"].asString(), "+OK done");
  EXPECT_EQ(scheduled["output_bytes"].asUInt64(), 8u);
  EXPECT_EQ(Row("1", "EXEC_FLAG"), "1");

  // Run now, and a script by path.
  CUdpTestClient client(port, 30);
  EXPECT_EQ(client.Ask("DB_BACKUP 3"), "+OK");
  EXPECT_EQ(client.Ask("EXEC_HTTP_TASK /task/ok.php"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return History().size() == 3; }, 60000));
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

  tagProgramOutput history = Run({"-history", "3"});
  EXPECT_EQ(history.out.find("START"), 0u) << history.out;
  EXPECT_NE(history.out.find("run-now"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("PHP Execute Error"), std::string::npos) << history.out;

  // Health and metrics over HTTP; promtool accepts the metrics.
  tagProgramOutput health = Curl("/health");
  EXPECT_EQ(health.out, "OK\n\n200") << health.err;
  tagProgramOutput metrics = Curl("/metrics");
  ASSERT_EQ(metrics.out.substr(metrics.out.size() - 4), "\n200");
  std::string body = metrics.out.substr(0, metrics.out.size() - 4);
  EXPECT_NE(body.find("vovoderoza_runs_succeeded_total{task_id=\"1\",task_name=\"nightly\"} 1\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("vovoderoza_runs_failed_total{task_id=\"3\",task_name=\"report\"} 1\n"), std::string::npos);
  EXPECT_NE(body.find("vovoderoza_runs_in_progress 0\n"), std::string::npos);
  EXPECT_NE(body.find("vovoderoza_datagrams_answered_total 2\n"), std::string::npos);
  WriteFileText(dir.path() + "/metrics.txt", body);
  tagProgramOutput check = RunProgramCapture("/bin/sh", {"-c", "promtool check metrics < '" + dir.path() + "/metrics.txt'"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  ASSERT_EQ(Run({"-stop", "-T:60000"}).status, 0);
  Json::Value stopped = ParseJson(Run({"-status", "-json"}).out);
  EXPECT_EQ(stopped["state"].asString(), "stopped");
  EXPECT_EQ(stopped["pid"].asInt(), 0);
  EXPECT_EQ(Curl("/health").out, "\n000");  // the endpoint went with the service
}

}  // namespace

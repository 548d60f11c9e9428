// Several installed services on one database, as on web servers that share
// it: with the cluster mode off every installation runs every task; with it
// on each due run happens on one installation only, also when one of them is
// killed or the database restarts while runs go on. Real services under a
// private service manager, a private MariaDB server, PHP scripts that write
// one line per run into a file the installations share.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include <json/json.h>

#include "control/ControlTestClient.h"
#include "tests/support/InstallationGroup.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace {

// "YYYY-mm-dd HH:MM:SS" of `t`, local time.
std::string DateTimeAt(std::time_t t) { return LocalTimeStamp(t, "%Y-%m-%d %H:%M:%S"); }

// The run history of one installation, every record.
std::vector<Json::Value> History(const CGroupMember& member) {
  tagProgramOutput out = member.Run({"-history", "-json", "-n", "1000"});
  EXPECT_EQ(out.status, 0) << member.name << ": " << out.err;
  std::vector<Json::Value> records;
  Json::Value array;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream text(out.out);
  EXPECT_TRUE(Json::parseFromStream(builder, text, &array, &errors)) << errors << "\n" << out.out;
  for (const Json::Value& record : array) records.push_back(record);
  return records;
}

// The names of the installations that wrote the lines.
std::vector<std::string> Writers(const std::vector<tagRunLine>& lines) {
  std::vector<std::string> names;
  for (const tagRunLine& line : lines) names.push_back(line.installation);
  return names;
}

std::string Numbered(const char* prefix, int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%02d", prefix, n);
  return text;
}

const std::string kBusy = Gbk("该任务正在执行中，不能重复执行");

// The control port (one for all, as the database names it), the interface
// user, and the tasks the test adds, on a MariaDB server of the test's own.
class ClusterInstallations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DateTimeAt(std::time(nullptr)).substr(11) >= "23:55") {
      GTEST_SKIP() << "the daily tasks' moment would fall on the next day";
    }
    database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
                  "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  }

  // Daily tasks due at `due` today, last run yesterday at that time.
  void AddDailyTasks(const std::vector<std::string>& ids, const std::string& script, std::time_t due) {
    const std::string time = DateTimeAt(due).substr(11);
    const std::string yesterday = DateTimeAt(due - 86400);
    for (const std::string& id : ids) {
      database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                    "SCRIPT,TASK_NAME,USE_FLAG) values ('" + id + "','1',1,'" + time + "','" + yesterday +
                    "','1','','/task/" + script + "','" + id + "','1')");
    }
  }
  // Tasks that run every minute.
  void AddMinuteTasks(const std::vector<std::string>& ids, const std::string& script) {
    const std::string yesterday = DateTimeAt(std::time(nullptr) - 86400);
    for (const std::string& id : ids) {
      database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                    "SCRIPT,TASK_NAME,USE_FLAG) values ('" + id + "','0',1,NULL,'" + yesterday +
                    "','1','','/task/" + script + "','" + id + "','1')");
    }
  }
  std::string Row(const std::string& id, const char* column) {
    return database.Value(std::string("select ") + column + " from TESSEL_TASK where TASK_ID='" + id + "'");
  }

  CPrivateServer server;
  CTestDatabase database{server.Settings(), "gbk", "cluster"};
  int port = FreeUdpPort();
  CServiceSandbox sandbox;
};

}  // namespace

// Without the cluster mode (no [Cluster] section, or Enabled=0) each
// installation runs every task, as a single server does, and neither its log
// nor its run history speaks of a cluster.
TEST_F(ClusterInstallations, WithTheModeOffEveryInstallationRunsEveryTask) {
  CInstallationGroup group(database.Settings(), {{"web-a", -1}, {"web-b", 0}});
  group.AddScript("quick.php");
  const std::vector<std::string> tasks = {"d1", "d2", "d3"};
  AddDailyTasks(tasks, "quick.php", std::time(nullptr) + 20);
  for (const CGroupMember& member : group.members) ASSERT_TRUE(member.InstallAndStart()) << member.name;

  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return group.RunLines().size() >= 6; }, 120000))
      << ReadFileText(group.members[0].root + "/logs/web-a.log");
  for (const std::string& id : tasks) {
    std::vector<std::string> writers = Writers(group.RunLinesOf(id));
    std::sort(writers.begin(), writers.end());
    EXPECT_EQ(writers, (std::vector<std::string>{"web-a", "web-b"})) << id;
    EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Row(id, "EXEC_FLAG") == "1"; }, 30000)) << id;
  }
  for (const CGroupMember& member : group.members) {
    EXPECT_FALSE(member.LogHasStart("集群")) << member.name;
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return History(member).size() == tasks.size(); }, 30000));
    for (const Json::Value& run : History(member)) {
      EXPECT_TRUE(run["installation"].isNull()) << member.name << " " << run.toStyledString();
    }
  }
}

// Three installations with the cluster mode on, one long scenario whose
// waits serve several checks:
//  - 20 daily tasks due at one moment and 5 tasks every minute: each daily
//    task runs once in all, each minute task at least once, never twice
//    within 50 s;
//  - a run-now of a task that runs on another installation is refused as
//    busy, and accepted once that run has ended;
//  - the installation that runs a long minute task is killed: the next due
//    run of that task happens on another one, and when the killed one starts
//    again its repair of the rows leaves that other run alone;
//  - the database restarts while that run goes on: the other installations'
//    ticks do not start the task a second time.
TEST_F(ClusterInstallations, EachDueRunHappensOnOneInstallationThroughAKillAndADatabaseRestart) {
  CInstallationGroup group(database.Settings(), {{"web-1", 1}, {"web-2", 1}, {"web-3", 1}},
                           "ConnectTimeout=5\r\nReadTimeout=5\r\nWriteTimeout=5\r\n");
  group.AddScript("quick.php");
  group.AddScript("ten.php", 10);
  group.AddScript("long.php", 75);  // longer than its interval: it spans other installations' ticks
  std::vector<std::string> daily;
  for (int i = 1; i <= 20; ++i) daily.push_back(Numbered("d", i));
  std::vector<std::string> minute;
  for (int i = 1; i <= 5; ++i) minute.push_back(Numbered("m", i));
  const std::time_t due = std::time(nullptr) + 20;
  AddDailyTasks(daily, "quick.php", due);
  AddDailyTasks({"run-now"}, "ten.php", due);
  AddMinuteTasks(minute, "quick.php");
  AddMinuteTasks({"long"}, "long.php");

  for (const CGroupMember& member : group.members) ASSERT_TRUE(member.InstallAndStart()) << member.name;
  for (const CGroupMember& member : group.members) {
    EXPECT_TRUE(CServiceSandbox::WaitUntil(
        [&] { return member.LogHas("集群模式已启用，本服务器名称：" + member.name); }, 30000))
        << member.name;
  }
  auto others = [&](const std::vector<std::string>& names) {
    std::vector<CGroupMember*> found;
    for (CGroupMember& member : group.members) {
      if (std::find(names.begin(), names.end(), member.name) == names.end()) found.push_back(&member);
    }
    return found;
  };
  auto ask = [&](const CGroupMember& member, const std::string& datagram) {
    CUdpTestClient client(port, 30, "127.0.0.1", member.address.c_str());
    return client.Ask(datagram);
  };

  // Run-now while the task runs elsewhere: busy on both other installations.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return !group.RunLinesOf("run-now").empty(); }, 120000));
  const std::string scheduledRunner = group.RunLinesOf("run-now")[0].installation;
  for (CGroupMember* member : others({scheduledRunner})) {
    EXPECT_EQ(ask(*member, "DB_BACKUP run-now"), kBusy) << member->name;
  }
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return !group.RunLinesOf("run-now", true).empty(); }, 60000));
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Row("run-now", "EXEC_FLAG") == "1"; }, 30000));

  // The first run of the long task: its installation is killed.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return !group.RunLinesOf("long").empty(); }, 150000));
  const std::string killed = group.RunLinesOf("long")[0].installation;
  const int pid = static_cast<int>(sandbox.Status(killed).processId);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(sandbox.WaitForState(killed, SERVICE_STOPPED, 30000));

  // Run-now once that run has ended: accepted where it was refused.
  CGroupMember& runNowTarget = *others({scheduledRunner, killed})[0];
  // The ended run's lock is free once the server has read its give-back,
  // which that run did not wait for.
  std::string answer;
  EXPECT_TRUE(CServiceSandbox::WaitUntil(
      [&] {
        answer = ask(runNowTarget, "DB_BACKUP run-now");
        return answer != kBusy;
      },
      30000));
  EXPECT_EQ(answer, "+OK");
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return group.RunLinesOf("run-now").size() == 2; }, 60000));

  // The next due run of the long task happens on another installation.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return group.RunLinesOf("long").size() >= 2; }, 150000));
  const std::string taker = group.RunLinesOf("long")[1].installation;
  EXPECT_NE(taker, killed);

  // While that run goes on: the killed installation starts again, and the
  // database restarts. Until the run ends its row says started, never failed.
  ASSERT_TRUE(group.Member(killed).StartAndWaitForPort(port));
  server.Stop();
  server.Start();
  std::set<std::string> flagsSeen;
  ASSERT_TRUE(CServiceSandbox::WaitUntil(
      [&] {
        if (!group.RunLinesOf("long", true).empty()) return true;
        flagsSeen.insert(Row("long", "EXEC_FLAG"));
        return false;
      },
      150000));
  EXPECT_EQ(flagsSeen, std::set<std::string>{"0"});
  EXPECT_EQ(group.RunLinesOf("long", true)[0].installation, taker);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Row("long", "EXEC_FLAG") == "1"; }, 60000))
      << Row("long", "EXEC_MSG");
  for (const CGroupMember& member : group.members) {
    EXPECT_FALSE(member.LogHasStart("任务（long）的集群锁已被另一台服务器取得")) << member.name;
  }

  // Each daily task ran once in all; the run-now task ran where it was due
  // and then where it was asked to.
  for (const std::string& id : daily) EXPECT_EQ(group.RunLinesOf(id).size(), 1u) << id;
  EXPECT_EQ(Writers(group.RunLinesOf("run-now")), (std::vector<std::string>{scheduledRunner, runNowTarget.name}));

  // Each minute task ran, never twice within 50 s, and no run of a task
  // began while another run of it was going on.
  std::vector<std::string> everyMinute = minute;
  everyMinute.push_back("long");
  for (const std::string& id : everyMinute) {
    std::vector<tagRunLine> starts = group.RunLinesOf(id);
    EXPECT_FALSE(starts.empty()) << id;
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i].time - starts[i - 1].time, 50.0)
          << id << ": " << starts[i - 1].installation << " then " << starts[i].installation;
    }
  }
  for (const tagRunLine& end : group.RunLines()) {
    if (!end.end) continue;
    std::vector<tagRunLine> starts = group.RunLinesOf(end.taskId);
    auto began = std::find_if(starts.rbegin(), starts.rend(), [&](const tagRunLine& s) {
      return s.installation == end.installation && s.time <= end.time;
    });
    ASSERT_NE(began, starts.rend());
    for (const tagRunLine& other : starts) {
      EXPECT_FALSE(other.time > began->time && other.time < end.time)
          << end.taskId << " began on " << other.installation << " while it ran on " << end.installation;
    }
  }

  // The run history names the installation of each run; in all, each daily
  // task is there once.
  std::map<std::string, int> dailyRecords;
  for (const CGroupMember& member : group.members) {
    for (const Json::Value& run : History(member)) {
      EXPECT_EQ(run["installation"].asString(), member.name) << run.toStyledString();
      ++dailyRecords[run["task_id"].asString()];
    }
  }
  for (const std::string& id : daily) EXPECT_EQ(dailyRecords[id], 1) << id;
}

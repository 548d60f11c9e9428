// The installed service against a database server of its own that the test
// freezes (SIGSTOP), stops and restarts: what a stop does while the database
// hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "control/ControlTestClient.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

// <root>/bin/VovodeRoza with Service.ini for a database on the test's own
// server (time-outs of 5 s), <root>/webroot with the exception-log script and
// the task script t7.php, and a service manager of its own.
class ServiceFaults : public ::testing::Test {
 protected:
  ServiceFaults()
      : root(dir.path()),
        exe(LayOutInstallation(root, database.Settings(), "ConnectTimeout=5\r\nReadTimeout=5\r\nWriteTimeout=5\r\n")),
        port(FreeUdpPort()) {
    WriteFileText(root + "/webroot/task/t7.php", "<?php echo \"+OK\";\n");
    database.Exec(
        "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
        "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,SCRIPT,"
        "TASK_NAME,USE_FLAG) values ('7','1',1,'00:00:00','2000-01-01 00:00:00','1','before','/task/t7.php','t7','1')");
  }
  ~ServiceFaults() override { server.Thaw(); }

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }
  bool LogHas(const std::string& line) const {
    auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool LogHasStart(const std::string& prefix) const {
    auto log = Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Installs and starts the service and waits until its control port answers.
  void StartService() {
    ASSERT_EQ(Run({"-install"}).status, 0);
    ASSERT_EQ(Run({"-start"}).status, 0);
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHas("开始监听端口 " + std::to_string(port)); }, 30000));
  }

  CPrivateServer server;
  CTestDatabase database{server.Settings(), "gbk", "faults"};
  TempDir dir;
  std::string root;
  std::string exe;
  int port;
  CServiceSandbox sandbox;
};

const std::string kDbBusy = Gbk("-ERR 数据库忙，请稍后再试");

}  // namespace

// A run-now whose start waits for the frozen database when the stop comes:
// the stop waits for it, the run never starts, and the service reports
// stopped only when its threads have ended, so a start right after finds no
// old process.
TEST_F(ServiceFaults, AStopWhileARunWaitsForTheFrozenDatabaseStartsNothingAndEndsEverythingFirst) {
  StartService();
  server.Freeze();
  // Once a second command finds the connection taken, the run-now holds it
  // and waits for the frozen server (a few time-outs long). Should the
  // second command have come first, it is the other way round: try again.
  CUdpTestClient waiting(port, 120);
  bool held = false;
  for (int attempt = 0; attempt < 10 && !held; ++attempt) {
    ASSERT_TRUE(waiting.Send("DB_BACKUP 7"));
    CUdpTestClient probe(port, 120);
    held = probe.Ask("SYSLOG_3 1,2") == kDbBusy;
  }
  ASSERT_TRUE(held);

  tagProgramOutput stop = Run({"-stop", "-T:300000"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_STOPPED);
  // Reported stopped after the threads ended, not before.
  EXPECT_TRUE(LogHas("停止监听端口 " + std::to_string(port)));
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 30000));
  EXPECT_FALSE(LogHasStart("开始执行"));

  server.Thaw();
  EXPECT_EQ(database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='7'"), "1");
  EXPECT_EQ(Run({"-start"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_RUNNING);
  EXPECT_EQ(Run({"-stop", "-T:60000"}).status, 0);
}

// A service process that died (kill -9) while a task was running is
// reported stopped, -stop then has nothing to do, and -start starts it again.
TEST_F(ServiceFaults, AKilledServiceIsReportedStoppedWhileARunWentOn) {
  WriteFileText(root + "/webroot/task/t7.php", "<?php sleep(20); echo \"+OK\";\n");
  StartService();
  CUdpTestClient client(port);
  ASSERT_EQ(client.Ask("DB_BACKUP 7"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart("开始执行，cmd："); }, 30000));
  const int pid = sandbox.Status("Tessel_Task").processId;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dead: gone, or a zombie until the sandbox reaps it.
  EXPECT_TRUE(CServiceSandbox::WaitUntil(
      [&] {
        std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
      },
      30000));

  // Its threads may still be ending a moment after the process shows dead.
  EXPECT_TRUE(sandbox.WaitForState("Tessel_Task", SERVICE_STOPPED, 30000));
  tagProgramOutput stop = Run({"-stop", "-s"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(Run({"-start"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_RUNNING);
  EXPECT_NE(sandbox.Status("Tessel_Task").processId, static_cast<uint32_t>(pid));
  EXPECT_EQ(Run({"-stop", "-T:60000"}).status, 0);
}

// A start that fails (the database is down) leaves the service stopped,
// not "start pending", and a later start succeeds.
TEST_F(ServiceFaults, AFailedStartLeavesTheServiceStopped) {
  ASSERT_EQ(Run({"-install"}).status, 0);
  server.Stop();
  tagProgramOutput start = Run({"-start", "-T:60000"});
  EXPECT_EQ(start.status, 1);
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 30000));
  tagServiceStatus status = sandbox.Status("Tessel_Task");
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  EXPECT_EQ(status.processId, 0u);
  EXPECT_EQ(Run({"-stop"}).status, 0);

  server.Start();
  EXPECT_EQ(Run({"-start"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_RUNNING);
  EXPECT_EQ(Run({"-stop", "-T:60000"}).status, 0);
}

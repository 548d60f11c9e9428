// The executable's command line as a user meets it: installing, starting,
// pausing, continuing, stopping and removing the service through a private
// service manager, with a real installation folder and test database.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

const std::string kStart = "正在启动服务，程序版本：2018.01.31";
const std::string kEnd = "已断开MySQL服务器连接";
const std::string kExists = "安装服务错误：不能创建服务。错误：1073, A service of this name is already installed.";

// <root>/bin/VovodeRoza with Service.ini for the test database, <root>/logs,
// <root>/webroot/task/exception_log.php, and a service manager of its own.
class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() : root(dir.path()), exe(LayOutInstallation(root, database.Settings())) {}

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  // What a run that ends with status 1 shows on standard output.
  std::string RunFailing(const std::vector<std::string>& args) {
    tagProgramOutput r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    return r.out;
  }
  std::vector<std::string> Log(const std::string& name = "Tessel_Task") const {
    return ReadLogMessages(root + "/logs/" + name + ".log");
  }
  bool LogHas(const std::string& line, const std::string& name = "Tessel_Task") const {
    auto log = Log(name);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // True when `lines` appear in the log in this order (other lines between).
  bool LogInOrder(const std::vector<std::string>& lines, const std::string& name = "Tessel_Task") const {
    auto log = Log(name);
    auto at = log.begin();
    for (const std::string& line : lines) {
      at = std::find(at, log.end(), line);
      if (at == log.end()) return false;
      ++at;
    }
    return true;
  }
  int Control(uint32_t control) {
    std::unique_ptr<CServiceManager> manager;
    std::unique_ptr<CServiceHandle> service;
    if (int err = CServiceManager::Open(SC_MANAGER_CONNECT, manager)) return err;
    if (int err = manager->OpenService("Tessel_Task", SERVICE_ALL_ACCESS, service)) return err;
    tagServiceStatus status;
    return service->Control(control, status);
  }

  // The error part of a wait that timed out.
  const std::string timedOut = std::to_string(ETIMEDOUT) + ", " + SystemErrorText(ETIMEDOUT);
  CTestDatabase database{"gbk"};
  TempDir dir;
  std::string root;
  std::string exe;
  CServiceSandbox sandbox;
};

TEST_F(ServiceCommands, EachCommandDoesItsJobAndLeavesItsLines) {
  tagProgramOutput r = Run({"-install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");  // success is not shown
  std::string unit = ReadFileText(sandbox.unitDir + "/Tessel_Task.service");
  EXPECT_NE(unit.find("ExecStart=\"" + exe + "\" \"-n\" \"Tessel_Task\" \"-start\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"VR_SYSTEM_DIR=" + sandbox.systemDir + "\""), std::string::npos) << unit;
  EXPECT_TRUE(FileExists(sandbox.unitDir + "/multi-user.target.wants/Tessel_Task.service"));

  EXPECT_EQ(Run({"-start"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_RUNNING);
  EXPECT_EQ(Run({"-pause"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_PAUSED);
  EXPECT_EQ(Run({"-continue"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_RUNNING);

  // The service's own controls double and halve the poll interval; a control
  // it does not accept is refused by the manager.
  EXPECT_EQ(Control(128), 0);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHas("(2000)"); }, 60000));
  EXPECT_EQ(Control(201), 0);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHas("(1000)"); }, 60000));
  EXPECT_EQ(Control(SERVICE_CONTROL_PARAMCHANGE), ERROR_INVALID_SERVICE_CONTROL);

  EXPECT_EQ(Run({"-stop"}).status, 0);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_STOPPED);
  ASSERT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));

  // Stopping a stopped service succeeds without a control: the run leaves
  // only its own two lines.
  size_t before = Log().size();
  r = Run({"-stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  auto log = Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
            (std::vector<std::string>{kStart, kEnd}));

  EXPECT_EQ(Run({"-uninstall"}).status, 0);
  EXPECT_FALSE(FileExists(sandbox.unitDir + "/Tessel_Task.service"));
  EXPECT_FALSE(FileExists(sandbox.unitDir + "/multi-user.target.wants/Tessel_Task.service"));
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST);

  EXPECT_TRUE(LogInOrder({"服务注册成功(Tessel_Task)", "PHP命令行：/usr/bin/php", "数据库字符集：936",
                          "Webroot目录：" + root + "/webroot", "服务启动成功(Tessel_Task)", "服务已暂停(Tessel_Task)",
                          "服务继续运行(Tessel_Task)", "(2000)", "(1000)", "服务已停止(Tessel_Task)", kEnd,
                          "服务卸载成功(Tessel_Task)"}))
      << ::testing::PrintToString(Log());
}

TEST_F(ServiceCommands, InstallingTwiceFailsWithTheExistingServiceAndSilentShowsNothing) {
  EXPECT_EQ(Run({"/INSTALL"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-Install"}, "", kExists + "\n"},           // standard error where a message box would open
      {{"-install", "-s"}, kExists + "\n", ""},     // standard output with -s
      {{"-install", "-silent"}, "", ""},            // nothing at all
      {{"-silent", "-s", "-install"}, "", ""},
  };
  for (const Case& c : cases) {
    tagProgramOutput r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), kExists), 4);
  EXPECT_EQ(std::count(log.begin(), log.end(), "服务注册成功(Tessel_Task)"), 1);
}

TEST_F(ServiceCommands, UninstallingARunningServiceStopsItFirst) {
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  EXPECT_EQ(Run({"-uninstall", "-s"}).status, 0);
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
  EXPECT_TRUE(LogInOrder({"服务启动成功(Tessel_Task)", "服务已停止(Tessel_Task)", "服务卸载成功(Tessel_Task)"}));
  // Gone: it can be installed again.
  EXPECT_EQ(Run({"-install"}).status, 0);
}

TEST_F(ServiceCommands, AnUninstallWhoseStopTimesOutLeavesTheServiceInstalled) {
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  // The service needs about two seconds to stop; -T:0 waits 0 ms for it.
  EXPECT_EQ(RunFailing({"-uninstall", "-T:0", "-s"}), "卸载服务错误：不能调用WaitForStop。错误：" + timedOut + "\n");
  EXPECT_TRUE(LogHas("卸载服务错误：不能调用WaitForStop。错误：" + timedOut));
  EXPECT_FALSE(LogHas("服务卸载成功(Tessel_Task)"));
  // Still installed, with its unit; the stop request went out.
  std::unique_ptr<CServiceManager> manager;
  std::unique_ptr<CServiceHandle> service;
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_CONNECT, manager), 0);
  EXPECT_EQ(manager->OpenService("Tessel_Task", SERVICE_QUERY_STATUS, service), 0);
  EXPECT_TRUE(FileExists(sandbox.unitDir + "/Tessel_Task.service"));
  EXPECT_TRUE(sandbox.WaitForState("Tessel_Task", SERVICE_STOPPED, 60000));
  ASSERT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
  // Once stopped, it is removed without waiting.
  EXPECT_EQ(Run({"-uninstall", "-T:0"}).status, 0);
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceCommands, ATimeOutOfZeroFailsTheWaitWithETIMEDOUT) {
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  // The service needs about two seconds to stop; with -T:abc the wait is 0 ms.
  EXPECT_EQ(RunFailing({"-T:abc", "-stop", "-s"}), "不能停止服务，错误：" + timedOut + "\n");
  EXPECT_TRUE(LogHas("设置服务状态错误：等待服务改变状态失败。错误：" + timedOut));
  EXPECT_TRUE(LogHas("不能改变服务状态(1)"));
  // The stop request itself went out.
  EXPECT_TRUE(sandbox.WaitForState("Tessel_Task", SERVICE_STOPPED, 60000));
}

TEST_F(ServiceCommands, AFailedControlRequestShowsTheActionsTextAndLogsTheStage) {
  const std::string missing = "1060, " + SystemErrorText(1060);
  struct Case {
    const char* action;
    std::string shown;
  } cases[] = {
      {"-start", "不能启动服务，错误：" + missing},
      {"-pause", "不能暂停服务，错误：" + missing},
      {"-continue", "不能继续运行服务，错误：" + missing},
      {"-stop", "不能停止服务，错误：" + missing},
  };
  for (const Case& c : cases) {
    size_t before = Log().size();
    EXPECT_EQ(RunFailing({c.action, "-s"}), c.shown + "\n") << c.action;
    auto log = Log();
    std::vector<std::string> lines(log.begin() + static_cast<long>(before), log.end());
    // The stage that failed and the event-log mirror are in the log only.
    EXPECT_EQ(lines, (std::vector<std::string>{kStart, "设置服务状态错误：不能打开服务。错误：" + missing,
                                               "不能打开服务(" + missing + ")", c.shown, kEnd}))
        << c.action << ::testing::PrintToString(log);
  }
}

TEST_F(ServiceCommands, AServiceInstalledUnderAnotherNameRunsUnderItAndLogsToItsFile) {
  ASSERT_EQ(Run({"-install", "-SN:Svc2"}).status, 0);
  {
    std::unique_ptr<CServiceManager> manager;
    std::unique_ptr<CServiceHandle> service;
    ASSERT_EQ(CServiceManager::Open(SC_MANAGER_CONNECT, manager), 0);
    ASSERT_EQ(manager->OpenService("svc2", SERVICE_QUERY_CONFIG, service), 0);
    tagServiceConfig config;
    ASSERT_EQ(service->QueryConfig(config), 0);
    EXPECT_EQ(config.serviceName, "Svc2");
    EXPECT_EQ(config.imagePath, exe + " \"/SN:Svc2\"");
  }
  // A command-line run that acts on Svc2 is not Svc2 itself: all its lines,
  // from the first to the last, go to the log of the name it runs under.
  auto linesOf = [&](const std::vector<std::string>& args) {
    size_t before = Log().size();
    size_t svc2Before = Log("Svc2").size();
    EXPECT_EQ(Run(args).status, 0) << args[0] << " " << args[1];
    auto log = Log();
    return std::make_pair(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
                          svc2Before);
  };
  EXPECT_EQ(linesOf({"-start", "-SN:Svc2"}).first, (std::vector<std::string>{kStart, kEnd}));
  EXPECT_EQ(sandbox.Status("Svc2").currentState, SERVICE_RUNNING);
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_STOPPED);
  // The service found its own name before its first line: everything it
  // wrote is in Svc2.log.
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHas("服务启动成功(Tessel_Task)", "Svc2"); }, 60000));
  EXPECT_TRUE(LogInOrder({kStart, "PHP命令行：/usr/bin/php", "服务启动成功(Tessel_Task)"}, "Svc2"));
  EXPECT_FALSE(LogHas("服务启动成功(Tessel_Task)"));
  for (const auto& args : {std::vector<std::string>{"-pause", "-n", "Svc2"},
                           std::vector<std::string>{"-continue", "-SN:Svc2"}}) {
    auto [lines, svc2Before] = linesOf(args);
    EXPECT_EQ(lines, (std::vector<std::string>{kStart, kEnd})) << args[0];
    // Nothing of the command's own run is in Svc2.log.
    auto svc2 = Log("Svc2");
    EXPECT_EQ(std::count(svc2.begin() + static_cast<long>(svc2Before), svc2.end(), kStart), 0) << args[0];
  }
  EXPECT_EQ(Run({"-stop", "-SN:Svc2"}).status, 0);
  EXPECT_TRUE(LogHas("服务已停止(Tessel_Task)", "Svc2"));
  EXPECT_EQ(Run({"-uninstall", "-SN:Svc2"}).status, 0);
}

TEST_F(ServiceCommands, SIGTERMStopsARunningService) {
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  int pid = sandbox.Status("Tessel_Task").processId;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
  EXPECT_EQ(sandbox.Status("Tessel_Task").currentState, SERVICE_STOPPED);
  EXPECT_TRUE(LogInOrder({"服务启动成功(Tessel_Task)", "服务已停止(Tessel_Task)", kEnd}));
}

// An administrator captures a hung service with a fatal signal: its dump
// lands in dmp/ beside the executable, holds every thread of the service,
// and lldb opens it with the executable's symbols; the service still ends.
TEST_F(ServiceCommands, AFatalSignalFromOutsideLeavesADumpOfTheRunningService) {
  // A free control port keeps the listener thread running.
  database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(FreeUdpPort()) +
                "')");
  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);
  int pid = sandbox.Status("Tessel_Task").processId;
  ASSERT_GT(pid, 0);
  // The long-lived threads start before the service reports itself started.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHas("服务启动成功(Tessel_Task)"); }, 30000));
  std::size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++threads;
  }
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 30000));

  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/bin/dmp")) {
    dumps.push_back(entry.path().string());
  }
  ASSERT_EQ(dumps.size(), 1u);
  tagProgramOutput lldb = RunProgramCapture(
      "/usr/bin/lldb", {"--no-lldbinit", "--batch", "--core", dumps[0], exe, "-o", "thread list", "-o", "bt all"});
  const std::string list = lldb.out.substr(0, lldb.out.find("(lldb) bt all"));
  std::size_t listed = 0;
  for (std::size_t at = list.find(" thread #"); at != std::string::npos; at = list.find(" thread #", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, threads) << lldb.out;
  EXPECT_NE(lldb.out.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb.out;
  // The service's own functions are named: its symbols were found.
  EXPECT_NE(lldb.out.find("VovodeRoza`main"), std::string::npos) << lldb.out;
  EXPECT_NE(lldb.out.find("VovodeRoza`CMessageThread::RunMessageLoop"), std::string::npos) << lldb.out;
  EXPECT_NE(lldb.out.find("VovodeRoza`CMyService::ServiceMain"), std::string::npos) << lldb.out;
}

TEST_F(ServiceCommands, ARunFromAPromptWithoutASwitchCannotReachTheManager) {
  tagProgramOutput r = Run({});
  EXPECT_EQ(r.status, 1);
  // No configuration, no database: straight to the refused dispatcher.
  EXPECT_EQ(Log(), (std::vector<std::string>{kStart, "运行服务错误：1063", kEnd}));
}

TEST_F(ServiceCommands, AForegroundRunEndsCleanlyOnCtrlC) {
  std::string debug = "-debug";
  char* argv[] = {exe.data(), debug.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  bool started = CServiceSandbox::WaitUntil([&] { return LogHas("服务启动成功(Tessel_Task)"); }, 60000);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(started);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{kStart, "服务启动成功(Tessel_Task)", "服务已停止(Tessel_Task)", kEnd}));
}

TEST_F(ServiceCommands, HelpShowsTheUsageText) {
  const std::string usage =
      "Tessel Task [Version 2018.01.31]\nUsage: VovodeRoza [OPTIONS]\n  -install  安装服务\n"
      "  -uninstall [ -remove ]  卸载服务\n  -start  启动服务\n  -pause  暂停运行服务\n"
      "  -continue 继续运行服务\n  -stop  停止服务\n  -help [ -? ] 显示帮助信息\n";
  tagProgramOutput r = Run({"-help", "-s"});
  EXPECT_EQ(r.status, 0);
  // The usage text's lines come first, then one line for each other switch.
  EXPECT_EQ(r.out.substr(0, usage.size()), usage);
  for (const char* option : {"-install", "-uninstall [ -remove ]", "-start", "-pause", "-continue", "-stop", "-help",
                             "-debug", "-s ", "-silent", "-T:<ms>", "-n <name>", "-d <name>", "-SN:", "-SDN:", "-SD:",
                             "-SCL:", "-U:", "-P:", "-auto", "-status", "-history", "-run <task id>", "-output",
                             "-version"}) {
    EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option << "\n" << r.out;
  }
  const std::string all = r.out;
  r = Run({"/?"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, all);
  r = Run({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "VovodeRoza 2018.01.31\n");
}

}  // namespace

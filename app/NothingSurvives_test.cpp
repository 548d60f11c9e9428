// When the service process dies (kill -9, a crash), nothing of its task runs
// lives on: not the run's child, not what the child started in its process
// group, in a session of its own or in the background; only the automatic
// tasks go on, as they do through a stop. With a control group of its own
// and without one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "control/ControlTestClient.h"
#include "platform/ProcessCgroup.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

// The pids of living processes whose command line is "sleep <seconds>".
std::vector<int> Sleepers(const std::string& seconds) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string cmdline = ReadFileText(base + "/cmdline");
    if (cmdline != "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0')) continue;
    std::string stat = ReadFileText(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) continue;
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

class NothingSurvives : public ::testing::Test {
 protected:
  NothingSurvives() : root(dir.path()), port(FreeUdpPort()) {
    // Durations no other test uses: they name this test's processes.
    const int base = 600000 + (::getpid() % 10000) * 10;
    for (int i = 0; i < 8; ++i) seconds.push_back(std::to_string(base + i));
    exe = LayOutInstallation(root, database.Settings());
    WriteFileText(root + "/webroot/task/family.php",
                  "<?php exec(\"sh -c 'sleep " + seconds[0] + " & setsid sleep " + seconds[1] + " & exec sleep " +
                      seconds[2] + "'\"); echo \"+OK\";\n");
    WriteFileText(root + "/bin/family.sh", "#!/bin/sh\nsleep " + seconds[3] + " &\n(setsid sleep " + seconds[4] +
                                               " &)\nexec sleep " + seconds[5] + "\n");
    ::chmod((root + "/bin/family.sh").c_str(), 0755);
    WriteFileText(root + "/webroot/task/script.php",
                  "<?php exec(\"sleep " + seconds[6] + " > /dev/null 2>&1 &\"); sleep(100000);\n");
    WriteFileText(root + "/webroot/task/auto.php", "<?php exec(\"sleep " + seconds[7] + "\"); echo \"+OK\";\n");
    database.Exec(
        "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
        "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG,"
        "TASK_CODE) values ('1','1',1,'03:00:00',now(),'/task/family.php','php family','1',''),"
        "('2','2',1,'03:00:00',now(),'family.sh','shell family','1',''),"
        "('7','1',1,'03:00:00',now(),'/task/auto.php','automatic','1','tessel_auto')");
  }
  ~NothingSurvives() override {
    for (const std::string& s : seconds) {
      for (int pid : Sleepers(s)) ::kill(pid, SIGKILL);
    }
  }

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  bool LogHasStart(const std::string& prefix) const {
    auto log = ReadLogMessages(root + "/logs/Tessel_Task.log");
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Living processes of the runs that must end with the service.
  size_t Survivors() const {
    size_t count = 0;
    for (size_t i = 0; i + 1 < seconds.size(); ++i) count += Sleepers(seconds[i]).size();
    return count;
  }

  CTestDatabase database{"gbk"};
  TempDir dir;
  std::string root;
  std::string exe;
  int port;
  std::vector<std::string> seconds;
  CServiceSandbox sandbox;
};

}  // namespace

TEST_F(NothingSurvives, AServiceThatDiesTakesEveryRunsProcessesWithItButTheAutomaticTasks) {
  ASSERT_EQ(Run({"-install", "-s"}).status, 0);
  std::vector<int> groupsMade;
  struct Case {
    int signal;
    bool cgroup;
  } cases[] = {{SIGKILL, false}, {SIGSEGV, false}, {SIGKILL, true}, {SIGSEGV, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cgroup ? "own control group, " : "no control group, ") + strsignal(c.signal));
    if (c.cgroup) {
      ::unsetenv("VR_NO_CGROUP");
    } else {
      ::setenv("VR_NO_CGROUP", "1", 1);
    }
    ASSERT_EQ(Run({"-start", "-s", "-T:60000"}).status, 0);
    const int pid = sandbox.Status("Tessel_Task").processId;
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart("开始监听端口 " + std::to_string(port)); }, 60000));
    CUdpTestClient client(port);
    for (const char* command : {"DB_BACKUP 1", "DB_BACKUP 2", "EXEC_HTTP_TASK /task/script.php"}) {
      ASSERT_EQ(client.Ask(command), "+OK") << command;
    }
    if (Sleepers(seconds[7]).empty()) {
      ASSERT_EQ(client.Ask("DB_BACKUP 7"), "+OK");
    }
    // Every process of every family is there.
    ASSERT_TRUE(CServiceSandbox::WaitUntil(
        [&] { return std::all_of(seconds.begin(), seconds.end(), [](const std::string& s) { return !Sleepers(s).empty(); }); },
        60000));
    const size_t before = Survivors();
    if (c.cgroup) {
      const std::string group = CurrentCgroupPath() + "/vovoderoza-" + std::to_string(pid);
      if (!FileExists(group)) GTEST_SKIP() << "no writable cgroup v2 here: " << group;
      groupsMade.push_back(pid);
    }

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    // The guard says so once it has ended what was left.
    const std::string said = "服务进程(" + std::to_string(pid) + ")意外结束，已结束它的任务留下的";
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart(said); }, 60000));
    EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Survivors() == 0; }, 30000)) << Survivors();
    const auto gone = std::chrono::steady_clock::now();
    std::cout << (c.cgroup ? "cgroup" : "tags") << ", signal " << c.signal << ": " << before
              << " processes of runs, ended within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(gone - killed).count() << " ms\n";
    EXPECT_EQ(Survivors(), 0u);
    // The automatic task's run goes on.
    EXPECT_EQ(Sleepers(seconds[7]).size(), 1u);
    EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
  }
  ::unsetenv("VR_NO_CGROUP");
  // No control group of an instance is left behind.
  for (int pid : groupsMade) EXPECT_FALSE(FileExists(CurrentCgroupPath() + "/vovoderoza-" + std::to_string(pid)));
}

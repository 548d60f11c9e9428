// When the service process dies (kill -9, a crash), nothing of its task runs
// lives on: not the run's child, not what the child started in its process
// group, in a session of its own or in the background; only the automatic
// tasks go on, as they do through a stop, with all they started. With a
// control group of its own and without one; without one, the process group
// of a run that has ended is never taken for the run's when its id belongs
// to someone else by then.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "control/ControlTestClient.h"
#include "platform/ProcessCgroup.h"
#include "tests/support/DbRelay.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

// The pids of living processes whose command line is "sleep <seconds>"
// (the program named by its path or not).
std::vector<int> Sleepers(const std::string& seconds) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string cmdline = ReadFileText(base + "/cmdline");
    const std::string tail = "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0');
    if (cmdline != tail && !cmdline.ends_with("/" + tail)) continue;
    std::string stat = ReadFileText(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) continue;
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Fills the file system of `directory` to the last byte (file "filler").
void FillUp(const std::string& directory) {
  int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

class NothingSurvives : public ::testing::Test {
 protected:
  NothingSurvives() : root(dir.path()), port(FreeUdpPort()) {
    // Durations no other test uses: they name this test's processes.
    const int base = 600000 + (::getpid() % 10000) * 16;
    for (int i = 0; i < 13; ++i) seconds.push_back(std::to_string(base + i));
    exe = LayOutInstallation(root, database.Settings());
    WriteFileText(root + "/webroot/task/family.php",
                  "<?php exec(\"sh -c 'sleep " + seconds[0] + " & setsid sleep " + seconds[1] + " & exec sleep " +
                      seconds[2] + "'\"); echo \"+OK\";\n");
    WriteFileText(root + "/bin/family.sh", "#!/bin/sh\nsleep " + seconds[3] + " &\n(setsid sleep " + seconds[4] +
                                               " &)\nexec sleep " + seconds[5] + "\n");
    ::chmod((root + "/bin/family.sh").c_str(), 0755);
    // A program started with an environment of its own (proc_open's last
    // argument) carries no run tag: it stays in its run's process group.
    const std::string quiet = "[1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']]";
    WriteFileText(root + "/webroot/task/script.php",
                  "<?php exec(\"sleep " + seconds[6] + " > /dev/null 2>&1 &\"); sleep(100000);\n");
    // A script run by its path whose processes all dropped the run's tag:
    // one in its process group, and the script itself replaced by another
    // program.
    WriteFileText(root + "/webroot/task/bare.php", "<?php proc_open(['sleep', '" + seconds[8] + "'], " + quiet +
                                                       ", $pipes, null, []); pcntl_exec('/bin/sleep', ['" +
                                                       seconds[10] + "'], []);\n");
    WriteFileText(root + "/webroot/task/auto.php", "<?php proc_open(['sleep', '" + seconds[kAutomaticBare] + "'], " +
                                                       quiet + ", $pipes, null, []); exec(\"sleep " +
                                                       seconds[kAutomatic] + "\"); echo \"+OK\";\n");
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
    for (size_t i = 0; i <= 10; ++i) {
      if (i != kAutomatic && i != kAutomaticBare) count += Sleepers(seconds[i]).size();
    }
    return count;
  }
  // The automatic task's sleepers: the one that carries its marks and the
  // one started without them.
  static constexpr size_t kAutomatic = 7;
  static constexpr size_t kAutomaticBare = 9;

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
    for (const char* command :
         {"DB_BACKUP 1", "DB_BACKUP 2", "EXEC_HTTP_TASK /task/script.php", "EXEC_HTTP_TASK /task/bare.php"}) {
      ASSERT_EQ(client.Ask(command), "+OK") << command;
    }
    if (Sleepers(seconds[kAutomatic]).empty()) {
      ASSERT_EQ(client.Ask("DB_BACKUP 7"), "+OK");
    }
    // Every process of every family is there.
    ASSERT_TRUE(CServiceSandbox::WaitUntil(
        [&] {
          return std::all_of(seconds.begin(), seconds.begin() + 11, [](const std::string& s) { return !Sleepers(s).empty(); });
        },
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
    // The automatic task's run goes on, with what it started.
    EXPECT_EQ(Sleepers(seconds[kAutomatic]).size(), 1u);
    EXPECT_EQ(Sleepers(seconds[kAutomaticBare]).size(), 1u);
    EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
  }
  ::unsetenv("VR_NO_CGROUP");
  // No control group of an instance is left behind.
  for (int pid : groupsMade) EXPECT_FALSE(FileExists(CurrentCgroupPath() + "/vovoderoza-" + std::to_string(pid)));
}

namespace {

// Starts `sleep <seconds>` in a session (and process group) of its own
// whose id is `id`: as process `id` itself (`leaderStays`), or as the child
// of a process `id` that ends at once and is reaped here, which leaves the
// group without its leader. True when the id could be had (root; the id
// free).
bool StartStrangerWithId(pid_t id, const std::string& seconds, bool leaderStays) {
  const char* argv[] = {"sleep", seconds.c_str(), nullptr};
  char* const envp[] = {nullptr};
  pid_t wanted = id;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (!leaderStays && ::fork() != 0) ::_exit(0);
    ::execve("/bin/sleep", const_cast<char* const*>(argv), envp);
    ::_exit(127);
  }
  if (!leaderStays) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
  return true;
}

// The guards (vr-guard) that this test process reaps: those of the
// services it started whose work is not done.
int GuardsOfThisTest() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = ::readdir(proc)) {
    if (std::atoi(entry->d_name) <= 0) continue;
    std::string stat = ReadFileText(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(vr-guard)") == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self && state != "Z") ++count;
  }
  ::closedir(proc);
  return count;
}

}  // namespace

// Without a control group, the guard ends the process groups of the runs
// the runs file lists. A run that has ended may still be listed when the
// service dies: its row waits for a database that does not answer, or the
// lines that strike it out were lost on a full disk. Its group id may be
// another process's by then (given here on purpose): that group lives on.
TEST_F(NothingSurvives, TheGroupOfARunThatEndedIsNotEndedWhenItsIdIsAnotherProcesssByNow) {
  if (::mount("tmpfs", (root + "/logs").c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs on " << root << "/logs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root + "/logs"};
  CDbRelay relay(database.Settings().port);
  tagDbSettings through = database.Settings();
  through.host = "127.0.0.1";
  through.port = relay.Port();
  exe = LayOutInstallation(root, through);
  WriteFileText(root + "/bin/ends.sh", "#!/bin/sh\nwhile [ ! -e '" + root + "/go' ]; do sleep 0.02; done\n");
  ::chmod((root + "/bin/ends.sh").c_str(), 0755);
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG,"
                "TASK_CODE) values ('3','2',1,'03:00:00',now(),'ends.sh','ends on cue','1','')");
  ASSERT_EQ(Run({"-install", "-s"}).status, 0);
  ::setenv("VR_NO_CGROUP", "1", 1);

  struct Case {
    const char* name;
    bool hungDatabase;  // else: a full disk
    bool leaderStays;
  } cases[] = {
      // The run's child is reaped, its row waits: the mark of the reap says
      // the group is no longer the run's, even with no process of its id.
      {"row waiting for a hung database", true, false},
      // No line after the run's own was written: the process that has the
      // id now was started after the run's child.
      {"strike-out lost on a full disk", false, true},
  };
  size_t stranger = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((root + "/go").c_str());
    ASSERT_EQ(Run({"-start", "-s", "-T:60000"}).status, 0);
    const int service = sandbox.Status("Tessel_Task").processId;
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart("开始监听端口 " + std::to_string(port)); }, 60000));
    CUdpTestClient client(port);
    database.Exec("update TESSEL_TASK set EXEC_FLAG='x' where TASK_ID='3'");
    ASSERT_EQ(client.Ask("DB_BACKUP 3"), "+OK");
    // The run's child: "进程（<pid>:<command line>）开始执行", the case's
    // own line after those of the cases before.
    static const std::regex kStarted("进程（([0-9]+):.*ends\\.sh.*）开始执行");
    pid_t child = 0;
    ASSERT_TRUE(CServiceSandbox::WaitUntil(
        [&] {
          size_t seen = 0;
          for (const std::string& line : ReadLogMessages(root + "/logs/Tessel_Task.log")) {
            std::smatch m;
            if (std::regex_match(line, m, kStarted) && ++seen == stranger - 10) child = std::stoi(m[1]);
          }
          return child != 0;
        },
        60000));
    if (c.hungDatabase) {
      relay.ArmAt("EXEC_FLAG='1'", CDbRelay::Fault::Pause);
      WriteFileText(root + "/go", "");
      ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return relay.Fired() > 0; }, 60000));
    } else {
      FillUp(root + "/logs");
      WriteFileText(root + "/go", "");
      ASSERT_TRUE(CServiceSandbox::WaitUntil(
          [&] { return database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='3'") == "1"; }, 60000));
    }
    // The run has ended; its child's id goes to a stranger's group.
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return ::kill(child, 0) != 0; }, 60000));
    if (!StartStrangerWithId(child, seconds[stranger], c.leaderStays)) {
      GTEST_SKIP() << "cannot start a process with a chosen id here (needs root): " << std::strerror(errno);
    }
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Sleepers(seconds[stranger]).size() == 1; }, 60000));

    ASSERT_EQ(::kill(service, SIGKILL), 0);
    EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
    // The guard has done its work once it is gone (on the full disk its
    // line may be lost).
    EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return GuardsOfThisTest() == 0; }, 60000));
    relay.Resume();
    relay.Disarm();
    ::unlink((root + "/logs/filler").c_str());
    if (c.hungDatabase) {
      EXPECT_TRUE(LogHasStart("服务进程(" + std::to_string(service) + ")意外结束，已结束它的任务留下的"));
    }
    EXPECT_EQ(Sleepers(seconds[stranger]).size(), 1u) << "a stranger's process group was ended";
    ++stranger;
  }
  ::unsetenv("VR_NO_CGROUP");
}

#include "guard/ServiceGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "log/ServiceLog.h"
#include "platform/ProcessCgroup.h"
#include "platform/ProcessInfo.h"
#include "platform/SystemDirectory.h"
#include "tasks/ChildProcess.h"
#include "tasks/RunRegistry.h"

namespace {

// The write end of the guard's pipe, held by the service alone.
int g_guardFd = -1;

constexpr char kCleanEnd = 'S';
// How long the guard waits for a killed group to empty.
constexpr int kGroupEmptyWaitMs = 10000;

// What the runs file says about this instance's runs that may have left
// processes behind.
struct tagRunGroups {
  // The process groups of the runs whose child was not reaped: each child
  // leads one. A group is left out when a process with its id lives (or is
  // a zombie) that was started at another moment than the run's child: the
  // id is someone else's by now.
  std::set<long> ending;
  // The groups and tags of the runs that outlive the service (the
  // automatic tasks'): what is in them, or carries them, is left alone.
  std::set<long> outlivingGroups;
  std::set<std::string> outlivingTags;
};

tagRunGroups RunGroups(const std::string& runsFile, const std::string& tagPrefix) {
  tagRunGroups found;
  std::string text;
  ReadFileContent(runsFile, text);
  for (const tagListedRun& run : ReadListedRuns(text)) {
    if (run.pid <= 1 || !run.tag.starts_with(tagPrefix)) continue;
    if (run.outlives) found.outlivingTags.insert(run.tag);
    // Reaped: the run's end ended its group, and the id is free for others.
    if (run.reaped) continue;
    tagProcessStat leader;
    if (ReadProcessStat(run.pid, leader) && leader.startTicks != run.startTicks) continue;
    (run.outlives ? found.outlivingGroups : found.ending).insert(run.pid);
  }
  return found;
}

struct tagProcess {
  long pid;
  long group;
  bool tagged;   // carries a run tag of this instance
  bool spared;   // an automatic task's: left alone
};

std::vector<tagProcess> Processes(const std::string& tagPrefix, const tagRunGroups& runs) {
  std::vector<tagProcess> found;
  const long self = ::getpid();
  ForEachProcess([&](long pid) {
    tagProcessStat stat;
    if (pid <= 1 || pid == self || !ReadProcessStat(pid, stat) || stat.state == 'Z' || stat.state == 'X') return;
    const std::string environment = ReadProcessEnvironment(pid);
    const std::optional<std::string_view> tag = EnvironmentValue(environment, kRunTagVariable);
    const bool tagged = tag && tag->starts_with(tagPrefix);
    // What an automatic task started keeps running: it carries the mark,
    // or its run's tag, or (started with an environment of its own) it is
    // in its run's process group without any tag of this instance.
    const bool spared = EnvironmentValue(environment, kOutlivesServiceVariable).has_value() ||
                        (tagged && runs.outlivingTags.count(std::string(*tag)) != 0) ||
                        (!tagged && runs.outlivingGroups.count(stat.group) != 0);
    found.push_back({pid, stat.group, tagged, spared});
  });
  return found;
}

[[noreturn]] void RunGuard(int readFd, const tagGuardPlan& plan) {
  // Out of the group it ends.
  LeaveServiceCgroup();
  // Nothing of the service's but the pipe: no lock it holds stays held.
  if (readFd != 3) {
    ::dup2(readFd, 3);
    readFd = 3;
  }
  ::close_range(4, ~0u, 0);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 3) ::close(null);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  // Signals meant for the service's session or group must not end the guard
  // before the service: only the pipe ends it.
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "vr-guard");

  bool clean = false;
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(readFd, &byte, 1);
    if (n > 0) {
      clean = clean || byte == kCleanEnd;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(readFd);

  int ended = 0;
  if (!plan.cgroupPath.empty()) {
    ended = KillCgroup(plan.cgroupPath, kGroupEmptyWaitMs, plan.servicePid);
    if (ended < 0) ended = EndInstanceRuns(plan.tagPrefix, plan.runsFile);
  } else {
    ended = EndInstanceRuns(plan.tagPrefix, plan.runsFile);
  }
  if (!clean) {
    WriteLog(1024, "服务进程(%d)意外结束，已结束它的任务留下的%d个进程", plan.servicePid, ended);
  }
  ::_exit(0);
}

}  // namespace

int EndInstanceRuns(const std::string& tagPrefix, const std::string& runsFile) {
  if (tagPrefix.empty()) return 0;
  int killed = 0;
  std::set<long> signalled;
  // What a killed process forks just before it dies is met by the next pass.
  for (int pass = 0; pass < 5; ++pass) {
    const tagRunGroups runs = RunGroups(runsFile, tagPrefix);
    std::set<long> groups = runs.ending;
    std::vector<tagProcess> processes = Processes(tagPrefix, runs);
    for (const tagProcess& p : processes) {
      if (p.tagged && !p.spared) groups.insert(p.group);
    }
    int found = 0;
    for (const tagProcess& p : processes) {
      if (p.spared || (!p.tagged && groups.count(p.group) == 0)) continue;
      if (::kill(static_cast<pid_t>(p.pid), SIGKILL) == 0) {
        ++found;
        if (signalled.insert(p.pid).second) ++killed;
      }
    }
    if (found == 0) break;
  }
  return killed;
}

bool StartServiceGuard(const tagGuardPlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (middle == 0) {
    ::close(ends[1]);
    ::setsid();
    pid_t guard = ::fork();
    if (guard == 0) RunGuard(ends[0], plan);
    ::_exit(guard < 0 ? 1 : 0);
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(ends[1]);
    return false;
  }
  g_guardFd = ends[1];
  return true;
}

void ServiceGuardCleanEnd() {
  if (g_guardFd < 0) return;
  ssize_t ignored = ::write(g_guardFd, &kCleanEnd, 1);
  (void)ignored;
}

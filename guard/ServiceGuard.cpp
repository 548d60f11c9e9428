#include "guard/ServiceGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "log/ServiceLog.h"
#include "platform/ProcessCgroup.h"
#include "tasks/ChildProcess.h"
#include "tasks/RunRegistry.h"

namespace {

// The write end of the guard's pipe, held by the service alone.
int g_guardFd = -1;

constexpr char kCleanEnd = 'S';
// How long the guard waits for a killed group to empty.
constexpr int kGroupEmptyWaitMs = 10000;

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool HasEntry(const std::string& environ, const std::string& prefix) {
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size()) return true;
    at = end + 1;
  }
  return false;
}

// The process groups of this instance's runs that go on: each run's child
// leads one. A run's line is struck out by a later "- <task> <pid> <start>"
// line when it ends; the group of an ended run may belong to someone else
// by now.
std::set<long> RunGroups(const std::string& runsFile, const std::string& tagPrefix) {
  std::set<std::pair<long, unsigned long long>> going;
  std::istringstream lines(ReadWhole(runsFile));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string task, bootId, tag;
    long pid = 0;
    unsigned long long ticks = 0;
    if (line.starts_with("- ")) {
      std::string dash;
      if (fields >> dash >> task >> pid >> ticks) going.erase({pid, ticks});
      continue;
    }
    if (fields >> task >> pid >> ticks >> bootId >> tag && pid > 1 && tag.compare(0, tagPrefix.size(), tagPrefix) == 0) {
      going.insert({pid, ticks});
    }
  }
  std::set<long> groups;
  for (const auto& run : going) groups.insert(run.first);
  return groups;
}

struct tagProcess {
  long pid;
  long group;
  bool tagged;    // carries a run tag of this instance
  bool outlives;  // an automatic task's: left alone
};

std::vector<tagProcess> Processes(const std::string& tagPrefix) {
  std::vector<tagProcess> found;
  const std::string tagEntry = std::string(kRunTagVariable) + "=" + tagPrefix;
  const std::string outlivesEntry = std::string(kOutlivesServiceVariable) + "=";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const long self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 1 || *end != '\0' || pid == self) continue;
    std::string stat = ReadWhole(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    long group = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
      continue;
    }
    if (state == 'Z' || state == 'X') continue;
    std::string environ = ReadWhole(std::string("/proc/") + entry->d_name + "/environ");
    found.push_back({pid, group, HasEntry(environ, tagEntry), HasEntry(environ, outlivesEntry)});
  }
  ::closedir(proc);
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
    std::set<long> groups = RunGroups(runsFile, tagPrefix);
    std::vector<tagProcess> processes = Processes(tagPrefix);
    for (const tagProcess& p : processes) {
      if (p.tagged && !p.outlives) groups.insert(p.group);
    }
    int found = 0;
    for (const tagProcess& p : processes) {
      if (p.outlives || (!p.tagged && groups.count(p.group) == 0)) continue;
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

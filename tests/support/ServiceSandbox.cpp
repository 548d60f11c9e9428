/*
 * Gives each test its own service manager state. The constructor points two environment variables
 * at fresh directories in a temporary folder and makes this process the child subreaper, so
 * service processes that detach from the executables a test runs are reparented here. Status,
 * ProcessAlive and the waits read state from systemDir under the key ServiceKey gives a name. The
 * destructor kills and reaps each service still alive, reaps any other ended children, then
 * restores both variables. RunProgramCapture spawns a program with input from /dev/null and
 * returns its exit status and output.
 */
#include "tests/support/ServiceSandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/BootStartUnit.h"
#include "platform/ServiceDatabase.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceRunState.h"
#include "platform/SystemDirectory.h"

extern char** environ;

CServiceSandbox::CServiceSandbox() {
  systemDir = dir_.path() + "/system";
  unitDir = dir_.path() + "/units";
  // An absent variable is saved as an empty string.
  for (const char* name : {kSystemDirEnv, kUnitDirEnv}) {
    const char* old = std::getenv(name);
    savedEnv_.push_back({name, old != nullptr ? old : ""});
  }
  ::setenv(kSystemDirEnv, systemDir.c_str(), 1);
  ::setenv(kUnitDirEnv, unitDir.c_str(), 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

CServiceSandbox::~CServiceSandbox() {
  // Every service process still alive was started in this sandbox: end it.
  for (const std::string& key : ListServiceKeys(systemDir)) {
    if (!ServiceProcessAlive(systemDir, key)) continue;
    tagServiceStatus status = CurrentServiceStatus(systemDir, key);
    if (status.processId > 0) {
      ::kill(status.processId, SIGKILL);
      ::waitpid(status.processId, nullptr, 0);
    }
  }
  // Reaps any remaining ended children without blocking, stopping when none is waiting or none is
  // left.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // An empty saved value unsets the variable rather than setting it to an empty string.
  for (const auto& [name, value] : savedEnv_) {
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

tagServiceStatus CServiceSandbox::Status(const std::string& serviceName) const {
  return CurrentServiceStatus(systemDir, ServiceKey(serviceName));
}

bool CServiceSandbox::ProcessAlive(const std::string& serviceName) const {
  return ServiceProcessAlive(systemDir, ServiceKey(serviceName));
}

// `done` is checked before the deadline, so a timeout of 0 still checks once; with 100 ms the
// condition is checked about six times.
bool CServiceSandbox::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool CServiceSandbox::WaitForState(const std::string& serviceName, uint32_t state, int timeoutMs) const {
  return WaitUntil([&] { return Status(serviceName).currentState == state; }, timeoutMs);
}

bool CServiceSandbox::WaitForProcessEnd(const std::string& serviceName, int timeoutMs) const {
  bool ended = WaitUntil([&] { return !ProcessAlive(serviceName); }, timeoutMs);
  // Services that end under this subreaper leave zombie children here, which are reaped so they do
  // not pile up during the test.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return ended;
}

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

tagProgramOutput RunProgramCapture(const std::string& program, const std::vector<std::string>& args) {
  tagProgramOutput result;
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  // Both pipes are close-on-exec; the spawn's dup2 gives the child inheritable copies of the write
  // ends as descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed next, so each read end reaches end of file once the child,
  // and anything that inherited its output, closes its copies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // Output is small: read one pipe, then the other.
  result.out = ReadAll(out[0]);
  result.err = ReadAll(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signalled child reports 128 plus the signal, e.g. 137 for SIGKILL; a failed pipe or spawn
  // leaves status -1 and empty output.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

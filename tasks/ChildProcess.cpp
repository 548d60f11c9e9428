#include "tasks/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "platform/CommandLineSplit.h"

extern char** environ;

namespace {

// Owns one descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Gives `fd` a number above 2, so that placing the child's standard
// descriptors can never overwrite one of the others. Only matters when the
// service itself runs with a standard descriptor closed.
bool MoveAboveStandardDescriptors(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool HasEnded(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// Waits until the process behind `pidfd` has ended, at most `timeout`.
bool WaitForEnd(int pidfd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Far beyond any real time-out, small enough that the deadline cannot
  // overflow the clock.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  timeout = std::clamp(timeout, std::chrono::milliseconds(0), kLongest);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds.count());
    wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    pollfd ready{pidfd, POLLIN, 0};
    int result = ::ppoll(&ready, 1, &wait, nullptr);
    if (result > 0) return true;
    if (result == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

// Reaps the ended process behind `pidfd`; its exit status, or 128 + signal.
std::optional<unsigned> ReapExitCode(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return static_cast<unsigned>(info.si_status);
  return 128u + static_cast<unsigned>(info.si_status);
}

// Reaps without waiting; true when the process had ended (or was already
// gone) and nothing is left to wait for.
bool ReapIfEnded(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

enum class KillResult { NotOurs, AlreadyEnded, Killed, Failed };

// The children started here that have not been reaped, by process id.
//
// While a RunChildProcess call waits for its child, that call owns the
// child's pidfd and reaps the child; the table only lends the pidfd to
// KillChildProcess under the table's lock, and the runner takes its entry
// out under the same lock before it reaps, so a kill never signals a
// process that was reaped. A child that a timed-out run left behind is
// "abandoned": the table owns its pidfd. It stays unreaped, which keeps its
// process id reserved while the caller may still hold it, until a kill
// through the caller's id slot, or ReleaseChildProcess, "releases" it;
// released children are reaped once they have ended, by the next call.
class ChildTable {
 public:
  static ChildTable& Instance() {
    // Never destroyed: worker threads may still use it while the process
    // exits.
    static ChildTable* table = new ChildTable;
    return *table;
  }

  // Enters a started child and publishes its id through `slot`.
  void Add(std::uint32_t id, int pidfd, std::atomic<std::uint32_t>& slot) {
    std::lock_guard guard(lock_);
    children_[id] = Child{pidfd, true, false, false};
    slot.store(id);
  }

  // Takes a child that has ended out of the table before its runner reaps
  // it, and clears the caller's id slot.
  void RemoveEnded(std::uint32_t id, std::atomic<std::uint32_t>& slot) {
    std::lock_guard guard(lock_);
    children_.erase(id);
    slot.store(0);
  }

  // Hands a child whose run timed out, and its pidfd, over to the table.
  void Abandon(std::uint32_t id) {
    std::lock_guard guard(lock_);
    auto found = children_.find(id);
    if (found != children_.end()) found->second.runnerWaiting = false;
  }

  // Puts back a released child that did not end within the short wait after
  // its kill; it is reaped later.
  void ReturnReleased(std::uint32_t id, int pidfd, bool killed) {
    std::lock_guard guard(lock_);
    children_[id] = Child{pidfd, false, true, killed};
  }

  // Signals child `id` when it is ours and still running. `errorCode` gets
  // errno for a failed signal.
  KillResult Kill(std::uint32_t id, int& errorCode) {
    std::lock_guard guard(lock_);
    return KillLocked(id, errorCode);
  }

  // The same for the id held by `slot`, read under the lock. An abandoned
  // child found this way is released: taken out of the table with its
  // pidfd returned in `released` for the caller to reap (`releasedKilled`
  // tells whether it was killed), and the slot cleared.
  KillResult KillThroughSlot(std::atomic<std::uint32_t>& slot, std::uint32_t& id, int& errorCode,
                             UniqueFd& released, bool& releasedKilled) {
    std::lock_guard guard(lock_);
    id = slot.load();
    if (id == 0) return KillResult::NotOurs;
    KillResult result = KillLocked(id, errorCode);
    auto found = children_.find(id);
    if (found != children_.end() && !found->second.runnerWaiting) {
      released.reset(found->second.pidfd);
      releasedKilled = found->second.killed;
      children_.erase(found);
      slot.store(0);
    }
    return result;
  }

  // Releases the abandoned child whose id `slot` holds, without a kill.
  void Release(std::atomic<std::uint32_t>& slot) {
    std::lock_guard guard(lock_);
    auto found = children_.find(slot.load());
    if (found == children_.end() || found->second.runnerWaiting) return;
    found->second.released = true;
    slot.store(0);
  }

  // Reaps the released children that have ended since.
  void ReapReleased() {
    std::lock_guard guard(lock_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second.released && HasEnded(it->second.pidfd) && ReapIfEnded(it->second.pidfd)) {
        ::close(it->second.pidfd);
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Child {
    int pidfd;
    bool runnerWaiting;  // a RunChildProcess call still waits for it
    bool released;       // abandoned and killed or found ended: reap when ended
    bool killed;         // SIGKILL delivered: ended for every later kill
  };

  KillResult KillLocked(std::uint32_t id, int& errorCode) {
    auto found = children_.find(id);
    if (found == children_.end()) return KillResult::NotOurs;
    Child& child = found->second;
    // A killed child counts as ended at once, though it may take moments
    // to go: it is killed, and reported, only once.
    if (child.killed || HasEnded(child.pidfd)) return KillResult::AlreadyEnded;
    if (::pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0) == 0) {
      child.killed = true;
      return KillResult::Killed;
    }
    if (errno == ESRCH) return KillResult::AlreadyEnded;
    errorCode = errno;
    return KillResult::Failed;
  }

  std::mutex lock_;
  std::unordered_map<std::uint32_t, Child> children_;  // guarded by lock_
};

int ReportKill(std::uint32_t id, KillResult result, int errorCode) {
  switch (result) {
    case KillResult::Killed:
      WriteLog(1024, "子进程（%ld）被强制结束", static_cast<long>(id));
      return 1;
    case KillResult::Failed:
      WriteLog(1024, "强制结束子进程（%ld）失败（%s）", static_cast<long>(id), GetErrorText(errorCode).c_str());
      return 0;
    case KillResult::NotOurs:
    case KillResult::AlreadyEnded:
      break;
  }
  return 0;
}

// The child's start-up: descriptors 0, 1 and 2 only, default signal
// handling, nothing blocked.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Prepare(int inputFd, int outputFd) {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!actionsReady_ || !attributesReady_) return false;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return ::posix_spawn_file_actions_adddup2(&actions_, inputFd, STDIN_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO) == 0 &&
           // Descriptors that other threads create without close-on-exec
           // must not reach the child either.
           ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }

  // Starts `arguments` (program first, looked up in PATH when it has no
  // "/"); 0 or the error number.
  int Spawn(const std::vector<std::string>& arguments, pid_t& child) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(&child, argv[0], &actions_, &attributes_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

// Appends `size` bytes to `output`. Room is made eightfold rather than
// twofold: capacity that is never written costs no memory, and a large
// output is then copied and faulted in about 1.15 times instead of twice,
// which cuts the time to collect hundreds of megabytes by about a third.
// May throw std::bad_alloc.
void AppendGrowing(std::string& output, const char* data, size_t size) {
  if (output.capacity() - output.size() < size) {
    size_t needed = output.size() + size;
    std::string bigger;
    try {
      bigger.reserve(std::max(needed, output.capacity() * 8));
    } catch (const std::bad_alloc&) {
      bigger.reserve(needed + needed / 2);
    }
    bigger.append(output);
    output.swap(bigger);
  }
  output.append(data, size);
}

// Appends everything readable from `fd` to `output` until every writer has
// closed the pipe. When memory runs out, the rest is read and dropped, so
// the child is never left blocked on a full pipe.
void ReadToEnd(int fd, std::string& output) {
  char buffer[64 * 1024];
  bool keeping = true;
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    if (!keeping) continue;
    try {
      AppendGrowing(output, buffer, static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      keeping = false;
    }
  }
}

bool IsPhpProgram(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& program = arguments.front();
  size_t slash = program.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(program)
                                                     : std::string_view(program).substr(slash + 1);
  return name.starts_with("php");
}

unsigned LogCapacity(const std::string& commandLine) {
  return static_cast<unsigned>(std::min<size_t>(commandLine.size() + 64, UINT_MAX));
}

}  // namespace

bool IsPhpCommandLine(const std::string& commandLine) { return IsPhpProgram(SplitCommandLine(commandLine)); }

int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, int hours, std::string& output,
                    std::string& error) {
  return RunChildProcess(std::move(commandLine), pid, std::chrono::hours(hours), output, error);
}

int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error) {
  static const std::atomic<bool> kNeverCancelled{false};
  return RunChildProcess(std::move(commandLine), pid, timeout, output, error, kNeverCancelled);
}

int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error, const std::atomic<bool>& cancelled) {
  ChildTable& table = ChildTable::Instance();
  table.ReapReleased();

  UniqueFd readEnd;
  UniqueFd writeEnd;
  {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error = kPipeCreateFailedText;
      return 0;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }

  UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnSetup setup;
  if (!nullInput.valid() || !MoveAboveStandardDescriptors(writeEnd) || !MoveAboveStandardDescriptors(nullInput) ||
      !setup.Prepare(nullInput.get(), writeEnd.get())) {
    error = kHandleDuplicateFailedText;
    return 0;
  }

  std::vector<std::string> arguments = SplitCommandLine(commandLine);
  pid_t child = -1;
  if (arguments.empty() || setup.Spawn(arguments, child) != 0) {
    error = kProcessCreateFailedText;
    return 0;
  }

  UniqueFd pidfd(::pidfd_open(child, 0));
  const int pidfdError = errno;
  // Only the child may hold the write end now, so the pipe breaks when the
  // child and whatever it started with the same output are gone.
  writeEnd.reset();
  nullInput.reset();
  if (!pidfd.valid()) {
    // Without a pidfd the child can be neither waited for with a time-out
    // nor killed safely later: end it now, while it is surely still our
    // unreaped child, and report that it could not be run.
    if (pidfdError != ESRCH) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    error = kProcessCreateFailedText;
    return 0;
  }

  const std::uint32_t id = static_cast<std::uint32_t>(child);
  table.Add(id, pidfd.get(), pid);
  // A canceller stores `cancelled` before it reads the id under the table's
  // lock; the id was stored under that lock just now. Either it saw the id
  // and killed the child, or this sees its mark.
  if (cancelled.load()) KillChildProcess(pid);
  const bool logged = !IsPhpProgram(arguments);
  if (logged) WriteLog(LogCapacity(commandLine), "进程（%ld:%s）开始执行", static_cast<long>(id), commandLine.c_str());

  output.clear();
  ReadToEnd(readEnd.get(), output);
  readEnd.reset();

  if (!WaitForEnd(pidfd.get(), timeout)) {
    // Left running on purpose; whoever holds its id decides its fate.
    table.Abandon(id);
    pidfd.release();  // the table's now
    error = kProcessTimeoutText;
    return 0;
  }

  table.RemoveEnded(id, pid);
  std::optional<unsigned> exitCode = ReapExitCode(pidfd.get());
  if (logged) {
    if (exitCode) {
      WriteLog(1024, "进程(%ld:%s)退出代码：%X", static_cast<long>(id), commandLine.c_str(), *exitCode);
    } else {
      WriteLog(LogCapacity(commandLine), "获取进程(%ld:%s)退出代码失败", static_cast<long>(id), commandLine.c_str());
    }
  }
  return 1;
}

int KillChildProcess(std::atomic<std::uint32_t>& pid) {
  ChildTable& table = ChildTable::Instance();
  table.ReapReleased();
  std::uint32_t id = 0;
  int errorCode = 0;
  UniqueFd released;
  bool releasedKilled = false;
  KillResult result = table.KillThroughSlot(pid, id, errorCode, released, releasedKilled);
  if (released.valid()) {
    // Nobody will ask for this child again: reap it once it has gone,
    // which after SIGKILL takes moments. One that takes longer is reaped
    // by a later call.
    if (WaitForEnd(released.get(), std::chrono::seconds(1)) && ReapIfEnded(released.get())) {
      released.reset();
    } else {
      table.ReturnReleased(id, released.release(), releasedKilled);
    }
  }
  return ReportKill(id, result, errorCode);
}

int KillChildProcess(std::uint32_t pid) {
  if (pid == 0) return 0;
  ChildTable& table = ChildTable::Instance();
  table.ReapReleased();
  int errorCode = 0;
  KillResult result = table.Kill(pid, errorCode);
  return ReportKill(pid, result, errorCode);
}

void ReleaseChildProcess(std::atomic<std::uint32_t>& pid) {
  ChildTable& table = ChildTable::Instance();
  table.Release(pid);
  table.ReapReleased();
}

#include "tasks/ChildProcess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "platform/CommandLineSplit.h"
#include "platform/ProcessCgroup.h"
#include "platform/ProcessInfo.h"
#include "platform/SignalDispositions.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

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

}  // namespace

int ChildInputDescriptor() {
  static std::atomic<int> shared{-1};
  int fd = shared.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!opened.valid() || !MoveAboveStandardDescriptors(opened)) return -1;
  int expected = -1;
  if (shared.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel)) return opened.release();
  return expected;  // another thread's came first; this one is closed
}

namespace {

bool HasEnded(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// The stack the child runs on until its exec.
constexpr size_t kChildStackSize = 32 * 1024;

// Far beyond any real time-out, small enough that a deadline cannot
// overflow the clock.
constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);

Clock::time_point DeadlineAfter(std::chrono::milliseconds span) {
  return Clock::now() + std::clamp(span, std::chrono::milliseconds(0), kLongest);
}

timespec TimeLeft(Clock::time_point deadline) {
  auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(seconds.count());
  wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  return wait;
}

// Waits until the process behind `pidfd` has ended, at most until `deadline`.
bool WaitForEnd(int pidfd, Clock::time_point deadline) {
  for (;;) {
    timespec wait = TimeLeft(deadline);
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
std::optional<unsigned> ReapExitCode(int pidfd, tagChildRun* run = nullptr) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) {
    if (run != nullptr) run->exitStatus = info.si_status;
    return static_cast<unsigned>(info.si_status);
  }
  if (run != nullptr) run->exitSignal = info.si_status;
  return 128u + static_cast<unsigned>(info.si_status);
}

enum class KillResult { NotOurs, AlreadyEnded, Killed, Failed };

// The children started here that have not been reaped, by process id. Each
// leads a process group of the same id.
//
// The RunChildProcess call that started a child owns its pidfd and reaps
// it; the table lends the pidfd to KillChildProcess under the table's lock,
// and the runner takes its entry out under the same lock before it reaps,
// so a kill never signals a process, or a group, whose leader was reaped.
// The lock is also held from the fork to the child's entry, so that no
// scan for adopted orphans ever mistakes a child being started for one.
class ChildTable {
 public:
  static ChildTable& Instance() {
    // Never destroyed: worker threads may still use it while the process
    // exits.
    static ChildTable* table = new ChildTable;
    return *table;
  }

  std::mutex& Lock() { return lock_; }

  // Enters a started child; the caller holds the lock.
  void AddLocked(std::uint32_t id, int pidfd) { children_[id] = Child{pidfd, false}; }

  // Takes a child that has ended out of the table before its runner reaps
  // it, clears the caller's id slot, and tells whether it was killed.
  bool RemoveEnded(std::uint32_t id, std::atomic<std::uint32_t>* slot) {
    std::lock_guard guard(lock_);
    bool killed = false;
    auto found = children_.find(id);
    if (found != children_.end()) {
      killed = found->second.killed;
      children_.erase(found);
    }
    if (slot != nullptr) slot->store(0);
    return killed;
  }

  // `report`: a kill that ended the child is logged here, under the lock,
  // so that the line comes before the runner's line of the child's end
  // (the runner takes the child out of the table first).
  KillResult Kill(std::uint32_t id, int& errorCode, bool report = false) {
    std::lock_guard guard(lock_);
    KillResult result = KillLocked(id, errorCode);
    if (report && result == KillResult::Killed) LogKilled(id);
    return result;
  }

  // The same for the id held by `slot`, read under the lock.
  KillResult KillThroughSlot(std::atomic<std::uint32_t>& slot, std::uint32_t& id, int& errorCode,
                             bool report = false) {
    std::lock_guard guard(lock_);
    id = slot.load();
    if (id == 0) return KillResult::NotOurs;
    KillResult result = KillLocked(id, errorCode);
    if (report && result == KillResult::Killed) LogKilled(id);
    return result;
  }

  static void LogKilled(std::uint32_t id) { WriteLog(1024, "子进程（%ld）被强制结束", static_cast<long>(id)); }

  bool ContainsLocked(std::uint32_t id) const { return children_.count(id) != 0; }

 private:
  struct Child {
    int pidfd;
    bool killed;  // SIGKILL delivered by a kill: ended for every later kill
  };

  KillResult KillLocked(std::uint32_t id, int& errorCode) {
    auto found = children_.find(id);
    if (found == children_.end()) return KillResult::NotOurs;
    Child& child = found->second;
    KillResult result = KillLeaderLocked(child, errorCode);
    // Then the group, in any case: what the child started may outlive it.
    // The leader is unreaped, so the group id is still this run's.
    ::kill(-static_cast<pid_t>(id), SIGKILL);
    return result;
  }

  KillResult KillLeaderLocked(Child& child, int& errorCode) {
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

// The kill itself was logged under the table's lock.
int ReportKill(std::uint32_t id, KillResult result, int errorCode) {
  switch (result) {
    case KillResult::Killed:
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

// The files the program of a command line may be: itself when it names a
// path, else its name in each directory of PATH. Worked out before the fork,
// since the child may only make async-signal-safe calls.
std::vector<std::string> ProgramCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates.push_back((directory.empty() ? std::string(".") : directory) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

// Everything the child needs, prepared before it is started. Plain arrays
// only: the child reads them without calling a line of library code.
struct tagChildStart {
  const char* const* candidates = nullptr;  // the files to try, in order
  std::size_t candidateCount = 0;
  char* const* argv = nullptr;  // ends with a null pointer
  char* const* envp = nullptr;
  int input = -1;
  int output = -1;
  bool diesWithParent = true;
  pid_t parent = 0;
  // The service's way out of its control group, for a run that outlives
  // it; -1 for every other run or without such a group.
  int leaveCgroupFd = -1;
  // The signals the service does not leave at their default (bit n - 1 for
  // signal n): the child puts back the default for each.
  std::uint64_t nonDefaultSignals = 0;
};

// The kernel's form of a signal action (what rt_sigaction takes).
struct tagKernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. A thread sanitizer puts its own in front of it,
// which treats every clone as a fork and, for a child that shares memory,
// then breaks its own state in the starting process: such a build calls
// the library's directly.
CloneFunction LibraryClone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFunction library = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return found != nullptr ? reinterpret_cast<CloneFunction>(found) : &::clone;
  }();
  return library;
#else
  return &::clone;
#endif
}

// What the child is given: its start, where it reports a failure, and
// where it puts the boot-time clock as it begins.
struct tagChildCall {
  const tagChildStart* start;
  volatile int* error;
  timespec* began;
};

timespec BootClock() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return now;
}

// The process's start time as /proc/<id>/stat gives it: the boot-time clock
// when it was created, in whole clock ticks. The kernel reads that clock
// while it creates the child, so between a reading before the clone and
// the child's own first reading; when both fall in the same tick, that tick
// is the start time. 0 when they do not.
unsigned long long StartTicksBetween(const timespec& before, const timespec& after) {
  static const long long nanosPerTick = 1000000000LL / std::max(1L, ::sysconf(_SC_CLK_TCK));
  auto ticks = [](const timespec& t) {
    return (static_cast<unsigned long long>(t.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(t.tv_nsec)) /
           static_cast<unsigned long long>(nanosPerTick);
  };
  if (after.tv_sec == 0 && after.tv_nsec == 0) return 0;
  return ticks(before) == ticks(after) ? ticks(before) : 0;
}

// Runs in the child between its creation and the exec. The child shares the
// service's memory until it has exec'd or ended, while the starting thread
// waits: it runs on a stack of its own, makes system calls only, straight
// to the kernel, and writes nothing but `*error`, so that no library state
// of the service (nor a sanitizer's) is touched from it. On failure `*error`
// gets the errno that tells why.
//
// A step that only some runs need goes between the parent-death signal and
// the reset of the signals, in the same style (system calls only).
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) int StartChild(void* argument) {
  const tagChildCall& call = *static_cast<const tagChildCall*>(argument);
  const tagChildStart& start = *call.start;
  volatile int* error = call.error;
  ::syscall(SYS_clock_gettime, CLOCK_BOOTTIME, call.began);
  // A process group of its own, so that the run's end can end everything
  // it started without leaving the group.
  ::syscall(SYS_setpgid, 0, 0);
  if (start.diesWithParent) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have ended before the line above took effect.
    if (::syscall(SYS_getppid) != start.parent) ::syscall(SYS_exit_group, 127);
  }
  // A run that outlives the service leaves the control group that ends with
  // it ("0" moves the writing process; no descriptor without such a group).
  if (start.leaveCgroupFd >= 0) ::syscall(SYS_write, start.leaveCgroupFd, "0", 1);
  // Default handling of every signal the service does not leave at its
  // default, as the kernel last told (all are blocked until the exec): no
  // handler of the service may run in the child, and nothing it ignores
  // stays ignored in the program. The others have their default already.
  const tagKernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (std::uint64_t left = start.nonDefaultSignals; left != 0; left &= left - 1) {
    ::syscall(SYS_rt_sigaction, __builtin_ctzll(left) + 1, &byDefault, nullptr, sizeof byDefault.mask);
  }
  if (::syscall(SYS_dup2, start.input, STDIN_FILENO) < 0 || ::syscall(SYS_dup2, start.output, STDOUT_FILENO) < 0 ||
      ::syscall(SYS_dup2, start.output, STDERR_FILENO) < 0) {
    *error = errno;
    ::syscall(SYS_exit_group, 127);
  }
  // Descriptors that other threads create without close-on-exec must not
  // reach the child.
  ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, 0);
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  int failure = ENOENT;
  for (std::size_t index = 0; index < start.candidateCount; ++index) {
    ::syscall(SYS_execve, start.candidates[index], start.argv, start.envp);
    if (errno != ENOENT && errno != ENOTDIR) {
      failure = errno;
      if (errno != EACCES) break;
    }
  }
  // Nothing could be run: the starter finds why here once this ends.
  *error = failure;
  ::syscall(SYS_exit_group, 127);
  return 127;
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

// A read of this many bytes found the pipe full: the size of a new pipe.
constexpr ssize_t kPipeGrowsAfter = 64 * 1024;

// Reads in a row before the clock and the child's end are looked at again
// (at most 2 MiB).
constexpr int kReadsBetweenLooks = 16;

// Reads the pipe into `output` (up to `limit` bytes kept, all counted) until
// every writer has closed it, the deadline passes, or the grace after the
// child's end is over. Returns false when the deadline passed with the child
// still running; `childEnded` tells whether its end was seen.
//
// `ownWriteEnd` is this side's copy of the pipe's write end, held until the
// child has ended: a child that ends closes its descriptors before its end
// is announced, and without the copy the pipe's end would wake this thread
// once for the closing and once more for the end.
bool ReadOutput(int fd, int pidfd, UniqueFd& ownWriteEnd, Clock::time_point deadline, std::chrono::milliseconds grace,
                size_t limit, std::string& output, std::uint64_t& total, bool& childEnded) {
  static thread_local char buffer[128 * 1024];
  pollfd watched[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  Clock::time_point until = deadline;
  childEnded = false;
  bool grown = false;
  for (;;) {
    timespec wait = TimeLeft(until);
    int ready = ::ppoll(watched, childEnded ? 1 : 2, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    bool readable = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!childEnded && (watched[1].revents & POLLIN) != 0) {
      // The child has ended: what it started may keep the pipe open, so the
      // output is read only a little longer. Without this side's copy of
      // the write end, a pipe nothing else holds reads as ended at once.
      childEnded = true;
      ownWriteEnd.reset();
      until = std::min(deadline, DeadlineAfter(grace));
      readable = true;
    }
    if (readable) {
      // Drain what is there, a bounded amount at a time: a child that writes
      // fast is read at the pipe's speed, and one that never stops still
      // meets its time-out, its end is still seen and the grace still ends.
      for (int reads = 0; reads < kReadsBetweenLooks; ++reads) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
          if (!grown && count >= kPipeGrowsAfter) {
            // The child filled the pipe: a larger one means fewer wake-ups
            // for a child that writes a lot. (Most write little, and never
            // pay for the larger pipe.)
            ::fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
            grown = true;
          }
          total += static_cast<std::uint64_t>(count);
          if (output.size() < limit) output.append(buffer, std::min(static_cast<size_t>(count), limit - output.size()));
          continue;
        }
        if (count == 0) return true;  // every writer has gone
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return true;
        break;
      }
    }
    if (Clock::now() >= until) return childEnded;
  }
}

}  // namespace

bool IsPhpCommandLine(const std::string& commandLine) { return IsPhpProgram(SplitCommandLine(commandLine)); }

int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, int hours, std::string& output,
                    std::string& error) {
  return RunChildProcess(std::move(commandLine), pid, std::chrono::hours(hours), output, error);
}

int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error) {
  tagChildRun run;
  run.timeout = timeout;
  return RunChildProcess(commandLine, pid, output, error, run);
}

int RunChildProcess(const std::string& commandLine, std::atomic<std::uint32_t>& pid, std::string& output,
                    std::string& error, tagChildRun& run) {
  const Clock::time_point deadline = DeadlineAfter(run.timeout);
  ChildTable& table = ChildTable::Instance();
  run.outputBytes = 0;
  run.killed = false;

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
  const int nullInput = ChildInputDescriptor();
  if (nullInput < 0 || !MoveAboveStandardDescriptors(writeEnd)) {
    error = kHandleDuplicateFailedText;
    return 0;
  }

  std::vector<std::string> arguments = SplitCommandLine(commandLine);
  if (arguments.empty()) {
    error = kProcessCreateFailedText;
    return 0;
  }
  std::vector<std::string> candidates = ProgramCandidates(arguments.front());
  std::vector<std::string> environment = run.environment;
  if (run.outlivesService) environment.push_back(std::string(kOutlivesServiceVariable) + "=1");
  std::vector<char*> envp;
  std::vector<const char*> candidateList;
  std::vector<char*> argv;
  for (const std::string& candidate : candidates) candidateList.push_back(candidate.c_str());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  tagChildStart start;
  start.candidates = candidateList.data();
  start.candidateCount = candidateList.size();
  start.argv = argv.data();
  start.envp = environ;
  if (!environment.empty()) {
    // The service's environment without the names given here, then these.
    std::vector<std::string_view> names;  // "NAME="
    for (const std::string& added : environment) names.push_back(std::string_view(added).substr(0, added.find('=') + 1));
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      bool replaced = false;
      for (std::string_view name : names) {
        replaced = replaced || std::strncmp(*entry, name.data(), name.size()) == 0;
      }
      if (!replaced) envp.push_back(*entry);
    }
    for (std::string& added : environment) envp.push_back(added.data());
    envp.push_back(nullptr);
    start.envp = envp.data();
  }
  start.input = nullInput;
  start.output = writeEnd.get();
  start.diesWithParent = !run.outlivesService;
  if (run.outlivesService) start.leaveCgroupFd = ServiceCgroupLeaveFd();
  start.parent = ::getpid();
  start.nonDefaultSignals = NonDefaultSignals();

  pid_t child = -1;
  unsigned long long startTicks = 0;
  UniqueFd pidfd;
  volatile int startError = 0;  // written by the child when it cannot run the program
  {
    // The child's stack, on this thread's stack: this thread waits while the
    // child uses it.
    alignas(64) char childStack[kChildStackSize];
    timespec began{};
    tagChildCall call{&start, &startError, &began};
    int pidfdSlot = -1;
    std::lock_guard guard(table.Lock());
    // No signal may reach the child before it has put back the default
    // handling: it shares nothing with the service's handlers.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const timespec beforeClone = BootClock();
    // The child borrows the service's memory until it has exec'd, so no page
    // is copied for a run; its pidfd comes with it.
    child = LibraryClone()(StartChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                           &call, &pidfdSlot);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) {
      error = kProcessCreateFailedText;
      return 0;
    }
    pidfd.reset(pidfdSlot);
    startTicks = StartTicksBetween(beforeClone, began);
    // The child has its group and its descriptors, and has either exec'd
    // or ended.
    if (startError == 0) table.AddLocked(static_cast<std::uint32_t>(child), pidfd.get());
  }
  // The child holds its own copies now; this side keeps the write end until
  // the child has ended (see ReadOutput).

  const std::uint32_t id = static_cast<std::uint32_t>(child);
  if (startError != 0) {
    // The program could not be run: the child has ended.
    ReapExitCode(pidfd.get());
    error = kProcessCreateFailedText;
    return 0;
  }

  pid.store(id);
  if (run.started) run.started(id, startTicks);
  // A canceller stores `cancelled` before it reads the id under the table's
  // lock; the id was stored just now. Either it saw the id and killed the
  // child, or this sees its mark.
  if (run.cancelled != nullptr && run.cancelled->load()) KillChildProcess(pid);
  const bool logged = !IsPhpProgram(arguments);
  if (logged) WriteLog(LogCapacity(commandLine), "进程（%ld:%s）开始执行", static_cast<long>(id), commandLine.c_str());

  output.clear();
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  bool ended = false;
  bool inTime = ReadOutput(readEnd.get(), pidfd.get(), writeEnd, deadline, run.exitGrace, run.outputLimit, output,
                           run.outputBytes, ended);
  readEnd.reset();
  writeEnd.reset();
  inTime = inTime && (ended || WaitForEnd(pidfd.get(), deadline));
  if (!inTime) {
    int ignored = 0;
    table.Kill(id, ignored);
    WaitForEnd(pidfd.get(), DeadlineAfter(kLongest));
  }

  // The leader has ended but is not reaped: its group id is still this
  // run's, and whatever is left in the group ends with the run.
  ::kill(-static_cast<pid_t>(id), SIGKILL);
  run.killed = table.RemoveEnded(id, &pid) && inTime;
  std::optional<unsigned> exitCode = ReapExitCode(pidfd.get(), &run);
  if (!inTime) {
    error = kProcessTimeoutText;
    return 0;
  }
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
  std::uint32_t id = 0;
  int errorCode = 0;
  KillResult result = ChildTable::Instance().KillThroughSlot(pid, id, errorCode, true);
  return ReportKill(id, result, errorCode);
}

int KillChildProcess(std::uint32_t pid) {
  if (pid == 0) return 0;
  int errorCode = 0;
  KillResult result = ChildTable::Instance().Kill(pid, errorCode, true);
  return ReportKill(pid, result, errorCode);
}

bool BecomeChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

namespace {

struct tagAdopted {
  pid_t id;
  pid_t group;
};

// The children of this process that the table does not hold, from /proc;
// the caller holds the table's lock.
std::vector<tagAdopted> AdoptedChildrenLocked(ChildTable& table) {
  std::vector<tagAdopted> found;
  const pid_t self = ::getpid();
  ForEachProcess([&](long id) {
    if (table.ContainsLocked(static_cast<std::uint32_t>(id))) return;
    tagProcessStat stat;
    if (!ReadProcessStat(id, stat) || stat.parent != self) return;
    found.push_back({static_cast<pid_t>(id), static_cast<pid_t>(stat.group)});
  });
  return found;
}

bool OutlivesService(pid_t id) {
  return EnvironmentValue(ReadProcessEnvironment(id), kOutlivesServiceVariable).has_value();
}

}  // namespace

int EndAdoptedProcesses() {
  ChildTable& table = ChildTable::Instance();
  std::vector<UniqueFd> toReap;
  int killed = 0;
  {
    std::lock_guard guard(table.Lock());
    for (const tagAdopted& adopted : AdoptedChildrenLocked(table)) {
      // Our unreaped child: its id, and the group it leads, stay its own
      // until it is reaped below.
      UniqueFd pidfd(::pidfd_open(adopted.id, 0));
      if (!pidfd.valid()) continue;
      if (!HasEnded(pidfd.get())) {
        if (OutlivesService(adopted.id)) continue;
        if (adopted.group == adopted.id) ::kill(-adopted.id, SIGKILL);
        if (::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0) == 0) ++killed;
      }
      toReap.push_back(std::move(pidfd));
    }
  }
  for (UniqueFd& pidfd : toReap) {
    if (WaitForEnd(pidfd.get(), DeadlineAfter(std::chrono::seconds(5)))) ReapExitCode(pidfd.get());
  }
  return killed;
}

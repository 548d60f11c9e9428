#include "crash/CrashDump.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <asm/prctl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>

#include "app/Version.h"
#include "crash/CrashContext.h"
#include "crash/DumpCap.h"
#include "crash/LocalTimeTable.h"
#include "crash/MinidumpWriter.h"
#include "crash/RawSyscall.h"
#include "crash/ThreadStopper.h"
#include "platform/SignalStack.h"
#include "platform/SignalDispositions.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kHelperStackSize = 256 * 1024;
// How long the crashed thread waits for the helper before it ends the
// process without it (a thread stuck in the kernel can keep it from
// stopping).
constexpr long kHelperWaitNanoseconds = 60L * 1000 * 1000 * 1000;
constexpr long kHelperPollNanoseconds = 200 * 1000;

constexpr const char kEdition[] = "2015";

// The memory the writer uses, reserved at installation.
struct tagReserved {
  // The helper's stack, with an inaccessible page below it: an overflow
  // faults instead of overwriting what lies beneath.
  alignas(4096) char helperGuard[4096];
  alignas(16) char helperStack[kHelperStackSize];
  tagDumpScratch scratch;
  tagCrashContext crash;
  int dumpFd;
  int goPipe[2];
};
tagReserved* g_reserved = nullptr;

// The thread writing a dump: process id in the high half, thread id in the
// low one. Zero while none is.
std::atomic<std::uint64_t> g_writer{0};

// The dump directory ("<exeDir>/dmp/"); two buffers so that a new one is
// complete before it is published.
char g_directories[2][PATH_MAX];
std::atomic<const char*> g_dumpDirectory{"/dmp/"};

std::terminate_handler g_previousTerminate = nullptr;

void SleepNanoseconds(long nanoseconds) {
  timespec pause{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  rawsys::Sys(SYS_nanosleep, &pause, nullptr);
}

// Puts the signal's default action back and sends the signal to this thread
// again: it arrives as soon as the handler returns and its mask is lifted,
// so the process ends as the signal would have ended it.
void EndBySignal(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  // Not announced to the runs: the process is ending, and a handler may
  // not take the lock an announcement takes.
  ::sigaction(signal, &defaultAction, nullptr);
  rawsys::TgKill(rawsys::GetPid(), rawsys::GetTid(), signal);
}

char* Append(char* at, char* end, const char* text) {
  while (*text != '\0' && at < end) *at++ = *text++;
  return at;
}

// The dump helper: a process of its own that shares the crashed process's
// memory, so that it may stop the other threads with ptrace and write them.
int HelperMain(void*) {
  tagReserved& reserved = *g_reserved;
  char go = 0;
  while (rawsys::Read(reserved.goPipe[0], &go, 1) == -EINTR) {
  }
  StopOtherThreads(reserved.crash.pid, reserved.crash.tid, reserved.scratch);
  WriteMinidump(reserved.dumpFd, reserved.crash, reserved.scratch);
  ReleaseThreads(reserved.scratch);
  return 0;
}

// Writes the dump through the helper; when no helper can be made, writes
// the crashed thread alone from here.
void WriteWithHelper(tagReserved& reserved) {
  reserved.scratch.threadCount = 0;
  reserved.scratch.attachRefused = false;
  if (rawsys::Sys(SYS_pipe2, reserved.goPipe, O_CLOEXEC) != 0) {
    WriteMinidump(reserved.dumpFd, reserved.crash, reserved.scratch);
    return;
  }
  const long helper = rawsys::Clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED,
                                    reserved.helperStack + kHelperStackSize, HelperMain, nullptr);
  if (helper <= 0) {
    rawsys::Close(reserved.goPipe[0]);
    rawsys::Close(reserved.goPipe[1]);
    WriteMinidump(reserved.dumpFd, reserved.crash, reserved.scratch);
    return;
  }
  // Where the system restricts tracing to a process's ancestors, this lets
  // the helper (a child) trace this process.
  rawsys::Sys(SYS_prctl, PR_SET_PTRACER, helper, 0, 0, 0);
  const char go = 1;
  rawsys::Write(reserved.goPipe[1], &go, 1);

  long waited = 0;
  for (;;) {
    int status = 0;
    const long result = rawsys::Sys(SYS_wait4, helper, &status, __WALL | WNOHANG, 0);
    if (result == helper || (result < 0 && result != -EINTR)) break;
    if (waited >= kHelperWaitNanoseconds) {
      rawsys::Sys(SYS_kill, helper, SIGKILL);
      while (rawsys::Sys(SYS_wait4, helper, &status, __WALL, 0) == -EINTR) {
      }
      break;
    }
    SleepNanoseconds(kHelperPollNanoseconds);
    waited += kHelperPollNanoseconds;
  }
  rawsys::Close(reserved.goPipe[0]);
  rawsys::Close(reserved.goPipe[1]);
}

void OnTerminate() {
  // The library's own handler reports the exception on standard error and
  // aborts; either way SIGABRT brings the process to WriteCrashDump.
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}

}  // namespace

bool FormatDumpFilePath(const char* dumpDir, std::time_t when, char* out, std::size_t capacity) noexcept {
  if (capacity == 0) return false;
  char stamp[15];
  FormatLocalTimeStamp(when, stamp);
  char* at = out;
  char* const end = out + capacity - 1;
  // The version without its dots: the last "_" field is the time alone.
  char version[32];
  std::size_t digits = 0;
  for (const char* p = ProgramVersion; *p != '\0' && digits < sizeof version - 1; ++p) {
    if (*p != '.') version[digits++] = *p;
  }
  version[digits] = '\0';
  const char* parts[] = {dumpDir, "VovodeRoza_", kEdition, "_", version, "_", stamp, ".dmp"};
  for (const char* part : parts) at = Append(at, end, part);
  *at = '\0';
  // Every part must have gone in whole.
  std::size_t needed = 0;
  for (const char* part : parts) {
    for (const char* p = part; *p != '\0'; ++p) ++needed;
  }
  return needed < capacity;
}

void EnsureDirectory(const char* path) noexcept {
  // The existence check looks at the name itself, without a trailing "/",
  // so a plain file of that name counts as existing.
  char name[PATH_MAX];
  std::size_t length = 0;
  while (path[length] != '\0' && length < sizeof name - 1) {
    name[length] = path[length];
    ++length;
  }
  while (length > 1 && name[length - 1] == '/') --length;
  name[length] = '\0';
  struct stat info;
  if (rawsys::Sys(SYS_newfstatat, AT_FDCWD, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return;
  rawsys::Sys(SYS_mkdir, name, 0777);
}

void WriteCrashDump(int signal, siginfo_t* info, void* context) noexcept {
  const int savedErrno = errno;
  const long pid = rawsys::GetPid();
  const long tid = rawsys::GetTid();
  const std::uint64_t me = static_cast<std::uint64_t>(pid) << 32 | static_cast<std::uint32_t>(tid);
  std::uint64_t writer = 0;
  if (g_reserved == nullptr) {
    EndBySignal(signal);
    return;
  }
  if (!g_writer.compare_exchange_strong(writer, me)) {
    // A fault inside the writer itself, or in the helper: end at once.
    if (writer == me || static_cast<long>(writer >> 32) != pid) {
      EndBySignal(signal);
      return;
    }
    // Another thread is writing the dump; the process ends when it is done.
    for (;;) SleepNanoseconds(1000L * 1000 * 1000);
  }

  tagReserved& reserved = *g_reserved;
  tagCrashContext& crash = reserved.crash;
  crash.pid = static_cast<int>(pid);
  crash.tid = static_cast<int>(tid);
  crash.info = *info;
  const ucontext_t* signalContext = static_cast<const ucontext_t*>(context);
  crash.context = *signalContext;
  crash.hasFpregs = signalContext->uc_mcontext.fpregs != nullptr;
  if (crash.hasFpregs) {
    const unsigned char* from = reinterpret_cast<const unsigned char*>(signalContext->uc_mcontext.fpregs);
    unsigned char* to = reinterpret_cast<unsigned char*>(&crash.fpregs);
    for (std::size_t i = 0; i < sizeof crash.fpregs; ++i) to[i] = from[i];
  }
  unsigned long fsBase = 0;
  rawsys::Sys(SYS_arch_prctl, ARCH_GET_FS, &fsBase);
  crash.fsBase = fsBase;

  timespec now{};
  rawsys::Sys(SYS_clock_gettime, CLOCK_REALTIME, &now);
  const char* directory = g_dumpDirectory.load();
  EnsureDirectory(directory);
  char path[PATH_MAX];
  if (FormatDumpFilePath(directory, now.tv_sec, path, sizeof path)) {
    // Room for this one within the limit: the oldest go first.
    PruneDumps(directory, MaxDumpFiles() - 1);
    // A dump holds the process's memory: for the owner and its group only.
    const long fd = rawsys::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd >= 0) {
      reserved.dumpFd = static_cast<int>(fd);
      WriteWithHelper(reserved);
      rawsys::Close(static_cast<int>(fd));
    }
  }
  EndBySignal(signal);
  errno = savedErrno;
}

bool InstallCrashDumpFilter() noexcept {
  if (g_reserved == nullptr) {
    void* memory = ::mmap(nullptr, sizeof(tagReserved), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    g_reserved = static_cast<tagReserved*>(memory);
    ::mprotect(g_reserved->helperGuard, sizeof g_reserved->helperGuard, PROT_NONE);
  }
  PrepareLocalTime(std::time(nullptr));
  EnsureSignalStack();

  struct sigaction action {};
  action.sa_sigaction = WriteCrashDump;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Nothing else interrupts the writer on its thread.
  sigfillset(&action.sa_mask);
  for (int signal : kFatalSignals) ChangeSignalAction(signal, action);
  std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) g_previousTerminate = previous;
  return true;
}

void SetCrashDumpDirectory(const std::string& exeDir) noexcept {
  const char* current = g_dumpDirectory.load();
  char* next = current == g_directories[0] ? g_directories[1] : g_directories[0];
  const char suffix[] = "/dmp/";
  if (exeDir.size() + sizeof suffix > PATH_MAX) return;
  exeDir.copy(next, exeDir.size());
  for (std::size_t i = 0; i < sizeof suffix; ++i) next[exeDir.size() + i] = suffix[i];
  g_dumpDirectory.store(next);
}

// A program that crashes on purpose, for the crash-dump tests and benchmark:
//   crash_victim CASE[-thread|-threads] DIRECTORY [EXTRA_THREADS]
//   crash_victim overflow-on-KIND DIRECTORY [EXTRA_THREADS]
// installs the crash-dump handler with DIRECTORY as the executable's
// directory, starts EXTRA_THREADS idle threads (3 by default) through the
// project's thread start, prints "threads N" (every thread of the process)
// and then crashes in the way CASE names. The case "wait" prints "ready" and
// waits to be killed from outside. "overflow-on-KIND" overflows the stack
// on a thread of that kind, made by the part of the service that makes it:
// "started" (a plain thread of the service), "command" and "watch" (a
// control command's thread and its answer watch), "endpoint" (the thread
// that serves the monitoring endpoint's requests).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <dirent.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <time.h>

#include "control/DbCommandRunner.h"
#include "crash/CrashDump.h"
#include "monitor/MetricsEndpoint.h"
#include "platform/MessageThread.h"
#include "platform/ServiceThread.h"

namespace {

std::atomic<int> g_started{0};

int CountThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

void ReportThreads() {
  std::printf("threads %d\n", CountThreads());
  std::fflush(stdout);
}

// The undefined-behaviour checker of a sanitizer build would stop these two
// before the fault they are for.
__attribute__((noinline, no_sanitize("undefined"))) void CrashByNullWrite() {
  ReportThreads();
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((noinline)) void CrashByBusError() {
  char path[] = "/tmp/crash_victim_XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  // A mapping beyond the end of an empty file: touching it is a bus error.
  volatile char* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  ReportThreads();
  std::printf("%d\n", page[0]);
}

__attribute__((noinline, no_sanitize("undefined"))) void CrashByDivision() {
  volatile int zero = 0;
  volatile int seven = 7;
  ReportThreads();
  volatile int result = seven / zero;
  (void)result;
}

__attribute__((noinline)) void CrashByIllegalInstruction() {
  ReportThreads();
  __asm__ volatile("ud2");
}

__attribute__((noinline)) void CrashByAbort() {
  ReportThreads();
  std::abort();
}

__attribute__((noinline)) void CrashByTrap() {
  ReportThreads();
  __asm__ volatile("int3");
  // Reaching this line means the trap did not end the process.
  std::printf("survived\n");
}

// A system call refused by a seccomp filter raises SIGSYS.
__attribute__((noinline)) void CrashBySystemCall() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpriority, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
  ReportThreads();
  syscall(SYS_getpriority, PRIO_PROCESS, 0);
}

__attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("nobody catches this"); }

// The exception cannot leave a noexcept function: std::terminate.
__attribute__((noinline)) void ThrowPastNoexcept() noexcept {
  ReportThreads();
  ThrowUncaught();
}

volatile int g_depth = 0;

__attribute__((noinline)) int RecurseForever(int level) {
  volatile char frame[256];
  frame[0] = static_cast<char>(level);
  g_depth = level;
  if (level == 1) ReportThreads();
  if (level < 0) return 0;
  return RecurseForever(level + 1) + frame[0];
}

__attribute__((noinline)) void WaitForever() {
  ReportThreads();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

using CrashFunction = void (*)();

CrashFunction Find(const std::string& name) {
  if (name == "segv") return CrashByNullWrite;
  if (name == "bus") return CrashByBusError;
  if (name == "fpe") return CrashByDivision;
  if (name == "ill") return CrashByIllegalInstruction;
  if (name == "abrt") return CrashByAbort;
  if (name == "trap") return CrashByTrap;
  if (name == "sys") return CrashBySystemCall;
  if (name == "terminate") return ThrowPastNoexcept;
  if (name == "overflow") return [] { RecurseForever(1); };
  if (name == "wait") return WaitForever;
  return nullptr;
}

// With VR_VICTIM_DENY_PTRACE set, every ptrace call of this process and of
// the processes it makes fails with EPERM, as on systems that forbid tracing.
void DenyPtrace() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

// An idle thread of the project's kind.
class CIdleThread : public CMessageThread {
 protected:
  bool InitInstance() override {
    ++g_started;
    return true;
  }
};

std::atomic<int> g_crashersReady{0};

// A thread of the project's kind that crashes in its start routine once
// `together` such threads have started.
class CCrashingThread : public CMessageThread {
 public:
  CCrashingThread(CrashFunction crash, int together) : crash_(crash), together_(together) {}

 protected:
  bool InitInstance() override {
    ++g_crashersReady;
    while (g_crashersReady.load() < together_) {
    }
    crash_();
    return false;
  }

 private:
  CrashFunction crash_;
  int together_;
};

// Waits for the crash that is under way on another thread.
[[noreturn]] void AwaitCrash() {
  for (;;) pause();
}

__attribute__((noinline)) void OverflowOnStartedThread() {
  std::thread thread = StartThread([] { RecurseForever(1); });
  thread.detach();
  AwaitCrash();
}

__attribute__((noinline)) void OverflowOnCommandThread() {
  static CDbCommandRunner runner;
  runner.Run("overflow", [] { return std::to_string(RecurseForever(1)); }, [](std::string_view) {});
  AwaitCrash();
}

// The command never answers; its answer watch gives the busy answer after
// the wait, and that answer's delivery overflows.
__attribute__((noinline)) void OverflowOnWatchThread() {
  static CDbCommandRunner runner(std::chrono::milliseconds(50));
  runner.Run(
      "overflow", []() -> std::string { AwaitCrash(); }, [](std::string_view) { RecurseForever(1); }, true);
  AwaitCrash();
}

// A request for a page the handler overflows on, sent by this thread.
__attribute__((noinline)) void OverflowOnEndpointThread() {
  static CMetricsEndpoint endpoint("victim");
  endpoint.SetPageHandler([](const std::string&, const std::string&) -> std::optional<CMetricsEndpoint::tagAnswer> {
    RecurseForever(1);
    return std::nullopt;
  });
  std::string error;
  if (!endpoint.Start("127.0.0.1:0", error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(4);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(endpoint.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char request[] = "GET /overflow HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
    std::exit(5);
  }
  AwaitCrash();
}

CrashFunction FindThreadKind(const std::string& kind) {
  if (kind == "started") return OverflowOnStartedThread;
  if (kind == "command") return OverflowOnCommandThread;
  if (kind == "watch") return OverflowOnWatchThread;
  if (kind == "endpoint") return OverflowOnEndpointThread;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_victim CASE DIRECTORY [EXTRA_THREADS]\n");
    return 2;
  }
  // The default action of the fatal signals may write a core file; not here.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  if (std::getenv("VR_VICTIM_DENY_PTRACE") != nullptr) DenyPtrace();
  // VR_VICTIM_NO_HANDLER: the same program without the handler, for the
  // benchmark's baseline.
  if (std::getenv("VR_VICTIM_NO_HANDLER") == nullptr && !InstallCrashDumpFilter()) return 3;
  SetCrashDumpDirectory(argv[2]);

  // "CASE-thread": on a thread started later; "CASE-threads": on two such
  // threads at the same moment.
  std::string name = argv[1];
  int crashingThreads = 0;
  for (const auto& [suffix, count] : {std::pair<std::string, int>{"-thread", 1}, {"-threads", 2}}) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      crashingThreads = count;
      name.resize(name.size() - suffix.size());
    }
  }
  const std::string onKind = "overflow-on-";
  CrashFunction crash =
      name.compare(0, onKind.size(), onKind) == 0 ? FindThreadKind(name.substr(onKind.size())) : Find(name);
  if (crash == nullptr) return 2;

  const int extra = argc > 3 ? std::atoi(argv[3]) : 3;
  for (int i = 0; i < extra; ++i) BeginMessageThread<CIdleThread>();
  while (g_started.load() < extra) usleep(1000);

  if (crashingThreads > 0) {
    for (int i = 0; i < crashingThreads; ++i) BeginMessageThread<CCrashingThread>(crash, crashingThreads);
    for (;;) pause();
  }
  crash();
  return 0;
}

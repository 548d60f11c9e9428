#include "platform/SignalDispositions.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's form of a signal action (what rt_sigaction fills in).
struct tagKernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Asked straight of the kernel: a sanitizer's or the C library's own view
// may differ from what a child would inherit (the library hides its own
// signals, a sanitizer may report the handler it stands in for).
std::uint64_t AskKernel() {
  std::uint64_t found = 0;
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    tagKernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.mask) != 0) continue;
    if (current.handler != SIG_DFL) found |= std::uint64_t{1} << (signal - 1);
  }
  return found;
}

// The last answer; every field but the lock is guarded by the lock.
struct tagKnownDispositions {
  std::mutex lock;
  bool known = false;
  Clock::time_point askedAt;
  std::uint64_t nonDefault = 0;
};

tagKnownDispositions& Known() {
  // Never destroyed: runs may still start while the process exits.
  static tagKnownDispositions* known = new tagKnownDispositions;
  return *known;
}

}  // namespace

std::uint64_t NonDefaultSignals() {
  tagKnownDispositions& known = Known();
  std::lock_guard guard(known.lock);
  const Clock::time_point now = Clock::now();
  if (!known.known || now - known.askedAt >= kDispositionsKeptFor) {
    known.nonDefault = AskKernel();
    known.askedAt = now;
    known.known = true;
  }
  return known.nonDefault;
}

int ChangeSignalAction(int signal, const struct sigaction& action, struct sigaction* previous) {
  int error = ::sigaction(signal, &action, previous) == 0 ? 0 : errno;
  ForgetSignalDispositions();
  return error;
}

void ForgetSignalDispositions() {
  tagKnownDispositions& known = Known();
  std::lock_guard guard(known.lock);
  known.known = false;
}

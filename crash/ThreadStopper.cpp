/*
 * Stops the other threads of a crashed process by walking /proc/<pid>/task, attaching to each
 * thread with ptrace and saving its registers into scratch.threads. Passes repeat, at most
 * kMaxRounds times, until one finds no new thread, so threads created in the meantime are caught
 * too. Known keeps a thread from being attached twice across passes. ReleaseThreads detaches every
 * recorded thread and also undoes a refused attempt.
 */
#include "crash/ThreadStopper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>

#include "crash/RawSyscall.h"
#include "crash/SignalSafeText.h"

namespace {

constexpr int kMaxRounds = 16;

// The number a task directory entry names, or -1.
long EntryNumber(const char* name) {
  if (*name == '\0') return -1;
  long value = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return -1;
    value = value * 10 + (*name - '0');
  }
  return value;
}

bool Known(const tagDumpScratch& scratch, long tid) {
  for (std::size_t i = 0; i < scratch.threadCount; ++i) {
    if (scratch.threads[i].tid == tid) return true;
  }
  return false;
}

long Ptrace(long request, long tid, long address, long data) {
  return rawsys::Sys(SYS_ptrace, request, tid, address, data);
}

// Attaches to `tid` and waits until it has stopped. 1 stopped, 0 gone, -1
// refused.
int StopThread(long tid) {
  // SEIZE attaches without stopping the thread and INTERRUPT then stops it. A permission error
  // means tracing is refused altogether; any other failure is taken to mean the thread has already
  // gone.
  long result = Ptrace(PTRACE_SEIZE, tid, 0, 0);
  if (result == -EPERM || result == -EACCES) return -1;
  if (result < 0) return 0;
  if (Ptrace(PTRACE_INTERRUPT, tid, 0, 0) < 0) {
    Ptrace(PTRACE_DETACH, tid, 0, 0);
    return 0;
  }
  for (;;) {
    int status = 0;
    // __WALL is needed to wait for threads, which are not ordinary children of the tracer; an
    // interrupted wait is retried.
    result = rawsys::Sys(SYS_wait4, tid, &status, __WALL, 0);
    if (result == -EINTR) continue;
    if (result < 0) return 0;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
    if (WIFSTOPPED(status)) return 1;
  }
}

// One pass over the task directory. Returns the number of threads newly
// stopped, or -1 when tracing was refused.
int StopNewThreads(int pid, int crashedTid, tagDumpScratch& scratch) {
  char path[64];
  signalsafe::ProcPath(path, pid, "task");
  const long dir = rawsys::Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;

  int stopped = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = rawsys::Sys(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const long tid = EntryNumber(entry->d_name);
      // Names that are not numbers, such as "." and "..", give -1 and are skipped. Once kThreads
      // entries are recorded, every further thread is skipped and left running.
      if (tid <= 0 || tid == crashedTid || Known(scratch, tid)) continue;
      if (scratch.threadCount == tagDumpScratch::kThreads) continue;
      const int result = StopThread(tid);
      if (result < 0) {
        rawsys::Close(static_cast<int>(dir));
        return -1;
      }
      if (result == 0) continue;
      tagStoppedThread& thread = scratch.threads[scratch.threadCount++];
      thread.tid = static_cast<int>(tid);
      // A thread counts as stopped even when its registers cannot be read; hasRegisters records
      // this, and floating-point registers that fail to read are zeroed.
      thread.hasRegisters = Ptrace(PTRACE_GETREGS, tid, 0, reinterpret_cast<long>(&thread.regs)) == 0;
      if (Ptrace(PTRACE_GETFPREGS, tid, 0, reinterpret_cast<long>(&thread.fpregs)) != 0) {
        thread.fpregs = user_fpregs_struct{};
      }
      ++stopped;
    }
  }
  rawsys::Close(static_cast<int>(dir));
  return stopped;
}

}  // namespace

void StopOtherThreads(int pid, int crashedTid, tagDumpScratch& scratch) noexcept {
  scratch.threadCount = 0;
  scratch.attachRefused = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    const int stopped = StopNewThreads(pid, crashedTid, scratch);
    // On refusal the threads already stopped are detached and the list is emptied, so no thread
    // stays stopped.
    if (stopped < 0) {
      ReleaseThreads(scratch);
      scratch.attachRefused = true;
      return;
    }
    if (stopped == 0) return;
  }
}

void ReleaseThreads(tagDumpScratch& scratch) noexcept {
  for (std::size_t i = 0; i < scratch.threadCount; ++i) Ptrace(PTRACE_DETACH, scratch.threads[i].tid, 0, 0);
  scratch.threadCount = 0;
}

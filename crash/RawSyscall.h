#pragma once
// System calls made straight from a signal handler: no errno (another thread
// or the dump helper may share it), no library code. A negative result is
// -errno.

#include <sys/syscall.h>

#include <cstdint>
#include <type_traits>

#if !defined(__x86_64__)
#error "the crash-dump writer supports x86-64 only"
#endif

namespace rawsys {

inline long Call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) noexcept {
  long result;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

template <class T>
inline long Arg(T value) noexcept {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

template <class... A>
inline long Sys(long number, A... args) noexcept {
  return Call(number, Arg(args)...);
}

inline long Write(int fd, const void* data, unsigned long size) noexcept { return Sys(SYS_write, fd, data, size); }
inline long Pwrite(int fd, const void* data, unsigned long size, long offset) noexcept {
  return Sys(SYS_pwrite64, fd, data, size, offset);
}
inline long Read(int fd, void* data, unsigned long size) noexcept { return Sys(SYS_read, fd, data, size); }
inline long Open(const char* path, int flags, int mode = 0) noexcept { return Sys(SYS_open, path, flags, mode); }
inline long Close(int fd) noexcept { return Sys(SYS_close, fd); }
inline long GetPid() noexcept { return Sys(SYS_getpid); }
inline long GetTid() noexcept { return Sys(SYS_gettid); }
inline long TgKill(long pid, long tid, int signal) noexcept { return Sys(SYS_tgkill, pid, tid, signal); }

// Starts `entry(argument)` in a new process or thread made with `flags`, on
// the stack ending at `stackTop` (16-byte aligned); it ends with the exit
// system call and `entry`'s result. No library code runs on either side
// (the C library's wrapper may be replaced by a tool's). Returns the new
// task's id, or -errno.
inline long Clone(unsigned long flags, void* stackTop, int (*entry)(void*), void* argument) noexcept {
  void** stack = static_cast<void**>(stackTop);
  *--stack = argument;
  *--stack = reinterpret_cast<void*>(entry);
  long result;
  register long childTid __asm__("r10") = 0;
  register long tls __asm__("r8") = 0;
  __asm__ volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The new task: no caller frame, the entry and its argument on its stack.
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "callq *%%rax\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exitCall], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "0"(SYS_clone), "D"(flags), "S"(stack), "d"(0), "r"(childTid), "r"(tls), [exitCall] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}

}  // namespace rawsys

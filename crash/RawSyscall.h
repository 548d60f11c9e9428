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

}  // namespace rawsys

#pragma once
// What the crash-dump writer works from: the crashed thread's signal and
// registers, and the memory it may use, reserved when the handler is
// installed (nothing is allocated after a crash).

#include <signal.h>
#include <sys/user.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "crash/MinidumpFormat.h"
#include "crash/ProcessMaps.h"

struct tagCrashContext {
  int pid = 0;  // the crashed process
  int tid = 0;  // its thread that took the signal
  siginfo_t info{};
  ucontext_t context{};         // copied from the signal frame
  user_fpregs_struct fpregs{};  // the floating-point state the frame pointed to
  bool hasFpregs = false;
  std::uint64_t fsBase = 0;  // the thread's TLS base
};

// Another thread of the crashed process, stopped by the dump helper.
struct tagStoppedThread {
  int tid = 0;
  bool hasRegisters = false;
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
  minidump::Thread entry{};  // its entry in the dump's thread list
};

// A loaded ELF file as the dump lists it.
struct tagDumpModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint32_t nameRva = 0;
  std::uint32_t cvRva = 0;
  std::uint32_t cvSize = 0;
};

struct tagDumpScratch {
  static constexpr std::size_t kMapsText = 2 * 1024 * 1024;
  static constexpr std::size_t kMapLines = 16384;
  static constexpr std::size_t kThreads = 4096;
  static constexpr std::size_t kIoBuffer = 64 * 1024;
  static constexpr std::size_t kModules = 2048;

  char mapsText[kMapsText];
  tagMapping mapLines[kMapLines];
  tagStoppedThread threads[kThreads];
  std::size_t threadCount;
  bool attachRefused;  // the system did not let the helper stop the threads
  tagDumpModule modules[kModules];
  char ioBuffer[kIoBuffer];
};

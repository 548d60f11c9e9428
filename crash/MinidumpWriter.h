#pragma once
// Writes a minidump of a crashed process: system information, the process
// id, every recorded thread with its registers and the used part of its
// stack, the signal as the exception, the loaded ELF files with their build
// ids (so a debugger finds their symbols), and the process's status, memory
// map, auxiliary vector and command line. Async-signal-safe: raw system
// calls and the reserved scratch memory only.

#include "crash/CrashContext.h"

// Most of a thread's stack that goes into the dump, counted from its stack
// pointer towards the stack's base.
constexpr std::uint64_t kMaxStackBytes = 512 * 1024;

// `scratch.threads` holds the other threads, stopped, or none (the dump then
// holds the crashed thread only). Runs in the crashed process or in a helper
// that shares its memory. False when the file could not be written in full.
bool WriteMinidump(int fd, const tagCrashContext& crash, tagDumpScratch& scratch) noexcept;

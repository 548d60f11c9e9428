#pragma once
// The number of crash dumps kept in the dump directory. Before a new dump is
// written, the oldest dumps go until fewer than the limit are left, so a
// service that crashes again and again never fills the disk with dumps.
// Only files named as the service names its dumps
// ("VovodeRoza_<edition>_<version>_<YYYYmmddHHMMSS>.dmp") count and are
// removed; the time in the name orders them.

#include <cstddef>

inline constexpr int kDefaultMaxDumpFiles = 20;

// The limit ([CrashDump] MaxFiles); below 1 counts as 1. Any thread.
void SetMaxDumpFiles(int count) noexcept;
int MaxDumpFiles() noexcept;

// Removes the oldest dumps in `directory` (ending in "/") until at most
// `keep` are left. Returns how many were removed. Async-signal-safe: raw
// system calls and the caller's nothing else.
int PruneDumps(const char* directory, int keep) noexcept;

// True for a dump file name of the service. Async-signal-safe.
bool IsDumpFileName(const char* name) noexcept;

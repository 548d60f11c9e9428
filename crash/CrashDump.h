#pragma once
// Crash dumps: when a thread of the process takes a fatal signal (a fault,
// an abort, an uncaught C++ exception through std::terminate, a stack
// overflow, or such a signal sent from outside), WriteCrashDump writes a
// minidump into "<executable's directory>/dmp/" and the process then ends by
// that signal's default action, as it would have without the handler.

#include <csignal>
#include <cstddef>
#include <ctime>
#include <string>

// Installs WriteCrashDump for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP and SIGSYS and the std::terminate handler, reserves the memory the
// writer needs, gives the calling thread an alternate signal stack and works
// out the local-time offsets. Call first at start-up, on the main thread.
// False when the memory cannot be reserved (no handler is installed then).
bool InstallCrashDumpFilter() noexcept;

// The executable's directory; dumps go to its "dmp" subdirectory. Until this
// is called they go to "/dmp/".
void SetCrashDumpDirectory(const std::string& exeDir) noexcept;

// The handler itself (SA_SIGINFO form).
void WriteCrashDump(int signal, siginfo_t* info, void* context) noexcept;

// "<dumpDir>VovodeRoza_2015_20180131_<local time %Y%m%d%H%M%S>.dmp" into
// `out`; `dumpDir` ends in "/". False when it does not fit.
// Async-signal-safe.
bool FormatDumpFilePath(const char* dumpDir, std::time_t when, char* out, std::size_t capacity) noexcept;

// Creates the directory `path` (one level) when nothing exists under that
// name. Failures are silent. Async-signal-safe.
void EnsureDirectory(const char* path) noexcept;

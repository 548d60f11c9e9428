#pragma once
// Running a task's command line as a child process with its output captured.
//
// RunChildProcess splits the command line (platform/CommandLineSplit.h) and
// starts the program directly, never through a shell, with standard input
// on /dev/null and standard output and standard error both on one pipe, so
// the two streams arrive interleaved as the child wrote them. The child gets
// default signal handling, an empty signal mask and no descriptor but 0, 1
// and 2, as far as the kernel last told which signals are not at their
// default (platform/SignalDispositions.h: the service announces its own
// changes; another's counts after kDispositionsKeptFor at the latest).
//
// Every child leads a process group of its own, so whatever it starts
// without leaving the group (a script's "sleep 300 &") is ended with it: on
// the time-out, on a kill, and when the run is over. The time-out counts
// from the start of the run. Once the child itself has ended, its output is
// read for a short grace only: a grandchild that keeps the pipe open cannot
// hold the run up. A child ends when the thread that started it ends (and so
// when the service dies) unless the run asks to outlive the service.
//
// Only the beginning of the output is kept (the run's output limit); the
// rest is read and dropped as fast as the pipe gives it, and counted.
//
// Children are tracked in a process-wide table from start until they are
// reaped. A child and its group are signalled only while the child is in
// that table, unreaped, so a process id that was reaped, and maybe handed to
// an unrelated process since, is never signalled.
//
// All functions may be called from any thread at the same time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Error texts of RunChildProcess.
inline constexpr char kPipeCreateFailedText[] = "创建管道失败";
// The child's standard descriptors could not be prepared (/dev/null not
// opened, a descriptor not duplicated).
inline constexpr char kHandleDuplicateFailedText[] = "不能复制句柄";
// The program is missing, not executable, or the command line is empty.
inline constexpr char kProcessCreateFailedText[] = "创建进程失败";
inline constexpr char kProcessTimeoutText[] = "进程执行时间超时";

// The bytes of output a run keeps unless told otherwise: 1 MiB.
inline constexpr std::size_t kDefaultOutputLimit = 1024 * 1024;
// How long the output is still read after the child has ended.
inline constexpr std::chrono::milliseconds kDefaultExitGrace{2000};
// Set in the environment of a child that outlives the service, and so in
// that of everything it starts.
inline constexpr char kOutlivesServiceVariable[] = "VOVODEROZA_OUTLIVES_SERVICE";

// How one run is made, and what it tells besides its output.
struct tagChildRun {
  // The longest the run may take, counted from its start. Negative counts
  // as zero.
  std::chrono::milliseconds timeout{std::chrono::hours(1)};
  // Looked at once the child's id is published: a canceller that sets it
  // and then calls KillChildProcess(pid) always ends the child, even when it
  // came just before the child existed. Null: never cancelled.
  const std::atomic<bool>* cancelled = nullptr;
  // False: the child is killed when the starting thread ends or the service
  // dies. True (the automatic tasks): it keeps running, and carries
  // kOutlivesServiceVariable in its environment.
  bool outlivesService = false;
  // Bytes of output kept; everything beyond is read, counted and dropped.
  std::size_t outputLimit = kDefaultOutputLimit;
  std::chrono::milliseconds exitGrace = kDefaultExitGrace;
  // Called once the child exists, before its output is read, with its id
  // and its start time in clock ticks since boot as /proc/<id>/stat shows
  // it, or 0 when that could not be told without reading /proc (the start
  // fell on the edge of a tick).
  std::function<void(std::uint32_t id, unsigned long long startTicks)> started;
  // Extra "NAME=value" entries of the child's environment, inherited by
  // everything it starts.
  std::vector<std::string> environment;

  // Out: every byte the child (and its group) wrote, kept or not.
  std::uint64_t outputBytes = 0;
  // Out: the child was ended by KillChildProcess (not by the time-out).
  bool killed = false;
  // Out: how the child ended once it was reaped: its exit status, or the
  // signal that ended it (a run ended by its time-out: the kill's). Neither
  // when no child was started or its end could not be read.
  std::optional<int> exitStatus;
  std::optional<int> exitSignal;
};

// Runs `commandLine` as `run` says. Returns 1 when the child ran and ended
// within the time-out (whatever its exit code), its output read to the end
// or to the end of the grace after it ended; 0 on failure with `error` set
// to one of the texts above. On the time-out the child and its group are
// killed and reaped.
//
// `pid`: set to the child's process id as soon as the child exists and
//   before the output is read, so another thread can pass it to
//   KillChildProcess while this call waits; reset to 0 when this call reaps
//   the child. Untouched when no child was started.
// `output`: emptied once the child exists, then the first bytes the child
//   wrote to standard output and standard error, NUL bytes included, up to
//   the output limit. Untouched when no child was started.
// `error`: set only when the result is 0.
//
// For a command line whose program is not PHP (see IsPhpCommandLine) the
// start and the exit code are written to the service log; the exit code is
// the exit status, or 128 + the signal number for a child ended by a signal.
int RunChildProcess(const std::string& commandLine, std::atomic<std::uint32_t>& pid, std::string& output,
                    std::string& error, tagChildRun& run);

// The same with the defaults and a time-out in hours or milliseconds.
int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, int hours, std::string& output,
                    std::string& error);
int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error);

// Ends the child whose id `pid` holds, and its process group, with SIGKILL.
// Non-zero when the child was running and the signal was delivered; 0 (and
// nothing logged) when pid is 0, when it is not one of our unreaped
// children, or when that child has already ended (what is left of its group
// is ended all the same). The id is read under the table's lock, so a kill
// can never race with the runner resetting it and reaping the child.
int KillChildProcess(std::atomic<std::uint32_t>& pid);
// The same for a bare process id.
int KillChildProcess(std::uint32_t pid);

// The descriptor every child reads as its standard input: /dev/null, opened
// at the first call (or the first run) above the standard descriptors and
// kept for the life of the process, so that a run opens nothing for it.
// -1 when it cannot be opened; the next call tries again.
int ChildInputDescriptor();

// Makes this process the reaper of the orphans among its descendants: a
// process that a task started and that left its group (a daemon that
// detached) comes back to the service when its parent ends, instead of
// going to PID 1, and can be ended by EndAdoptedProcesses. False when the
// system refused.
bool BecomeChildSubreaper();

// Ends and reaps every child of this process that no run is waiting for:
// orphans adopted as their reaper (with their process group when they lead
// one), except those that carry kOutlivesServiceVariable. Returns how many
// were killed. Called when the service stops.
int EndAdoptedProcesses();

// True when the program of `commandLine` (the last path component of its
// first argument) begins with "php", case-sensitively. Such runs are logged
// by the PHP task's own lines, not by the runner's.
bool IsPhpCommandLine(const std::string& commandLine);

#pragma once
// Running a task's command line as a child process with its output captured.
//
// RunChildProcess splits the command line (platform/CommandLineSplit.h) and
// starts the program directly, never through a shell, with standard input
// on /dev/null and standard output and standard error both on one pipe, so
// the two streams arrive interleaved as the child wrote them. The child gets
// default signal handling, an empty signal mask and no descriptor but 0, 1
// and 2. The call reads the pipe until every writer has closed it (the child
// and anything it started with the same output), then waits for the child to
// end within the time-out, which therefore counts from the end of the output.
//
// Children are tracked in a process-wide table from start until they are
// reaped. A child is signalled only through its pidfd while it is in that
// table, so a process id that was reaped, and maybe handed to an unrelated
// process since, is never signalled.
//
// Both functions may be called from any thread at the same time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Error texts of RunChildProcess.
inline constexpr char kPipeCreateFailedText[] = "创建管道失败";
// The child's standard descriptors could not be prepared (/dev/null not
// opened, a descriptor not duplicated, the spawn actions not recorded).
inline constexpr char kHandleDuplicateFailedText[] = "不能复制句柄";
// The program is missing, not executable, or the command line is empty.
inline constexpr char kProcessCreateFailedText[] = "创建进程失败";
inline constexpr char kProcessTimeoutText[] = "进程执行时间超时";

// Runs `commandLine` and waits at most `hours` hours after the end of its
// output for it to end. Returns 1 when the child ran, its output was read to
// the end and it ended in time (whatever its exit code), 0 on failure with
// `error` set to one of the texts above.
//
// `pid`: set to the child's process id as soon as the child exists and
//   before the output is read, so another thread can pass it to
//   KillChildProcess while this call waits. Reset to 0 when this call reaps
//   the child (the id means nothing after that). Left at the child's id when
//   the call timed out: that child is still running and stays ours (its id
//   reserved, even once it has ended) until killed through
//   KillChildProcess(std::atomic&) or given up with ReleaseChildProcess.
//   Untouched when no child was started.
// `output`: emptied once the child exists, then every byte the child wrote
//   to standard output and standard error, NUL bytes included. Untouched
//   when no child was started.
// `error`: set only when the result is 0.
//
// For a command line whose program is not PHP (see IsPhpCommandLine) the
// start and the exit code are written to the service log; the exit code is
// the exit status, or 128 + the signal number for a child ended by a signal.
// A child left running by the time-out is not terminated.
int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, int hours, std::string& output,
                    std::string& error);

// The same with the time-out given in milliseconds. The service itself
// always counts in hours; tests use this to reach the time-out quickly.
// A negative time-out counts as zero.
int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error);

// The same for a run that another thread may cancel: `cancelled` is looked
// at once the child's id is published, so a canceller that sets it and then
// calls KillChildProcess(pid) always ends the child, even when it came just
// before the child existed.
int RunChildProcess(std::string commandLine, std::atomic<std::uint32_t>& pid, std::chrono::milliseconds timeout,
                    std::string& output, std::string& error, const std::atomic<bool>& cancelled);

// Ends the child whose id `pid` holds with SIGKILL. Non-zero when the child
// was running and the signal was delivered; 0 (and nothing logged) when pid
// is 0, when it is not one of our unreaped children, or when that child has
// already ended. Only the child itself is signalled, not what it started.
//
// The id is read under the table's lock, so a kill can never race with the
// runner resetting it and reaping the child. A child that a timed-out run
// left behind is ours to reap once it has been killed (or found ended)
// through this overload: `pid` is then reset to 0.
int KillChildProcess(std::atomic<std::uint32_t>& pid);

// The same for a bare process id. A timed-out child killed this way stays
// unreaped (its id reserved) until it is killed or found ended through the
// overload above.
int KillChildProcess(std::uint32_t pid);

// Gives up a child that a timed-out run left running, for a caller that
// will never kill it: `pid` is reset to 0 and the child, left to run, is
// reaped once it has ended. Does nothing for a child still being waited for.
void ReleaseChildProcess(std::atomic<std::uint32_t>& pid);

// True when the program of `commandLine` (the last path component of its
// first argument) begins with "php", case-sensitively. Such runs are logged
// by the PHP task's own lines, not by the runner's.
bool IsPhpCommandLine(const std::string& commandLine);

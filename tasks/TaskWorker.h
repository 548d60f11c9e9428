#pragma once
// Task workers: one thread per run of a task. A worker is created suspended,
// filled in and started; it runs one child process, judges the result,
// writes the task's status row, reports a failure to the web application's
// exception log when the task asks for it, clears itself from the
// scheduler's lists and ends, deleting itself.
//
// PHP tasks:        <php> -f "<webroot><script>" "TASK_ID=<id>&USER_ID=<user>&PWD=<password>"
//                   success when the output begins with "+OK".
// Executable tasks: "<exeDir>/<file>" <id>
//                   success when it ran to its end in time, whatever it printed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/MessageThread.h"
#include "monitor/RunHistory.h"
#include "tasks/ChildProcess.h"
#include "tasks/TaskStatus.h"
#include "util/ReplyWindow.h"

class CTaskBoard;

class CTaskWorker : public CMessageThread {
 public:
  std::string TaskId;      // empty for a script run by URL: no status is written
  std::string ScriptPath;  // below the web root, or the executable's file name
  std::string TaskName;
  short ReportFlag = 0;
  std::shared_ptr<CTaskBoard> Owner;
  std::atomic<std::uint32_t> ChildPid{0};  // the running child, 0 when none
  // Set (before killing ChildPid) when the scheduler removes this worker's
  // task: a child that had not started yet is ended as soon as it exists.
  std::atomic<bool> Cancelled{false};
  ThreadId WorkerThreadId = 0;             // set by the starter before the thread runs
  // The automatic tasks: the child keeps running when the service stops or
  // dies, and the worker is not waited for.
  bool OutlivesService = false;
  // Counted by the owner as a worker a stop waits for (see CTaskBoard).
  bool CountedByOwner = false;
  // The child recorded in the owner's run registry, 0 when none.
  std::uint32_t RegisteredPid = 0;
  // The start the task's row records for this run ("%Y-%m-%d %H:%M:%S"), and
  // when its child ended, by the same clock (set by RunChild).
  std::string StartText;
  std::string EndText;
  // The named lock held for this run when installations share the tasks
  // (empty otherwise); given back when the worker ends.
  std::string ClusterLock;
  // What started the run, for its history. Set by the starter; a run-now
  // start sets it under DbLock right after the start, and the worker reads it
  // only after taking DbLock for its status.
  std::atomic<RunTrigger> Trigger{RunTrigger::Schedule};
  // A script run: how many reloads were asked before it (CReloadBarrier);
  // those do not end it. Set by the starter.
  std::uint64_t ReloadsAskedBefore = 0;
  // The due moment of a scheduled or catch-up run (milliseconds since the
  // epoch, 0 when none), for its history; set like Trigger.
  std::atomic<long long> DueMs{0};

 protected:
  // Ends the child if it still runs, then clears this worker from the lists.
  int ExitInstance() override;
  // Reports a failure to the exception log when ReportFlag asks for it.
  void ReportTaskFailure(const std::string& reason);
  // Writes the status row under DbLock (nothing for a run by URL), then
  // takes the run out of the run registry.
  void WriteStatus(short flag, const std::string& message);
  // Runs `commandLine` with this worker's child slot, cancel mark and the
  // board's limits.
  int RunChild(const std::string& commandLine, std::chrono::milliseconds timeout, std::string& output,
               std::string& error, tagChildRun& run);
  // A run the service ended (a stop, a reload): its row says so, with a
  // reason of its own, whatever the child printed before. True when that
  // was the case.
  bool HandleEndedByService(const tagChildRun& run, const std::string& logName);

 private:
  // The run's history record: how RunChild left it, completed by WriteStatus.
  void RecordRun(short flag, const std::string& message);
  tagRunRecord record_;
};

class CPhpThread : public CTaskWorker {
 public:
  // The command line this worker runs.
  std::string CommandLine() const;
  // The same for the log: the interface password masked.
  std::string LoggedCommandLine() const;

 protected:
  bool InitInstance() override;

 private:
  std::string CommandLineWith(const std::string& password) const;
};

class CCmdThread : public CTaskWorker {
 public:
  std::string CommandLine() const;

 protected:
  bool InitInstance() override;
};

// How a start went, for a caller that decides again later (a daily due
// run whose start could not be recorded is tried again).
struct tagStartReport {
  bool startNotRecorded = false;  // shared tasks: the start could not be recorded under the lock; nothing runs
  std::string uncertainStart;     // the start whose write lost its answer: the row may hold it
};

// What a start needs beside the task.
struct tagRunStart {
  // What the row records as the run's start ("%Y-%m-%d %H:%M:%S"); empty
  // means now.
  std::string startTime;
  // The automatic tasks, whose runs go on through a stop.
  bool outlivesService = false;
  // The lock taken for the run (see CTaskBoard::cluster), which the worker
  // holds to its end; given back at once when no worker starts. With it,
  // the run starts only once its start is recorded in the row while the
  // lock is still held on the server.
  std::string clusterLock;
  // The task's row as read under `clusterLock` when the run was judged: the
  // start is written only while LAST_EXEC is still what it was then. Read
  // at the start when not given.
  std::optional<tagTaskRowStatus> rowAsRead;
  // A run-now that must be answered by a deadline: the run starts only if
  // it commits before the window closes.
  CReplyWindow* answer = nullptr;
  // Receives how the start went; may be null.
  tagStartReport* report = nullptr;
};

// Marks the task started in its row (under DbLock), then starts a worker for
// it. Returns the worker, or null when it did not start. A start written
// whose run then does not start after all (the stop came, or a run-now's
// answer went out first) puts the row back as it was before the start, so
// that the row shows no run that did not happen (when that row could not be
// read: '2' with the reason). The returned
// pointer identifies the worker in the task lists; it stays valid until the
// worker has cleared itself from them.
CTaskWorker* StartPhpTask(const std::shared_ptr<CTaskBoard>& owner, std::string taskId, std::string scriptPath,
                          std::string taskName, short reportFlag, const tagRunStart& how = {});
CTaskWorker* StartCmdTask(const std::shared_ptr<CTaskBoard>& owner, std::string taskId, std::string scriptPath,
                          std::string taskName, short reportFlag, const tagRunStart& how = {});

// EXEC_MSG of a run that the service ended: by its stop, or otherwise (a
// reload that removed the task).
inline constexpr char kEndedByStopText[] = "服务停止，任务被终止";
inline constexpr char kEndedByServiceText[] = "任务被强制结束";
// EXEC_MSG of a run that went on while no instance of the service watched it
// (the service was killed, or stopped while an automatic task ran): its
// result is not known.
inline constexpr char kEndedUnwatchedText[] = "服务退出时任务仍在执行，结果未知";

// The output as it goes into a log line: at most `limit` bytes of it (not
// splitting a character), followed by the total size when that is not all.
std::string OutputForLog(const std::string& output, std::uint64_t totalBytes, std::size_t limit);

// Gives back a run's lock when its run does not start.
void ReleaseUnusedRunLock(const std::shared_ptr<CTaskBoard>& owner, const std::string& clusterLock);

// Starts the worker that a task of this type needs: PHP for types "0" and
// "1", an executable for "2" and "3"; null (nothing started) for any other.
template <class Task>
CTaskWorker* StartTaskWorker(const std::shared_ptr<CTaskBoard>& owner, const Task& task, tagRunStart how = {}) {
  if constexpr (requires { task.Removable; }) how.outlivesService = task.Removable == 0;
  if (task.TaskType == "0" || task.TaskType == "1") {
    return StartPhpTask(owner, task.TaskId, task.ScriptPath, task.TaskName, task.ReportFlag, how);
  }
  if (task.TaskType == "2" || task.TaskType == "3") {
    return StartCmdTask(owner, task.TaskId, task.ScriptPath, task.TaskName, task.ReportFlag, how);
  }
  ReleaseUnusedRunLock(owner, how.clusterLock);
  return nullptr;
}

#pragma once
// Installations of the scheduler side by side in one test process, sharing
// one database as installations on several servers do. Each has a folder of
// its own (<root>/bin for executable tasks, <root>/webroot for PHP scripts,
// its runs file), its own connection, its own named-lock session when it
// shares the tasks, and its own scheduler thread. What is process-wide stays
// shared: DbLock and the service log.
//
// Also the pieces that drive them together: a clock the installations share
// and the test steps, task programs that record each run as one line of a
// shared file, and the reading of those lines.
//
// Test and benchmark support; not part of the service.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ClusterLocks.h"
#include "db/DbConnection.h"
#include "platform/MessageThread.h"
#include "tasks/TaskBoard.h"
#include "tasks/TaskTestSupport.h"


// How a task program records its run: it appends
// "<installation> <task id> <moment>\n" to `linesFile` in one write, the
// moment being the content of `momentFile` (the due moment the test has set)
// or, when that is empty, the time of day. While `holdFile` exists, the
// program then waits (at most a minute) before it ends.
struct tagRunRecording {
  std::string linesFile;
  std::string momentFile;
  std::string holdFile;
};

struct tagInstallationSetup {
  std::string name;
  bool sharesTasks = true;  // the cluster mode: a named-lock session of its own
  tagClusterTimings lockTimings;
  tagSchedulerTimings timings;
  LocalClock clock = LocalNow;
  bool keepsRuns = false;  // a run registry in <root>/Tessel_Task.runs
};

class CSchedulerInstallation {
 public:
  // `root` is made when missing; `settings` reach the shared database, which
  // holds the interface user the scheduler loads.
  CSchedulerInstallation(std::string root, const tagDbSettings& settings, tagInstallationSetup setup);
  ~CSchedulerInstallation();
  CSchedulerInstallation(const CSchedulerInstallation&) = delete;
  CSchedulerInstallation& operator=(const CSchedulerInstallation&) = delete;

  // Connects, opens the lock session, starts the scheduler and waits until
  // its first load (and the repair of what an earlier instance left) has
  // ended. False when something did not start; Error() says what.
  bool Start();
  // Stops the scheduler (which waits for the rows of the runs it ends) and
  // then the lock session. Does nothing when not started.
  void Stop();

  const std::string& Name() const { return setup_.name; }
  const std::string& Root() const { return root_; }
  const std::string& Error() const { return error_; }
  std::string RunsPath() const { return root_ + "/Tessel_Task.runs"; }
  const std::shared_ptr<CTaskBoard>& Board() const { return board_; }
  ThreadId Scheduler() const { return scheduler_; }

  std::vector<tagFixedTask> Fixed() const;
  std::vector<tagCycleTask> Cycle() const;
  // No run of this installation goes on (none of its lists has a worker).
  bool Idle() const;
  // A check of its scheduler made while its clock read `clockText` is done
  // (see CheckedAt in TaskTestSupport.h).
  bool CheckedAt(const std::string& clockText) const { return ::CheckedAt(root_ + "/bin", clockText); }

  // An executable task <root>/bin/<file> (task types "2" and "3"; it gets
  // the task id as its argument) that records its run.
  void WriteRecordingExecutable(const std::string& file, const tagRunRecording& recording) const;
  // A PHP script <root>/webroot<relativePath> that records its run, with the
  // task id it was given or, for a script run by path, its path.
  void WriteRecordingScript(const std::string& relativePath, const tagRunRecording& recording) const;

 private:
  const std::string root_;
  tagInstallationSetup setup_;
  tagDbSettings settings_;
  std::atomic<int> codePage_{936};
  CDbConnection db_;
  std::shared_ptr<CTaskBoard> board_;
  ThreadId scheduler_ = 0;
  std::string error_;
};

// Waits until every message thread of the process has ended and been joined
// (the workers outlive their scheduler by a moment). False after `limit`.
bool WaitForAllMessageThreads(std::chrono::milliseconds limit);

// Polls `condition` every few milliseconds until it holds; false after
// `limit`.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One line a task program wrote.
struct tagRecordedRun {
  std::string installation;
  std::string taskId;
  std::string moment;
};
std::vector<tagRecordedRun> ReadRecordedRuns(const std::string& linesFile);

// The installations that ran each (task id, moment), in the order of the
// lines.
using RunsByTaskAndMoment = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
RunsByTaskAndMoment GroupRecordedRuns(const std::vector<tagRecordedRun>& runs);

// The statement that adds `count` daily tasks d1..d<count>, each the
// executable `program`, due every day at `execTime`, last run at `lastExec`
// (which succeeded).
std::string DailyTasksStatement(int count, const std::string& program, const std::string& execTime,
                                const std::string& lastExec);

// Daily due moments met by installations that share `clock`: for each of
// `days` days from `firstMoment` on, writes the day ("YYYY-MM-DD") into
// `momentFile` and sets the clock to that day's moment, then waits until
// every installation has dealt with the day for each of its `taskCount`
// daily tasks (the record carries the day's date and no run goes on) before
// it moves to the next day. False (and `error` says which day) when a day
// was not dealt with within `limitPerDay`.
bool DriveDailyMoments(const std::vector<CSchedulerInstallation*>& installations, CSteppingClock& clock,
                       const std::string& momentFile, const tagLocalDateTime& firstMoment, int days,
                       size_t taskCount, std::chrono::milliseconds limitPerDay, std::string& error);

#pragma once
// The scheduler's task lists and everything its workers and the control port
// share with it. Held by shared pointer by the scheduler thread, by every
// worker it starts and by the application, so a worker that outlives the
// scheduler (an automatic task keeps running through a stop) still finds
// the lists it clears itself from.
//
// Locks and their order. DbLock is always taken before a list lock, never
// while one is held (a re-entry by its holder excepted), and the list locks
// are taken in the order FixedTaskLock, CycleTaskLock, RunNowLock. A reload
// holds DbLock and then takes the list locks; a check tick, an interval tick
// and a run-now take DbLock first and then the list lock, so the status
// statement of a start runs under a DbLock already held. Workers take one
// list lock at a time and never DbLock with it. The session of the shared
// run locks (cluster) is taken last, inside any of these, and takes none of
// them. So no two threads can ever wait for each other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/ClusterLocks.h"
#include "tasks/InterfaceUser.h"
#include "tasks/LocalDateTime.h"
#include "tasks/ReloadBarrier.h"
#include "tasks/RunRegistry.h"
#include "tasks/StatusBacklog.h"
#include "tasks/TaskStatus.h"
#include "tasks/TaskEnvironment.h"
#include "tasks/TaskRecords.h"
#include "util/ReplyWindow.h"

// Periods and time-outs. The service uses the defaults; tests shorten them.
struct tagSchedulerTimings {
  std::chrono::milliseconds checkPeriod{30000};        // fixed-time task check
  std::chrono::milliseconds hourPeriod{3600000};       // hourly timer: the connection snapshot
  std::chrono::milliseconds onlinePeriod{300000};      // the online-time accounting
  std::chrono::milliseconds minute{60000};             // one minute of an interval task
  std::chrono::milliseconds taskTimeout{3600000};      // a PHP or executable task: 1 hour
  std::chrono::milliseconds longTaskTimeout{21600000}; // the two long-running executables: 6 hours
  std::chrono::milliseconds exitGrace{2000};           // output still read after a task's process ended
  std::chrono::milliseconds stopWait{10000};           // a stop waits this long for the rows of the runs it ended
  std::chrono::milliseconds undecidedDueLimit{3600000}; // a daily due run not yet decided is tried this long after its moment
};

class CTaskBoard : public std::enable_shared_from_this<CTaskBoard> {
 public:
  CTaskBoard(tagTaskEnvironment environment, tagSchedulerTimings timings = {}, LocalClock clock = LocalNow);

  const tagTaskEnvironment environment;
  const tagSchedulerTimings timings;
  const LocalClock clock;

  // Set when the service is asked to stop: from then on no run starts, also
  // not one whose start was already waiting for the database.
  std::atomic<bool> StopRequested{false};

  // Status writes of the task rows that failed, made once the connection is
  // back (by the next status write or the next check tick).
  CStatusBacklog StatusBacklog;

  // ExtUserId and ExtUserPwd handed to scripts.
  CInterfaceCredentials extUser;

  std::mutex FixedTaskLock;  // guards FixedTasks
  std::vector<tagFixedTask> FixedTasks;
  std::mutex CycleTaskLock;  // guards CycleTasks
  std::vector<tagCycleTask> CycleTasks;
  std::mutex RunNowLock;     // guards RunNowWorkers
  std::vector<CTaskWorker*> RunNowWorkers;

  // The reloads the control port asked of the scheduler, numbered, and how
  // far the scheduler has got with them (see ReloadBarrier.h).
  CReloadBarrier Reloads;

  // Runs the task with this id now, without moving its schedule. With
  // `answer`, the run starts only if it commits before that window closes
  // (its answer is due): a start that came too late is written as not run.
  enum class RunNowResult { Started, Busy, NotFound, NotStarted };
  RunNowResult RunTaskNow(const std::string& taskId, CReplyWindow* answer = nullptr);
  // Runs a PHP script below the web root now; no status is written. Busy
  // when another installation runs the same script. The reloads asked
  // before this call do not end the run (Reloads).
  RunNowResult ExecHttpTask(const std::string& scriptPath);

  // The named locks shared with the other installations on the database;
  // null when this installation runs every task itself. Set before the
  // scheduler starts.
  std::shared_ptr<CClusterLocks> cluster;
  // Gives back the lock of a run that has ended, once its row is written:
  // while a write of the task waits for the database, the lock is kept, so
  // that no other installation judges the task by a row that does not show
  // the run yet.
  void ReleaseRunLock(const std::string& taskId, const std::string& lockName);
  // Gives back the kept locks whose rows are written now.
  void ReleaseLocksOfWrittenRows();

  // The runs going on, kept where the next instance finds them; null when
  // not kept (tests). Set before the scheduler starts.
  std::shared_ptr<CRunRegistry> runs;
  // True while a run of `taskId` that an earlier instance started goes on:
  // the task is busy.
  bool EarlierRunGoesOn(const std::string& taskId) const;
  // Writes '2' into the rows of the earlier instance's runs that have ended
  // since. The caller holds DbLock.
  void RepairEndedRuns();

  // Workers that end with the service (every one but those of the automatic
  // tasks) count themselves here from their start until their status is
  // written, so that a stop can wait for the rows of the runs it ended.
  void WorkerStarted();
  void WorkerFinished();
  // Waits until no such worker is left, at most `limit`; false on time-out.
  bool WaitForWorkers(std::chrono::milliseconds limit);

  // A worker ends: clears it from the first list that holds it (interval
  // tasks, fixed-time tasks, run-now workers, in this order, one lock at a
  // time). Nothing happens when its record was removed meanwhile.
  void OnWorkerExit(CTaskWorker* worker);

 private:
  // For a run-now: takes the task's lock and reads the row under it
  // (`rowRead`, when it could be read); Busy when it runs elsewhere.
  RunNowResult TakeRunNowLock(const std::string& taskId, std::string& lockName,
                              std::optional<tagTaskRowStatus>& rowRead);
  // Starts a run-now of `task` (its list's lock held).
  template <class Task>
  RunNowResult StartRunNow(Task& task, CReplyWindow* answer);

  std::mutex keptLocksLock_;
  std::vector<std::pair<std::string, std::string>> keptLocks_;  // (task id, lock), guarded by keptLocksLock_
  // Earlier runs that ended but whose rows could not be judged yet (the
  // task runs elsewhere): tried again at the next check. Scheduler thread only.
  std::vector<tagEndedRun> pendingRepairs_;

  std::mutex workersLock_;
  std::condition_variable workersDone_;
  int workers_ = 0;  // guarded by workersLock_
};

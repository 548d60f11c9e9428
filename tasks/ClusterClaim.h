#pragma once
// Whether a scheduled run of a task starts on this installation when several
// installations share the database's tasks.
//
// The task's named lock decides who may run it now; the task's row decides
// whether the due run has already happened: every installation meets the
// same due moment (a daily task) or ticks at its own phase (an interval
// task), and the first to take the lock and find the run not yet done runs
// it. A run's row records its start (LAST_EXEC) before the run's lock is
// given back, so the next installation finds it.

#include <chrono>
#include <optional>
#include <string>

#include "cluster/ClusterLocks.h"
#include "tasks/LocalDateTime.h"
#include "tasks/TaskStatus.h"

class CTaskBoard;

enum class ClaimVerdict {
  Run,            // start the run here
  DoneElsewhere,  // the due run has happened (here or on another installation)
  NotNow,         // not now: the task runs elsewhere, or this cannot be told yet
};

struct tagScheduledRun {
  std::optional<tagLocalDateTime> dueMoment;  // a daily task: the moment the run is due
  std::chrono::milliseconds interval{0};      // an interval task: its period
  // A start of this due run that this installation tried to record and whose
  // answer was lost: a row that shows it (and still says started) shows no
  // run, only that write.
  std::string ownAttempt;
  // Nothing logged when no lock session can be had (a due run tried again:
  // the first try logged it).
  bool quiet = false;
};

// How much earlier than a whole period an interval task's last recorded
// start may lie and still count as this period's run: the row keeps whole
// seconds and ticks come late on a busy machine. A tenth of the period, at
// least 2 s and at most 5 s, never more than half the period.
std::chrono::milliseconds IntervalTolerance(std::chrono::milliseconds interval);

// The rule, on the row as read under the task's lock. `sessionIsNew`: this
// installation's lock session is younger than the time another installation
// needs to take its locks again after a lost session; a run the row says is
// going on may then still belong to a live installation.
ClaimVerdict JudgeScheduledRun(const tagTaskRowStatus& row, const tagScheduledRun& run, const tagLocalDateTime& now,
                               bool sessionIsNew);

// Takes the lock `name` for a run, named `logName` in the log line written
// when no session can be had ("集群锁不可用(...)，任务（...）暂不启动"),
// unless `quiet`; `label` names the run in the lock keeper's own lines.
CClusterLocks::Take TakeRunLock(CClusterLocks& cluster, const std::string& name, const std::string& label,
                                const std::string& logName, bool quiet = false);

// Takes the task's lock and judges the run; the caller holds DbLock. On Run,
// `lockName` names the lock now held for the run (empty when the board shares
// nothing): whoever starts the run gives it back. On anything else nothing
// is held.
ClaimVerdict ClaimScheduledRun(CTaskBoard& board, const std::string& taskId, const std::string& taskName,
                               const tagScheduledRun& run, const tagLocalDateTime& now, std::string& lockName);

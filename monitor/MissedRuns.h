#pragma once
// Due moments of fixed-time tasks that passed without a run. The scheduler
// does not make up such a moment (the task is next due one interval later),
// so each one is said once, where an operator looks:
//
//   - one line in the service log:
//       任务<id>(<name>)错过了<YYYY-mm-dd HH:MM:SS>的执行：<reason>
//   - one record in the run history with "result": "missed", "due" the
//     moment and "reason" one of the codes below (trigger "schedule");
//   - the metrics: vovoderoza_missed_runs_total and
//     vovoderoza_last_missed_timestamp_seconds of the task.
//
// Whoever finds a missed moment calls RecordMissedRun once for it, from any
// thread, holding any locks: it takes only the log's, the metrics' and the
// run history's own locks, never DbLock or a task-list lock.

#include <chrono>
#include <string>

enum class MissedReason {
  NotRunning,    // "not-running": the service was not running at the moment (found at start)
  StillRunning,  // "still-running": the task's previous run still went on
  LateCheck,     // "late-check": no check of the scheduler came within the moment's 30 seconds
  Undecided,     // "undecided": with the cluster mode, whether it ran elsewhere could not be decided in time
};

// The code in the run history ("not-running", ...).
const char* MissedReasonCode(MissedReason reason);
// The words in the service log.
const char* MissedReasonText(MissedReason reason);

struct tagMissedRun {
  std::string TaskId;
  std::string TaskName;
  std::chrono::system_clock::time_point Due{};  // the moment the run was due
  MissedReason Reason = MissedReason::LateCheck;
};

// Logs, records and counts one missed due moment; `foundAt` is when it was
// found (the record's "end").
void RecordMissedRun(const tagMissedRun& missed,
                     std::chrono::system_clock::time_point foundAt = std::chrono::system_clock::now());

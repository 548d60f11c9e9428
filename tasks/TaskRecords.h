#pragma once
// The scheduler's two kinds of task, loaded from the web application's
// TESSEL_TASK table. Plain values: copied into and out of the scheduler's
// lists under the list's lock, and written back whole.
//
// Texts are UTF-8 (converted from the database's character set on load).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tasks/LocalDateTime.h"

class CTaskWorker;

// A task that runs at a fixed time of day every `Interval` days.
struct tagFixedTask {
  std::string TaskId;
  std::string TaskType;   // "1": PHP script, "2": executable
  std::string TaskName;
  int Interval = 1;       // days, at least 1
  std::string ScriptPath; // below the web root ("/task/x.php") or the executable's file name
  std::string ExecTime;   // "HH:MM:SS"
  std::string LastDate;   // "YYYY-MM-DD" of the last run; empty: never recorded
  short ReportFlag = 0;   // non-zero: failures go to the exception log
  CTaskWorker* Worker = nullptr;  // the running worker, not owned; cleared by the worker as it ends
  int Removable = 1;      // 0 for the automatic tasks that survive reloads

  // The scheduler's own bookkeeping of the due moments, set after each load
  // and kept by each check (see CTaskThread::CheckFixedTasks):
  bool LastDateMadeUp = false;  // LastDate was made at the load (the row had no date of a run)
  std::optional<tagLocalDateTime> NextDue;     // the next moment the check waits for
  std::optional<tagLocalDateTime> LastDue;     // the latest moment that passed (met, or missed)
  std::optional<tagLocalDateTime> CatchUpDue;  // a missed moment to be made up once ([Task] CatchUp)
  bool CatchUpTried = false;                   // a try of it has been made (and logged when it failed)
  std::optional<tagLocalDateTime> LastMissedDue;
  std::string LastMissedReason;                // its code ("not-running", ...)
};

// A task that runs every `Interval` minutes on its own timer.
struct tagCycleTask {
  std::string TaskId;
  std::string TaskType;   // "0": PHP script, "3": executable
  std::string TaskName;
  int Interval = 1;       // minutes, at least 1
  std::string ScriptPath;
  std::uint32_t TimerId = 0;
  short ReportFlag = 0;
  CTaskWorker* Worker = nullptr;
  int KillChild = 1;

  // When the timer was set (for the scheduler's view), and the latest due
  // moment that passed: the last tick, or, when that tick found the
  // period's run made on another installation (cluster mode), that run's
  // start; not moved by a tick while another installation runs the task.
  std::chrono::system_clock::time_point TimerSetAt{};
  std::optional<std::chrono::system_clock::time_point> LastDue;
};

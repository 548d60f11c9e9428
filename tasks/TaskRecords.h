#pragma once
// The scheduler's two kinds of task, loaded from the web application's
// TESSEL_TASK table. Plain values: copied into and out of the scheduler's
// lists under the list's lock, and written back whole.
//
// Texts are UTF-8 (converted from the database's character set on load).

#include <cstdint>
#include <string>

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
};

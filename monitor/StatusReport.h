#pragma once
// The operator's status report: the service's state, then one line per
// enabled task with its schedule, its last run and when it runs next. Built
// by the command-line program, formatted here for a terminal or as JSON.

#include <string>
#include <vector>

struct tagTaskStatusLine {
  std::string TaskId;
  std::string TaskName;
  std::string Kind;        // "php" or "exe"
  std::string Schedule;    // "daily at 02:00:00", "every 15 minutes"
  std::string LastStart;   // "YYYY-mm-dd HH:MM:SS", empty when never run
  std::string LastResult;  // "running", "ok", "failed", or empty
  std::string LastReason;  // the row's message of a failed run
  std::string NextDue;     // "YYYY-mm-dd HH:MM:SS", or "within N minutes of start"
};

struct tagStatusReport {
  std::string ServiceName;
  std::string State;  // "running", "paused", "stopped", "start pending", ..., "not installed"
  int ProcessId = 0;  // 0 when no process runs
  std::string Since;  // when the process started, empty when none
  std::string Problem;  // why the task list is missing (database not reached), empty when it is there
  std::vector<tagTaskStatusLine> Tasks;
};

std::string FormatStatusText(const tagStatusReport& report);
std::string FormatStatusJson(const tagStatusReport& report);

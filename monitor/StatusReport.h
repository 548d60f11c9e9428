#pragma once
// The operator's status report: the service's state, then one line per
// enabled task with its schedule, its last run and when it runs next. Built
// by the command-line program, formatted here for a terminal or as JSON.
//
// The JSON has a fixed shape, schema 1 (monitor/status.schema.json): every
// field in every task, null where it does not apply; times ISO 8601 with the
// zone offset; next_due a time or null, and then not_scheduled_reason says
// why. Times are formatted in the process's local zone: the caller sets it
// to the service's first.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct tagTaskStatusLine {
  using TimePoint = std::chrono::system_clock::time_point;
  std::string TaskId;
  std::string TaskName;
  std::string Kind;          // "php", "exe", or empty for a type the service does not know
  std::string Schedule;      // "daily at 02:00:00", "every 15 minutes", "-"
  std::string ScheduleKind;  // "fixed", "interval", or empty
  std::optional<long long> IntervalSeconds;
  std::string ExecTime;      // fixed: "HH:MM:SS"
  std::optional<TimePoint> LastStart;
  std::string LastResult;    // "running", "ok", "failed", or empty
  std::string LastReason;    // the row's message of a failed run
  std::optional<bool> Running;  // a run goes on, as the running scheduler knows it
  std::optional<TimePoint> NextDue;
  std::string NotScheduledReason;  // why there is no next due moment
  std::optional<TimePoint> LastMissedDue;
  std::string LastMissedReason;
};

struct tagStatusReport {
  std::string ServiceName;
  // "running", "paused", "stopped", "start pending", "stop pending",
  // "continue pending", "pause pending", "not installed", "unknown"
  std::string State;
  int ProcessId = 0;  // 0 when no process runs
  std::optional<std::chrono::system_clock::time_point> Since;
  std::optional<std::string> TimeZone;  // the service's TZ, when it is known and set
  std::string ScheduleSource;  // "scheduler" (the running service's own view) or "database"
  std::string Problem;  // why the task list is missing or partial, empty when it is all there
  std::vector<tagTaskStatusLine> Tasks;
};

std::string FormatStatusText(const tagStatusReport& report);
std::string FormatStatusJson(const tagStatusReport& report);

// The exit status of -status, as systemctl and LSB scripts use it: 0
// running, 3 stopped or paused (and on the way to or from either), 4 not
// installed, 1 when the state cannot be told.
int StatusExitCode(const std::string& state);

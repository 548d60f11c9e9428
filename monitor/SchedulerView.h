#pragma once
// The running scheduler's own view of its tasks: per loaded task its
// schedule as the scheduler holds it in memory, whether a run goes on, the
// last and next due moments by the scheduler's own rule (its in-memory date
// of a fixed-time task, its timer of an interval task: a run-now moves
// neither), and what the metrics registry knows of its runs and missed
// moments.
//
// Taken in one go by TakeSchedulerSnapshot (tasks/SchedulerSnapshot.h)
// under the scheduler's list locks and formatted afterwards, so it is the
// same for every reader: the scheduler writes it to
// <root>/logs/runs/scheduler.json after each load and each 30-second check
// (-status reads it there: the file of the process that runs now is the
// running service's view), and a page or answer of the metrics endpoint can
// take a fresh one the same way. Plain values; no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct tagTaskView {
  std::string TaskId;
  std::string TaskName;
  std::string TaskType;  // "0".."3"
  bool Fixed = true;     // a fixed time every Interval days; else every Interval minutes
  int Interval = 1;
  std::string ExecTime;  // fixed: "HH:MM:SS"
  std::string LastDate;  // fixed: the date of the last run as the scheduler keeps it
  bool Running = false;  // a run started by the scheduler or a run-now goes on
  std::optional<std::chrono::system_clock::time_point> NextDue;
  std::optional<std::chrono::system_clock::time_point> LastDue;  // latest passed due moment
  // The last missed due moment this process found, and why ("not-running", ...).
  std::optional<std::chrono::system_clock::time_point> LastMissedDue;
  std::string LastMissedReason;
  // From the metrics registry (seeded from the row and the run history).
  std::optional<std::chrono::system_clock::time_point> LastStart;
  int LastResult = 0;  // 0 going on or none known, 1 success, 2 failure
  std::optional<std::chrono::system_clock::time_point> LastSuccess;
  std::uint64_t MissedCount = 0;  // found by this process
};

struct tagSchedulerView {
  int ProcessId = 0;
  std::chrono::system_clock::time_point TakenAt{};
  // The scheduler's clock at its last check, "YYYY-mm-dd HH:MM:SS" (local
  // time as the scheduler counts it); empty before the first check.
  std::string LastCheck;
  // The service's TZ variable ("" when it had none: the system's zone).
  std::optional<std::string> TimeZone;
  std::vector<tagTaskView> Tasks;
};

std::string SchedulerViewToJson(const tagSchedulerView& view);
std::optional<tagSchedulerView> SchedulerViewFromJson(const std::string& text);

std::string SchedulerViewPath(const std::string& runsDirectory);
// Written whole to a temporary file and renamed over the old one, so a
// reader never sees half a file. False when it could not be written.
bool WriteSchedulerView(const std::string& runsDirectory, const tagSchedulerView& view);
std::optional<tagSchedulerView> ReadSchedulerView(const std::string& runsDirectory);

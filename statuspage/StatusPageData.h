#pragma once
// What the status page shows, gathered in one go before any of it is
// formatted: facts of the service, the scheduler's own view of its tasks
// (a snapshot, see monitor/SchedulerView.h) and the run history's records
// of the span the timeline covers. Plain values; no lock.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/RunHistory.h"
#include "monitor/SchedulerView.h"

// The span of the timeline: the last 24 hours and the next 3, so that the
// due moments still to come show as ticks.
inline constexpr std::chrono::hours kTimelinePast{24};
inline constexpr std::chrono::hours kTimelineAhead{3};

// Bytes of a run's output shown when a bar of the timeline is selected.
inline constexpr std::size_t kTimelineOutputBytes = 200;

struct tagServiceFacts {
  std::string ServiceName;
  std::string State;    // "running", "paused"
  std::string Version;
  std::optional<std::chrono::system_clock::time_point> Since;
  // With the cluster mode on: this installation's name; empty otherwise.
  std::string Installation;
  // When the database last answered; nothing when it never did.
  std::optional<std::chrono::system_clock::time_point> LastDbAnswer;
  // The zone the times are shown in ("Asia/Shanghai"); empty when unknown.
  std::string ZoneName;
};

struct tagStatusPageData {
  std::chrono::system_clock::time_point Now{};
  tagServiceFacts Service;
  // The scheduler's view; nothing while the scheduler has not started.
  std::optional<tagSchedulerView> Scheduler;
  // The run history's records (runs and missed due moments) that touch the
  // timeline's past: ended, or were due, at or after Now - kTimelinePast.
  std::vector<tagRunRecord> Runs;
  // Per task id: its newest run known to the history (not a missed moment),
  // for the reason of the last result.
  std::map<std::string, tagRunRecord> LastRuns;
};

// One task's page: its last runs from the history, newest first.
struct tagRunsPageData {
  std::chrono::system_clock::time_point Now{};
  std::string ServiceName;
  std::string TaskId;
  std::string TaskName;  // as the scheduler holds it, else as the newest record says
  std::string Schedule;  // in words; empty when the scheduler does not hold the task
  std::vector<tagRunRecord> Runs;
};

/*
 * Builds a tagSchedulerView from a board. Both task lists are copied under FixedTaskLock and
 * CycleTaskLock, and everything else is done on the copies. Fixed tasks take their due moments
 * from their local date-time fields. Interval tasks get their next due moment from the timer's
 * start and their period. Each task view is then completed with the facts the metrics registry
 * holds for that task.
 */
#include "tasks/SchedulerSnapshot.h"

#include <unistd.h>

#include <cstdlib>

#include "monitor/Metrics.h"
#include "tasks/NextDue.h"

namespace {

using Clock = std::chrono::system_clock;

// An unset local moment stays unset. Otherwise it becomes a system-clock point through
// MomentOfLocal.
std::optional<Clock::time_point> MomentOf(const std::optional<tagLocalDateTime>& local) {
  if (!local) return std::nullopt;
  return Clock::from_time_t(MomentOfLocal(*local));
}

// Zero or negative seconds mean "not known". For example, 1.5 becomes the point 1.5 s after the
// epoch.
std::optional<Clock::time_point> FromSeconds(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

tagSchedulerView TakeSchedulerSnapshot(CTaskBoard& board, const std::string& lastCheck) {
  std::vector<tagFixedTask> fixed;
  std::vector<tagCycleTask> cycle;
  {
    std::lock_guard fixedLock(board.FixedTaskLock);
    std::lock_guard cycleLock(board.CycleTaskLock);
    fixed = board.FixedTasks;
    cycle = board.CycleTasks;
  }
  tagSchedulerView view;
  view.ProcessId = static_cast<int>(::getpid());
  view.TakenAt = Clock::now();
  view.LastCheck = lastCheck;
  // With TZ unset, the zone is left empty.
  if (const char* zone = std::getenv("TZ")) view.TimeZone = std::string(zone);
  else view.TimeZone = std::string();
  const CMetrics& metrics = CMetrics::Instance();
  auto addFacts = [&](tagTaskView& t) {
    // Tasks the registry does not know keep the view's defaults for these fields.
    if (std::optional<CMetrics::tagTaskFacts> facts = metrics.TaskFacts(t.TaskId, t.TaskName)) {
      t.LastStart = FromSeconds(facts->LastStartTime);
      t.LastResult = facts->LastResult;
      t.LastSuccess = FromSeconds(facts->LastSuccessTime);
      t.MissedCount = facts->Missed;
    }
  };
  for (const tagFixedTask& task : fixed) {
    tagTaskView t;
    t.TaskId = task.TaskId;
    t.TaskName = task.TaskName;
    t.TaskType = task.TaskType;
    t.Fixed = true;
    t.Interval = task.Interval;
    t.ExecTime = task.ExecTime;
    t.LastDate = task.LastDate;
    t.Running = task.Worker != nullptr;
    // The moment the checks wait for.
    t.NextDue = MomentOf(task.NextDue);
    t.LastDue = MomentOf(task.LastDue);
    t.LastMissedDue = MomentOf(task.LastMissedDue);
    t.LastMissedReason = task.LastMissedReason;
    addFacts(t);
    view.Tasks.push_back(std::move(t));
  }
  // One reading of the clock serves every interval task, so all their next due moments are
  // measured from the same instant.
  const Clock::time_point wallNow = Clock::now();
  for (const tagCycleTask& task : cycle) {
    tagTaskView t;
    t.TaskId = task.TaskId;
    t.TaskName = task.TaskName;
    t.TaskType = task.TaskType;
    t.Fixed = false;
    t.Interval = task.Interval;
    t.Running = task.Worker != nullptr;
    // An interval below 1 counts as 1. For example, minute 20 ms with interval 2 gives a 40 ms
    // period.
    std::chrono::milliseconds period = board.timings.minute * std::max(task.Interval, 1);
    t.NextDue = NextTimerTick(task.TimerSetAt, period, wallNow);
    // Must come before the next line, which falls back on the LastStart that addFacts fills in.
    addFacts(t);
    // Before its first tick, the last due moment of an interval task is its last start.
    t.LastDue = task.LastDue ? task.LastDue : t.LastStart;
    view.Tasks.push_back(std::move(t));
  }
  return view;
}

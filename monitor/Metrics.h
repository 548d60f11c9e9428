#pragma once
// Counters and gauges of the running service for monitoring, rendered in the
// Prometheus text format. One process-wide registry; every call may come
// from any thread and takes only the registry's own lock. Nothing here
// touches the database or the log.
//
// Per task (labels task_id, task_name): runs started, succeeded, failed and
// missed; the last start, result, success, duration and missed moment. The
// scheduler seeds these at each load from the task's row and the run
// history, so every loaded task has its series from the start of the
// process, not only once it has run. For the loaded tasks also the schedule
// (kind and interval) and the last and next due moments, which the
// scheduler keeps up to date as its moments pass.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <utility>
#include <vector>

class CMetrics {
 public:
  using Clock = std::chrono::system_clock;

  static CMetrics& Instance();

  void RunStarted(const std::string& taskId, const std::string& taskName, Clock::time_point start = Clock::now());
  // `success`: what the row got; `duration`: from start to reap.
  void RunEnded(const std::string& taskId, const std::string& taskName, bool success, Clock::duration duration,
                Clock::time_point end);
  // A due moment passed without a run; `found`: when that was found.
  void RunMissed(const std::string& taskId, const std::string& taskName, Clock::time_point found);

  // What a task's row and the run history tell (at a load; with shared
  // tasks also as the row changes). Times are optional: nothing known.
  // Known values never move back: a later start, success or miss already
  // counted here is kept; the result of a known start going on is taken
  // once the seed tells its end.
  struct tagTaskSeed {
    std::string TaskId;
    std::string TaskName;
    std::optional<Clock::time_point> LastStart;
    int LastResult = 0;  // of that start: 0 going on or none, 1 success, 2 failure
    std::optional<Clock::time_point> LastSuccess;
    std::optional<double> LastDurationSeconds;
    std::optional<Clock::time_point> LastMissed;
  };
  void SeedTask(const tagTaskSeed& seed);

  // The schedule of a loaded task and its due moments.
  struct tagTaskSchedule {
    std::string TaskId;
    std::string TaskName;
    bool Fixed = true;                // a fixed time every N days; else every N minutes
    double IntervalSeconds = 0;
    std::optional<Clock::time_point> NextDue;
    std::optional<Clock::time_point> LastDue;  // the latest due moment that has passed, if any
  };
  // The tasks loaded now, replacing those of the previous load.
  void SetSchedules(std::vector<tagTaskSchedule> schedules);
  // A loaded task's due moments moved (a moment passed, a timer ticked).
  void SetDueMoments(const std::string& taskId, const std::string& taskName, std::optional<Clock::time_point> next,
                     std::optional<Clock::time_point> last);

  // What the registry knows of one task (for the scheduler's view).
  struct tagTaskFacts {
    std::uint64_t Started = 0;
    std::uint64_t Succeeded = 0;
    std::uint64_t Failed = 0;
    std::uint64_t Missed = 0;
    double LastDurationSeconds = -1;  // none yet
    double LastSuccessTime = 0;       // seconds since the epoch; 0: none known
    double LastStartTime = 0;
    int LastResult = 0;               // 0 going on or none, 1 success, 2 failure
    double LastMissedTime = 0;
  };
  std::optional<tagTaskFacts> TaskFacts(const std::string& taskId, const std::string& taskName) const;

  void DbReconnected();
  void DbStatementFailed();
  // A statement (or a ping) got its answer: the database is alive.
  void DbAnswered(Clock::time_point when);
  void SetStatusWritesWaiting(std::uint64_t count);
  // When the database last answered (the epoch when it never did).
  Clock::time_point LastDbAnswer() const;

  // The session of the locks shared with other installations: up, or lost
  // (counted). Nothing about it is shown before the first call.
  void ClusterSessionUp(bool up);
  void ClusterSessionLost();

  void DatagramReceived();
  void DatagramAnswered();
  void DatagramRefused();

  // The scheduler thread reports at start, at each of its ticks and at its end.
  void SchedulerBeat(Clock::time_point when);
  void SchedulerEnded();

  // 200 with "OK" when the scheduler beat within `schedulerBound` and the
  // database answered within `dbBound`; otherwise 503 and the reason.
  struct tagHealth {
    int Status = 503;
    std::string Text;
  };
  tagHealth Health(Clock::time_point now, Clock::duration schedulerBound = std::chrono::seconds(120),
                   Clock::duration dbBound = std::chrono::seconds(60)) const;

  // Everything in the Prometheus text exposition format (version 0.0.4).
  std::string Render(const std::string& version) const;

  // Forgets everything (tests).
  void Reset();

 private:
  using TaskKey = std::pair<std::string, std::string>;  // id, name

  mutable std::mutex lock_;
  // By task id and name: every series keeps its labels for good, also for
  // scripts run by path, which share the empty id and differ by name.
  std::map<TaskKey, tagTaskFacts> tasks_;
  // The loaded tasks' schedules.
  std::map<TaskKey, tagTaskSchedule> schedules_;
  std::int64_t running_ = 0;
  std::uint64_t dbReconnects_ = 0;
  std::uint64_t dbFailedStatements_ = 0;
  std::uint64_t statusWritesWaiting_ = 0;
  std::uint64_t datagramsReceived_ = 0;
  std::uint64_t datagramsAnswered_ = 0;
  std::uint64_t datagramsRefused_ = 0;
  Clock::time_point lastDbAnswer_{};
  Clock::time_point lastSchedulerBeat_{};
  bool schedulerRunning_ = false;
  bool clusterMode_ = false;
  bool clusterSessionUp_ = false;
  std::uint64_t clusterSessionLosses_ = 0;
};

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(const std::string& value);

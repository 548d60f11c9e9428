/*
 * Gathers process-wide facts about task runs, schedules, the database, the control port and the
 * cluster lock session in one shared instance, and renders them in the Prometheus text format.
 * Every method takes `lock_`, so callers on any thread see whole updates. Per-task facts are keyed
 * by the pair of task id and name and live in `tasks_`; loaded schedules live in `schedules_`.
 * Render writes each series in a fixed order from one locked snapshot, and Health turns the
 * scheduler's beats and the database's last answer into a 200 or 503 status.
 */
#include "monitor/Metrics.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "util/TextConvert.h"

namespace {

double Seconds(CMetrics::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// %.17g gives enough digits for the double to read back unchanged and drops trailing zeros: 3
// prints "3" and 1.5 prints "1.5".
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The HELP and TYPE lines that come before a metric's samples in the Prometheus text format.
void Header(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string valid = ConvertCodePage(value, CP_UTF8, CP_UTF8);
  std::string out;
  for (char c : valid) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A function-local static is created on first use, and C++ makes that first initialisation
// thread-safe.
CMetrics& CMetrics::Instance() {
  static CMetrics metrics;
  return metrics;
}

void CMetrics::RunStarted(const std::string& taskId, const std::string& taskName, Clock::time_point start) {
  std::lock_guard guard(lock_);
  tagTaskFacts& t = tasks_[{taskId, taskName}];
  ++t.Started;
  t.LastStartTime = Seconds(start.time_since_epoch());
  // A result of 0 marks the run as going on until RunEnded sets 1 or 2; running_ counts starts not
  // yet ended across all tasks.
  t.LastResult = 0;
  ++running_;
}

void CMetrics::RunEnded(const std::string& taskId, const std::string& taskName, bool success,
                        Clock::duration duration, Clock::time_point end) {
  std::lock_guard guard(lock_);
  tagTaskFacts& t = tasks_[{taskId, taskName}];
  ++(success ? t.Succeeded : t.Failed);
  t.LastDurationSeconds = Seconds(duration);
  t.LastResult = success ? 1 : 2;
  if (success) t.LastSuccessTime = Seconds(end.time_since_epoch());
  // Kept from going below zero when an end is reported without its start, for example after Reset.
  if (running_ > 0) --running_;
}

void CMetrics::RunMissed(const std::string& taskId, const std::string& taskName, Clock::time_point found) {
  std::lock_guard guard(lock_);
  tagTaskFacts& t = tasks_[{taskId, taskName}];
  ++t.Missed;
  // max keeps the latest moment when findings arrive out of order.
  t.LastMissedTime = std::max(t.LastMissedTime, Seconds(found.time_since_epoch()));
}

// Merges facts from elsewhere without moving anything back; `later` copies a moment only when it
// is newer. The result follows the start: with a known start of 100 s and result 0, a seed with
// start 100 s and result 1 sets 1, since that run has ended; a seed start of 90 s changes nothing.
void CMetrics::SeedTask(const tagTaskSeed& seed) {
  std::lock_guard guard(lock_);
  tagTaskFacts& t = tasks_[{seed.TaskId, seed.TaskName}];
  auto later = [](double& known, const std::optional<Clock::time_point>& told) {
    if (!told) return false;
    double value = Seconds(told->time_since_epoch());
    if (value <= known) return false;
    known = value;
    return true;
  };
  if (later(t.LastStartTime, seed.LastStart)) {
    t.LastResult = seed.LastResult;
  } else if (seed.LastStart && seed.LastResult != 0 && t.LastResult == 0 &&
             Seconds(seed.LastStart->time_since_epoch()) == t.LastStartTime) {
    t.LastResult = seed.LastResult;  // the known start has ended since
  }
  later(t.LastSuccessTime, seed.LastSuccess);
  later(t.LastMissedTime, seed.LastMissed);
  // A negative duration stands for none known, which Render leaves out of the duration series.
  if (t.LastDurationSeconds < 0 && seed.LastDurationSeconds) t.LastDurationSeconds = *seed.LastDurationSeconds;
}

void CMetrics::SetSchedules(std::vector<tagTaskSchedule> schedules) {
  std::lock_guard guard(lock_);
  // Clearing the schedules drops the schedule series of tasks no longer loaded, while their run
  // facts in tasks_ stay; try_emplace leaves existing facts untouched.
  schedules_.clear();
  for (tagTaskSchedule& s : schedules) {
    TaskKey key{s.TaskId, s.TaskName};
    tasks_.try_emplace(key);  // every loaded task has its series
    schedules_[key] = std::move(s);
  }
}

void CMetrics::SetDueMoments(const std::string& taskId, const std::string& taskName,
                             std::optional<Clock::time_point> next, std::optional<Clock::time_point> last) {
  std::lock_guard guard(lock_);
  auto found = schedules_.find({taskId, taskName});
  // Tasks without a schedule are ignored, so due moments never create an entry.
  if (found == schedules_.end()) return;
  found->second.NextDue = next;
  found->second.LastDue = last;
}

std::optional<CMetrics::tagTaskFacts> CMetrics::TaskFacts(const std::string& taskId,
                                                          const std::string& taskName) const {
  std::lock_guard guard(lock_);
  auto found = tasks_.find({taskId, taskName});
  if (found == tasks_.end()) return std::nullopt;
  return found->second;
}

// Either cluster call turns cluster mode on, which is what makes Render write the two cluster
// series.
void CMetrics::ClusterSessionUp(bool up) {
  std::lock_guard guard(lock_);
  clusterMode_ = true;
  clusterSessionUp_ = up;
}

void CMetrics::ClusterSessionLost() {
  std::lock_guard guard(lock_);
  clusterMode_ = true;
  clusterSessionUp_ = false;
  ++clusterSessionLosses_;
}

void CMetrics::DbReconnected() {
  std::lock_guard guard(lock_);
  ++dbReconnects_;
}

void CMetrics::DbStatementFailed() {
  std::lock_guard guard(lock_);
  ++dbFailedStatements_;
}

void CMetrics::DbAnswered(Clock::time_point when) {
  std::lock_guard guard(lock_);
  // Keeps the latest answer, so one reported late cannot make the database look silent for longer.
  if (when > lastDbAnswer_) lastDbAnswer_ = when;
}

CMetrics::Clock::time_point CMetrics::LastDbAnswer() const {
  std::lock_guard guard(lock_);
  return lastDbAnswer_;
}

void CMetrics::SetStatusWritesWaiting(std::uint64_t count) {
  std::lock_guard guard(lock_);
  statusWritesWaiting_ = count;
}

void CMetrics::DatagramReceived() {
  std::lock_guard guard(lock_);
  ++datagramsReceived_;
}

void CMetrics::DatagramAnswered() {
  std::lock_guard guard(lock_);
  ++datagramsAnswered_;
}

void CMetrics::DatagramRefused() {
  std::lock_guard guard(lock_);
  ++datagramsRefused_;
}

void CMetrics::SchedulerBeat(Clock::time_point when) {
  std::lock_guard guard(lock_);
  schedulerRunning_ = true;
  lastSchedulerBeat_ = when;
}

void CMetrics::SchedulerEnded() {
  std::lock_guard guard(lock_);
  schedulerRunning_ = false;
  // Leaving the scheduler also leaves cluster mode, and the loss count starts again from 0.
  clusterMode_ = clusterSessionUp_ = false;
  clusterSessionLosses_ = 0;
}

// The checks run in order and the first that fails gives 503 with its reason: scheduler stopped,
// its last beat older than schedulerBound, no database answer yet (lastDbAnswer_ still at the
// epoch), or the last answer older than dbBound. Silence is shown in whole seconds cut down, so
// 95.7 s reads "silent for 95 s".
CMetrics::tagHealth CMetrics::Health(Clock::time_point now, Clock::duration schedulerBound,
                                     Clock::duration dbBound) const {
  std::lock_guard guard(lock_);
  if (!schedulerRunning_) return {503, "scheduler thread not running"};
  if (now - lastSchedulerBeat_ > schedulerBound) {
    return {503, "scheduler thread silent for " + std::to_string(static_cast<long long>(Seconds(now - lastSchedulerBeat_))) + " s"};
  }
  if (lastDbAnswer_ == Clock::time_point{}) return {503, "database has not answered yet"};
  if (now - lastDbAnswer_ > dbBound) {
    return {503, "database silent for " + std::to_string(static_cast<long long>(Seconds(now - lastDbAnswer_))) + " s"};
  }
  return {200, "OK"};
}

std::string CMetrics::Render(const std::string& version) const {
  // The whole rendering holds one lock, so all series describe the same moment.
  std::lock_guard guard(lock_);
  std::ostringstream out;
  auto labels = [](const TaskKey& key) {
    return "{task_id=\"" + EscapeLabelValue(key.first) + "\",task_name=\"" + EscapeLabelValue(key.second) + "\"}";
  };
  // Writes the header, then one sample per task; with onlySet, negative values count as not set
  // and are skipped.
  auto perTask = [&](const char* name, const char* type, const char* help, auto value, bool onlySet) {
    Header(out, name, type, help);
    for (const auto& [key, t] : tasks_) {
      double v = value(t);
      if (onlySet && v < 0) continue;
      out << name << labels(key) << ' ' << Number(v) << '\n';
    }
  };
  auto perSchedule = [&](const char* name, const char* help, auto value) {
    Header(out, name, "gauge", help);
    for (const auto& [key, s] : schedules_) out << name << labels(key) << ' ' << Number(value(s)) << '\n';
  };
  // A missing due moment is written as 0.
  auto stamp = [](const std::optional<Clock::time_point>& t) { return t ? Seconds(t->time_since_epoch()) : 0.0; };
  perTask("vovoderoza_runs_started_total", "counter", "Runs started, per task.",
          [](const tagTaskFacts& t) { return static_cast<double>(t.Started); }, false);
  perTask("vovoderoza_runs_succeeded_total", "counter", "Runs that ended in success, per task.",
          [](const tagTaskFacts& t) { return static_cast<double>(t.Succeeded); }, false);
  perTask("vovoderoza_runs_failed_total", "counter", "Runs that ended in failure, per task.",
          [](const tagTaskFacts& t) { return static_cast<double>(t.Failed); }, false);
  perTask("vovoderoza_missed_runs_total", "counter", "Due moments that passed without a run, per task.",
          [](const tagTaskFacts& t) { return static_cast<double>(t.Missed); }, false);
  perTask("vovoderoza_last_run_duration_seconds", "gauge", "Duration of the last ended run, per task.",
          [](const tagTaskFacts& t) { return t.LastDurationSeconds; }, true);
  perTask("vovoderoza_last_start_timestamp_seconds", "gauge", "Start of the last run, per task; 0 when none is known.",
          [](const tagTaskFacts& t) { return t.LastStartTime; }, false);
  perTask("vovoderoza_last_run_result", "gauge",
          "Result of the last run, per task: 1 success, 2 failure, 0 going on or none known.",
          [](const tagTaskFacts& t) { return static_cast<double>(t.LastResult); }, false);
  perTask("vovoderoza_last_success_timestamp_seconds", "gauge",
          "End of the last successful run, per task; 0 when none is known.",
          [](const tagTaskFacts& t) { return t.LastSuccessTime; }, false);
  perTask("vovoderoza_last_missed_timestamp_seconds", "gauge",
          "When a missed due moment of the task was last found; 0 when none is known.",
          [](const tagTaskFacts& t) { return t.LastMissedTime; }, false);
  // Written without perSchedule because this series carries a third label, kind.
  Header(out, "vovoderoza_task_interval_seconds", "gauge",
         "Schedule of each loaded task: its interval, kind fixed (a time of day every N days) or interval (every N minutes).");
  for (const auto& [key, s] : schedules_) {
    out << "vovoderoza_task_interval_seconds{task_id=\"" << EscapeLabelValue(key.first) << "\",task_name=\""
        << EscapeLabelValue(key.second) << "\",kind=\"" << (s.Fixed ? "fixed" : "interval") << "\"} "
        << Number(s.IntervalSeconds) << '\n';
  }
  perSchedule("vovoderoza_next_due_timestamp_seconds", "Next due moment of each loaded task; 0 when none.",
              [&](const tagTaskSchedule& s) { return stamp(s.NextDue); });
  perSchedule("vovoderoza_last_due_timestamp_seconds",
              "Latest due moment of each loaded task that has passed; 0 when none has.",
              [&](const tagTaskSchedule& s) { return stamp(s.LastDue); });

  auto single = [&](const char* name, const char* type, const char* help, double value) {
    Header(out, name, type, help);
    out << name << ' ' << Number(value) << '\n';
  };
  single("vovoderoza_runs_in_progress", "gauge", "Runs going on now.", static_cast<double>(running_));
  single("vovoderoza_db_reconnects_total", "counter", "Reconnections to the database.",
         static_cast<double>(dbReconnects_));
  single("vovoderoza_db_failed_statements_total", "counter", "Database statements that failed.",
         static_cast<double>(dbFailedStatements_));
  single("vovoderoza_status_writes_waiting", "gauge", "Task status writes waiting for the database.",
         static_cast<double>(statusWritesWaiting_));
  single("vovoderoza_datagrams_received_total", "counter", "Datagrams received on the control port.",
         static_cast<double>(datagramsReceived_));
  single("vovoderoza_datagrams_answered_total", "counter", "Datagrams answered on the control port.",
         static_cast<double>(datagramsAnswered_));
  single("vovoderoza_datagrams_refused_total", "counter", "Datagrams refused without an answer.",
         static_cast<double>(datagramsRefused_));
  // The cluster series appear only after ClusterSessionUp or ClusterSessionLost, until
  // SchedulerEnded turns cluster mode off.
  if (clusterMode_) {
    single("vovoderoza_cluster_lock_session_up", "gauge",
           "1 while the session holding the locks shared with other installations is open.",
           clusterSessionUp_ ? 1.0 : 0.0);
    single("vovoderoza_cluster_lock_session_losses_total", "counter", "Losses of that session.",
           static_cast<double>(clusterSessionLosses_));
  }
  Header(out, "vovoderoza_build_info", "gauge", "The build's version.");
  // The sample is always 1; the information is in the version label.
  out << "vovoderoza_build_info{version=\"" << EscapeLabelValue(version) << "\"} 1\n";
  return out.str();
}

void CMetrics::Reset() {
  std::lock_guard guard(lock_);
  // Emptying both maps means the next Render shows no per-task series until tasks report again.
  tasks_.clear();
  schedules_.clear();
  running_ = 0;
  dbReconnects_ = dbFailedStatements_ = statusWritesWaiting_ = 0;
  datagramsReceived_ = datagramsAnswered_ = datagramsRefused_ = 0;
  lastDbAnswer_ = lastSchedulerBeat_ = Clock::time_point{};
  schedulerRunning_ = false;
}

#pragma once
// Counters and gauges of the running service for monitoring, rendered in the
// Prometheus text format. One process-wide registry; every call may come
// from any thread. Nothing here touches the database or the log.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class CMetrics {
 public:
  using Clock = std::chrono::system_clock;

  static CMetrics& Instance();

  void RunStarted(const std::string& taskId, const std::string& taskName);
  // `success`: what the row got; `duration`: from start to reap.
  void RunEnded(const std::string& taskId, const std::string& taskName, bool success, Clock::duration duration,
                Clock::time_point end);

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
  struct tagTaskFigures {
    std::uint64_t Started = 0;
    std::uint64_t Succeeded = 0;
    std::uint64_t Failed = 0;
    double LastDurationSeconds = -1;  // none yet
    double LastSuccessTime = -1;      // seconds since the epoch; none yet
  };

  mutable std::mutex lock_;
  // By task id and name: every series keeps its labels for good, also for
  // scripts run by path, which share the empty id and differ by name.
  std::map<std::pair<std::string, std::string>, tagTaskFigures> tasks_;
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

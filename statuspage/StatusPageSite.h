#pragma once
// The status page as the service serves it on its monitoring endpoint
// ([Metrics] Listen=, beside /health and /metrics): answers GET and HEAD of
// "/" and "/runs/<task id>" (StatusPage.h says what they show).
//
// Each answer first gathers what it shows: the scheduler's snapshot
// (TakeSchedulerSnapshot, which holds the list locks only to copy the
// lists), the metrics registry's database facts and the run history's
// records of the last day (CRecentRuns); only then, with no lock of the
// scheduler held, is the page formatted. Nothing here touches the database.
//
// Every answer carries a Content-Security-Policy with a nonce of its own, so
// that only the page's own inline style and script apply, X-Content-Type-
// Options: nosniff, and no cookie. Another method than GET or HEAD gets 405.
//
// Thread-safe: Answer may be called from any thread, also while Attach and
// SetState are called from others.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/MetricsEndpoint.h"
#include "statuspage/RecentRuns.h"
#include "statuspage/StatusPageData.h"

class CTaskBoard;

using tagPageAnswer = CMetricsEndpoint::tagAnswer;

class CStatusPageSite {
 public:
  using Clock = std::chrono::system_clock;

  struct tagSettings {
    std::string ServiceName;
    std::string Version;
    std::string RunsDirectory;  // the run history's day files
    std::string Installation;   // with the cluster mode on: this installation's name
    std::optional<Clock::time_point> Since;
  };
  explicit CStatusPageSite(tagSettings settings);

  // The scheduler's lists, once the scheduler has started.
  void Attach(std::shared_ptr<CTaskBoard> board);
  // "running" (the start), "paused".
  void SetState(std::string state);

  // The answer for `path`, or nothing when the path is not one of the page's
  // (the endpoint's page handler: see ServeOn).
  std::optional<tagPageAnswer> Answer(const std::string& method, const std::string& path);
  // Makes `endpoint` (not started yet) serve the pages; the site must
  // outlive the endpoint's serving.
  void ServeOn(CMetricsEndpoint& endpoint);

  // What the main page shows at `now` (tests and the benchmark).
  tagStatusPageData Gather(Clock::time_point now);

 private:
  tagPageAnswer MainPage(const std::string& nonce);
  tagPageAnswer RunsPage(const std::string& taskId, const std::string& nonce);

  const tagSettings settings_;
  CRecentRuns history_;
  mutable std::mutex lock_;
  std::shared_ptr<CTaskBoard> board_;  // guarded by lock_
  std::string state_ = "running";      // guarded by lock_
};

// 16 random bytes in Base64, for one answer's Content-Security-Policy.
std::string NewPageNonce();

// The name of the process's local zone: TZ when set, else the system's
// (/etc/timezone, or the link /etc/localtime); empty when none is known.
std::string LocalZoneName();

#pragma once
// Which refusals of a received command go into the log: at most one line a
// minute per sender address and kind of refusal, whatever the sender
// changes in what it sends (a refused script path that differs every time
// would otherwise add a line per datagram). Memory stays bounded: when
// kTrackedKeys keys are kept, the stale ones are forgotten and, if that is
// not enough, further refusals go unlogged until some become stale.
//
// Thread-safe: one lock guards the table (the commands that use the
// database are answered from a thread of their own).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class CRefusalLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True when a refusal of `kind` from `sender` may be logged at `now`; it
  // then counts as logged.
  bool ShouldLog(const std::string& sender, int kind, TimePoint now);

  static constexpr std::size_t kTrackedKeys = 65536;

 private:
  std::mutex lock_;
  std::unordered_map<std::string, TimePoint> lastLogged_;  // guarded by lock_
};

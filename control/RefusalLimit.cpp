/*
 * Keeps, for each kind and sender, the time a refusal was last allowed into the log, and allows
 * that key again once a minute has passed.
 */
#include "control/RefusalLimit.h"

bool CRefusalLimit::ShouldLog(const std::string& sender, int kind, TimePoint now) {
  constexpr auto kMinute = std::chrono::minutes(1);
  const std::string key = std::to_string(kind) + " " + sender;
  std::lock_guard guard(lock_);
  auto found = lastLogged_.find(key);
  if (found != lastLogged_.end()) {
    if (now - found->second < kMinute) return false;
    found->second = now;
    return true;
  }
  if (lastLogged_.size() >= kTrackedKeys) {
    for (auto it = lastLogged_.begin(); it != lastLogged_.end();) {
      it = now - it->second >= kMinute ? lastLogged_.erase(it) : std::next(it);
    }
    // When no key is stale, a new key is refused instead of growing the table.
    if (lastLogged_.size() >= kTrackedKeys) return false;
  }
  lastLogged_.emplace(key, now);
  return true;
}

/*
 * Numbers reloads with an atomic counter and lets a waiter sleep until the highest begun number
 * reaches its own, or the barrier is abandoned.
 */
#include "tasks/ReloadBarrier.h"

#include <algorithm>

// fetch_add returns the count before the add, so the first call gives 1.
std::uint64_t CReloadBarrier::Ask() { return asked_.fetch_add(1) + 1; }

void CReloadBarrier::Begin(std::uint64_t number) {
  {
    std::lock_guard guard(lock_);
    // An older or repeated number leaves begun_ alone, so it only grows.
    if (number <= begun_) return;
    begun_ = number;
  }
  changed_.notify_all();
}

void CReloadBarrier::Abandon() {
  {
    std::lock_guard guard(lock_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

bool CReloadBarrier::WaitBegun(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
  if (number == 0) return true;
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, deadline, [&] { return abandoned_ || begun_ >= number; });
}

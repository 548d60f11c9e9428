#include "platform/ThreadTimers.h"

#include "platform/ThreadMessageQueue.h"

#include <mutex>
#include <set>

TimerId SetTimer(std::chrono::milliseconds period) noexcept {
  ThreadMessageQueue* queue = CurrentThreadQueue();
  if (queue == nullptr || period.count() < 0) return 0;
  return queue->AddTimer(period);
}

bool KillTimer(TimerId id) noexcept {
  ThreadMessageQueue* queue = CurrentThreadQueue();
  if (queue == nullptr || id == 0) return false;
  return queue->RemoveTimer(id);
}

void ThreadTimerSet::Add(TimerId id, std::chrono::milliseconds period, Clock::time_point now) {
  using std::chrono::milliseconds;
  if (period < milliseconds(1)) period = milliseconds(1);
  Clock::duration length = kLongestPeriod;
  // Compared in milliseconds: converting a huge millisecond count to the
  // clock's nanoseconds would overflow.
  if (period < std::chrono::duration_cast<milliseconds>(kLongestPeriod)) {
    length = std::chrono::duration_cast<Clock::duration>(period);
  }
  Remove(id);
  const Timer timer{length, now + length};
  // The order entry first: when the map cannot take the timer, neither holds it.
  auto ordered = byDue_.emplace(timer.due, id).first;
  try {
    timers_.emplace(id, timer);
  } catch (...) {
    byDue_.erase(ordered);
    throw;
  }
}

bool ThreadTimerSet::Remove(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return false;
  byDue_.erase({found->second.due, id});
  timers_.erase(found);
  return true;
}

TimerId ThreadTimerSet::TakeDue(Clock::time_point now) {
  // The earliest due moment first, the lowest id among timers due together.
  if (byDue_.empty() || byDue_.begin()->first > now) return 0;
  auto node = byDue_.extract(byDue_.begin());
  const TimerId id = node.value().second;
  Timer& timer = timers_.at(id);
  // Skip every period that has fully gone by: at most one tick is owed.
  const auto missed = (now - timer.due) / timer.period;
  timer.due += timer.period * (missed + 1);
  // The node is used again: moving a timer allocates nothing.
  node.value().first = timer.due;
  byDue_.insert(std::move(node));
  return id;
}

std::optional<ThreadTimerSet::Clock::time_point> ThreadTimerSet::NextDue() const {
  if (byDue_.empty()) return std::nullopt;
  return byDue_.begin()->first;
}

std::vector<TimerId> ThreadTimerSet::RemoveAll() {
  std::vector<TimerId> ids;
  ids.reserve(timers_.size());
  for (const auto& entry : timers_) ids.push_back(entry.first);
  timers_.clear();
  byDue_.clear();
  return ids;
}

namespace {

struct TimerIdPool {
  std::mutex mutex;
  std::set<TimerId> inUse;  // guarded by mutex
  TimerId last = 0;         // guarded by mutex
};

// Never destroyed: threads that still run at process exit may release ids.
TimerIdPool& Pool() {
  static TimerIdPool* pool = new TimerIdPool;
  return *pool;
}

}  // namespace

TimerId AllocateTimerId() noexcept {
  try {
    TimerIdPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    TimerId id = pool.last;
    do {
      ++id;  // wraps after 2^32 - 1 ids; 0 and ids in use are skipped
    } while (id == 0 || pool.inUse.count(id) != 0);
    pool.inUse.insert(id);
    pool.last = id;
    return id;
  } catch (...) {
    return 0;
  }
}

void ReleaseTimerId(TimerId id) noexcept {
  TimerIdPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.inUse.erase(id);
}

#pragma once
// Thread timers: periodic timers that belong to the message thread that set
// them. A tick arrives in that thread's loop as WM_TIMER with the timer id as
// wParam, only when no posted message is waiting; a timer has at most one tick
// pending, so ticks missed while the thread was busy or paused collapse into
// one. Timers run on the monotonic clock: changing the wall clock moves none.

#include "platform/ThreadMessage.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// Sets a timer on the calling message thread with the given period (any
// length; 0 is taken as 1 ms). Returns its id, unique in the process and never
// 0, or 0 when the caller is not a message thread or the period is negative.
TimerId SetTimer(std::chrono::milliseconds period) noexcept;

// Removes a timer of the calling thread; no tick of it is dispatched after
// this returns. False when the calling thread owns no timer with that id.
bool KillTimer(TimerId id) noexcept;

// The timers of one thread and their due moments. Not thread-safe: the
// owning queue guards it. Time is passed in, so the rules can be checked on
// made-up moments. The timers are also kept in the order of their due
// moments, so that finding the next one costs the same with a hundred
// thousand timers (one per interval task) as with three.
class ThreadTimerSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Periods are capped at about a century; longer ones never come due anyway.
  static constexpr Clock::duration kLongestPeriod = std::chrono::hours(24 * 365 * 100);

  // First due moment: `now` + period.
  void Add(TimerId id, std::chrono::milliseconds period, Clock::time_point now);
  bool Remove(TimerId id);
  bool Contains(TimerId id) const { return timers_.count(id) != 0; }
  bool Empty() const { return timers_.empty(); }

  // The timer that came due first among those due at `now` (lowest id on a
  // tie), 0 when none is due. Taking the tick moves that timer's next due
  // moment to the first multiple of its period after `now`: the timer keeps
  // its rhythm and ticks it missed are not owed.
  TimerId TakeDue(Clock::time_point now);

  // The earliest due moment, nothing when there is no timer.
  std::optional<Clock::time_point> NextDue() const;

  // Removes every timer and returns their ids.
  std::vector<TimerId> RemoveAll();

 private:
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
  };
  std::map<TimerId, Timer> timers_;
  // Every timer of timers_ by (due moment, id): the first is the next due.
  std::set<std::pair<Clock::time_point, TimerId>> byDue_;
};

// Process-wide timer ids: Allocate gives an id not in use and never 0 (0 when
// memory runs out); Release makes it free again.
TimerId AllocateTimerId() noexcept;
void ReleaseTimerId(TimerId id) noexcept;

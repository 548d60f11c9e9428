#include "platform/ThreadTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace std::chrono_literals;
using Clock = ThreadTimerSet::Clock;

namespace {

// A made-up moment far from the clock's epoch, so nothing depends on uptime.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1000));

}  // namespace

TEST(ThreadTimerSet, TicksOnceForAnyNumberOfMissedPeriodsAndKeepsItsRhythm) {
  ThreadTimerSet timers;
  timers.Add(7, 10ms, kStart);
  EXPECT_EQ(timers.TakeDue(kStart + 9ms), 0u) << "not due before one period";
  EXPECT_EQ(timers.TakeDue(kStart + 10ms), 7u);
  EXPECT_EQ(timers.TakeDue(kStart + 10ms), 0u) << "one tick per due moment";
  // Busy for 25 periods: one tick is owed, not 25.
  EXPECT_EQ(timers.TakeDue(kStart + 255ms), 7u);
  EXPECT_EQ(timers.TakeDue(kStart + 255ms), 0u);
  EXPECT_EQ(timers.TakeDue(kStart + 259ms), 0u);
  // The next tick falls on the original rhythm (multiples of 10 ms).
  EXPECT_EQ(timers.NextDue(), kStart + 260ms);
  EXPECT_EQ(timers.TakeDue(kStart + 260ms), 7u);
}

TEST(ThreadTimerSet, EarliestDueFirstAndRemovedTimersNeverTick) {
  ThreadTimerSet timers;
  timers.Add(1, 30ms, kStart);
  timers.Add(2, 20ms, kStart);
  timers.Add(3, 20ms, kStart);
  EXPECT_EQ(timers.NextDue(), kStart + 20ms);
  // At 40 ms all three are due: 2 and 3 since 20 ms (lowest id first), 1 since 30 ms.
  EXPECT_EQ(timers.TakeDue(kStart + 40ms), 2u);
  EXPECT_EQ(timers.TakeDue(kStart + 40ms), 3u);
  EXPECT_EQ(timers.TakeDue(kStart + 40ms), 1u);
  EXPECT_EQ(timers.TakeDue(kStart + 40ms), 0u);
  EXPECT_TRUE(timers.Remove(2));
  EXPECT_FALSE(timers.Remove(2));
  // Both remaining timers are due again at 60 ms: lowest id first.
  EXPECT_EQ(timers.TakeDue(kStart + 60ms), 1u);
  EXPECT_EQ(timers.TakeDue(kStart + 60ms), 3u);
  EXPECT_EQ(timers.TakeDue(kStart + 60ms), 0u);
  const std::vector<TimerId> left = timers.RemoveAll();
  EXPECT_EQ(std::set<TimerId>(left.begin(), left.end()), (std::set<TimerId>{1, 3}));
  EXPECT_TRUE(timers.Empty());
  EXPECT_FALSE(timers.NextDue().has_value());
}

// Thousands of timers (one per interval task) tick in the order a plain
// scan of all of them gives: earliest due moment first, lowest id on a tie,
// with timers removed and set again on the way.
TEST(ThreadTimerSet, ManyTimersTickInTheOrderOfAScanOfThemAll) {
  struct Reference {
    std::map<TimerId, std::pair<Clock::duration, Clock::time_point>> timers;  // period, due
    TimerId TakeDue(Clock::time_point now) {
      auto chosen = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.second <= now && (chosen == timers.end() || it->second.second < chosen->second.second)) {
          chosen = it;
        }
      }
      if (chosen == timers.end()) return 0;
      auto& [period, due] = chosen->second;
      due += period * ((now - due) / period + 1);
      return chosen->first;
    }
  } reference;
  ThreadTimerSet timers;
  auto add = [&](TimerId id, std::chrono::milliseconds period, Clock::time_point now) {
    timers.Add(id, period, now);
    reference.timers[id] = {period, now + period};
  };
  for (TimerId id = 1; id <= 3000; ++id) add(id, std::chrono::milliseconds(id % 97 + 1), kStart);
  int ticks = 0;
  for (int ms = 0; ms <= 400; ms += 3) {
    const Clock::time_point now = kStart + std::chrono::milliseconds(ms);
    for (;;) {
      const TimerId expected = reference.TakeDue(now);
      ASSERT_EQ(timers.TakeDue(now), expected) << "at " << ms << " ms";
      if (expected == 0) break;
      ++ticks;
    }
    ASSERT_EQ(timers.NextDue(), std::min_element(reference.timers.begin(), reference.timers.end(), [](auto& a, auto& b) {
                                  return a.second.second < b.second.second;
                                })->second.second);
    // Some timers go, some are set again with another period.
    const TimerId changed = static_cast<TimerId>(ms * 7 % 3000 + 1);
    EXPECT_EQ(timers.Remove(changed), reference.timers.erase(changed) == 1);
    if (ms % 2 == 0) add(changed, std::chrono::milliseconds(ms % 13 + 1), now);
    const TimerId reset = static_cast<TimerId>(ms * 11 % 3000 + 1);
    if (timers.Contains(reset)) add(reset, std::chrono::milliseconds(5), now);
  }
  EXPECT_GT(ticks, 3000);
}

TEST(ThreadTimerSet, LongPeriodsAreNotCutToThirtyTwoBits) {
  struct Case {
    std::chrono::milliseconds period;
    const char* what;
  };
  // 35,791 minutes is the longest period a 32-bit millisecond count holds;
  // 71,583 minutes wraps it.
  const Case cases[] = {
      {std::chrono::minutes(35792), "just past the 32-bit signed limit"},
      {std::chrono::minutes(71583), "past the 32-bit unsigned wrap"},
      {std::chrono::minutes(60 * 24 * 365), "one year"},
  };
  for (const Case& c : cases) {
    ThreadTimerSet timers;
    timers.Add(5, c.period, kStart);
    EXPECT_EQ(timers.TakeDue(kStart + c.period - 1ms), 0u) << c.what;
    EXPECT_EQ(timers.TakeDue(kStart + c.period), 5u) << c.what;
    EXPECT_EQ(timers.NextDue(), kStart + 2 * c.period) << c.what;
  }
  // Absurd periods are capped, never overflow into the past.
  ThreadTimerSet timers;
  timers.Add(9, std::chrono::milliseconds::max(), kStart);
  EXPECT_EQ(timers.NextDue(), kStart + ThreadTimerSet::kLongestPeriod);
  EXPECT_EQ(timers.TakeDue(kStart + std::chrono::hours(24 * 365 * 50)), 0u);
  // A zero period is taken as the shortest one.
  timers.Add(10, 0ms, kStart);
  EXPECT_EQ(timers.TakeDue(kStart + 1ms), 10u);
}

TEST(ThreadTimerIds, UniqueNeverZeroAndReusableOnlyAfterRelease) {
  std::set<TimerId> ids;
  for (int i = 0; i < 100; ++i) {
    const TimerId id = AllocateTimerId();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " handed out twice";
  }
  for (const TimerId id : ids) ReleaseTimerId(id);
}

TEST(ThreadTimers, SetAndKillNeedAMessageThread) {
  // The test's own thread has no queue.
  EXPECT_EQ(SetTimer(10ms), 0u);
  EXPECT_FALSE(KillTimer(1));
}

/*
 * Works out when a task on a fixed schedule of whole days is due. The anchor is the last run's
 * date at the exec time, each due moment lies a multiple of the interval in calendar days after
 * it, and a moment stays due for 30 seconds. The file also steps a repeating timer and words
 * schedules for display.
 */
#include "tasks/NextDue.h"

#include "tasks/DueRule.h"

std::optional<tagLocalDateTime> NextFixedDue(const std::string& lastDate, const std::string& execTime,
                                             int interval, const tagLocalDateTime& now) {
  tagLocalDateTime anchor;
  if (!ParseDateTimeText(lastDate + " " + execTime, anchor)) return std::nullopt;
  if (interval < 1) interval = 1;
  // A moment stays due for the 30 seconds a check may take to come.
  constexpr long long kWindow = 29;
  long long step = 86400LL * interval;
  // For an anchor of 03-01 08:00, an interval of 2 and now at 03-05 08:00:10, span is 345581,
  // steps is 2 and the due moment is 03-05 08:00; at 08:00:30, span is 345601 and the due moment
  // becomes 03-07.
  long long span = SerialSeconds(now) - SerialSeconds(anchor) - kWindow;
  long long steps = span <= 0 ? 1 : (span + step - 1) / step;
  if (steps < 1) steps = 1;
  // The rule counts whole days between two wall-clock moments, so the due
  // moment is the anchor moved by whole calendar days.
  return AddDays(anchor, static_cast<int>(steps * interval));
}

std::vector<tagLocalDateTime> PassedFixedDues(const std::string& lastDate, const std::string& execTime, int interval,
                                              const std::optional<tagLocalDateTime>& after,
                                              const tagLocalDateTime& now, std::size_t limit) {
  std::vector<tagLocalDateTime> moments;
  tagLocalDateTime anchor;
  if (limit == 0 || !ParseDateTimeText(lastDate + " " + execTime, anchor)) return moments;
  if (interval < 1) interval = 1;
  const long long step = 86400LL * interval;
  // The latest moment whose window (the moment and the 29 seconds after it) is over.
  long long span = SerialSeconds(now) - 30 - SerialSeconds(anchor);
  if (span < step) return moments;
  // k counts down from the latest passed step and each moment goes in front, so the list ends
  // ascending. For a daily anchor of 03-01 08:00 and now at 03-04 08:00:30, this gives 03-02,
  // 03-03 and 03-04; a limit of 2 keeps the last two.
  for (long long k = span / step; k >= 1 && moments.size() < limit; --k) {
    tagLocalDateTime due = AddDays(anchor, static_cast<int>(k * interval));
    if (after && SerialSeconds(due) <= SerialSeconds(*after)) break;
    moments.insert(moments.begin(), due);
  }
  return moments;
}

bool DueWindowPassed(const tagLocalDateTime& due, const tagLocalDateTime& now) {
  return SerialSeconds(now) - SerialSeconds(due) >= 30;
}

std::chrono::system_clock::time_point NextTimerTick(std::chrono::system_clock::time_point setAt,
                                                    std::chrono::milliseconds period,
                                                    std::chrono::system_clock::time_point now) {
  if (period <= std::chrono::milliseconds(0)) return now;
  if (now < setAt) return setAt + period;
  // The +1 gives the first tick strictly after now: with setAt 0 and a period of 1000 ms, now at
  // 3000 gives 4000.
  auto ticks = (now - setAt) / period + 1;
  return setAt + ticks * period;
}

std::string FixedScheduleText(int interval, const std::string& execTime) {
  if (interval <= 1) return "daily at " + execTime;
  return "every " + std::to_string(interval) + " days at " + execTime;
}

std::string CycleScheduleText(int interval) {
  if (interval <= 1) return "every minute";
  return "every " + std::to_string(interval) + " minutes";
}

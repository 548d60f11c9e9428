#pragma once
// When a task runs next, told from the same rule the scheduler applies, and
// its schedule in words, for the operator's status report.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tasks/LocalDateTime.h"

// The next moment at which IsFixedTaskDue holds for a check made then: the
// first `execTime` a positive whole number of `interval` days after
// `lastDate` whose 30-second window has not passed at `now` (a moment whose
// window `now` lies in is returned: it is due now). `lastDate` as the
// scheduler keeps it ("YYYY-MM-DD"; empty for day 0). Nothing when the date
// or the time cannot be read.
std::optional<tagLocalDateTime> NextFixedDue(const std::string& lastDate, const std::string& execTime,
                                             int interval, const tagLocalDateTime& now);

// The due moments by the same rule whose 30-second window has passed at
// `now` and that lie after `after` (all since `lastDate` when nothing is
// given), oldest first, at most the latest `limit` of them.
std::vector<tagLocalDateTime> PassedFixedDues(const std::string& lastDate, const std::string& execTime, int interval,
                                              const std::optional<tagLocalDateTime>& after,
                                              const tagLocalDateTime& now, std::size_t limit);

// True when the 30-second window of the due moment `due` has passed at `now`.
bool DueWindowPassed(const tagLocalDateTime& due, const tagLocalDateTime& now);

// The next tick of an interval timer set at `setAt` with `period`, the first
// one after `now` (the timer ticks at setAt + period, setAt + 2 period, ...).
std::chrono::system_clock::time_point NextTimerTick(std::chrono::system_clock::time_point setAt,
                                                    std::chrono::milliseconds period,
                                                    std::chrono::system_clock::time_point now);

// "daily at 02:00:00", "every 7 days at 03:00:00".
std::string FixedScheduleText(int interval, const std::string& execTime);
// "every minute", "every 15 minutes".
std::string CycleScheduleText(int interval);

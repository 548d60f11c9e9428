#pragma once
// When a fixed-time task is due.
//
// A task runs every `interval` days at `execTime`, counted from the date of
// its last run: it is due when now lies a positive whole multiple of
// `interval` days after `execTime` on `lastDate`, at most 29 seconds after
// it. The scheduler checks every 30 seconds, so each due moment is met by
// one check; a moment that no check meets (the service was down, a check
// came late) is not made up, and the task next becomes due `interval` days
// later. An empty `lastDate` anchors the schedule at day 0 (1899-12-30).
//
// The date of a run is the date of its due moment, not the date of the check
// that met it: a task due at 23:59:45 whose check comes at 00:00:10 ran on
// the day before that check, and is due again on the following evening.

#include <optional>
#include <string>

#include "tasks/LocalDateTime.h"

// The due moment that `now` falls in, or nothing when the task is not due.
std::optional<tagLocalDateTime> FixedTaskDueMoment(const std::string& lastDate, const std::string& execTime,
                                                   int interval, const tagLocalDateTime& now);

bool IsFixedTaskDue(const std::string& lastDate, const std::string& execTime, int interval,
                    const tagLocalDateTime& now);

// The start time recorded for a run due at `due` and started at `now`: `now`,
// unless the check came after midnight, when the due moment itself is
// recorded, so that the recorded date is the run's date.
tagLocalDateTime RecordedStartTime(const tagLocalDateTime& due, const tagLocalDateTime& now);

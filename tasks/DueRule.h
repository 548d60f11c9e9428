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

#include <string>

#include "tasks/LocalDateTime.h"

bool IsFixedTaskDue(const std::string& lastDate, const std::string& execTime, int interval,
                    const tagLocalDateTime& now);

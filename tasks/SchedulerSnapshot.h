#pragma once
// The scheduler's own view of its tasks (monitor/SchedulerView.h), taken
// from its lists.
//
// TakeSchedulerSnapshot takes FixedTaskLock and then CycleTaskLock (the
// board's order), copies what the view needs of every record, releases both,
// and only then computes due moments and adds the metrics registry's facts:
// the locks are held for a plain copy of the lists, never for formatting or
// a file. The caller holds no list lock (DbLock may be held). Any thread.
//
// Where it is used: the scheduler writes it after each load and each check
// (PublishSchedulerView); -status reads that file; a status page on the
// metrics endpoint can take one on each request.

#include <string>

#include "monitor/SchedulerView.h"
#include "tasks/TaskBoard.h"

tagSchedulerView TakeSchedulerSnapshot(CTaskBoard& board, const std::string& lastCheck = {});

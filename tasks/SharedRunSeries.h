#pragma once
// The series of tasks that installations share (cluster mode): every
// installation's metrics follow the task's row, not only the runs it made
// itself, so that a rule on one installation's series ("no success since
// the last due moment") holds on the ones that did not run the task too.
//
// A row read under a task's lock at a claim seeds the series at once; at
// each check the rows of the tasks whose series lag (no success known since
// their last due moment, and no run of theirs going on here) are read in
// one statement, until the row shows that run's end.

#include <string>

#include "tasks/TaskStatus.h"

class CTaskBoard;

// Seeds the series of task `taskId` (named `taskName`) from its row: the
// last start, its result, the last success (the end time a success writes).
// Values never move back (CMetrics::SeedTask).
void SeedSeriesFromRow(const std::string& taskId, const std::string& taskName, const tagTaskRowStatus& row);

// Reads the rows of the loaded tasks whose series lag and seeds them. The
// caller holds DbLock and no list lock; this takes the list locks briefly,
// one after the other. Nothing happens when the board shares nothing.
void FollowRowsOfLaggingTasks(CTaskBoard& board);

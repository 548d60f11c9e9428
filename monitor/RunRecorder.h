#pragma once
// Where the workers report each run's end: the run goes into the history
// file of its day and into the metrics. Configured once at start-up; until
// then (and in tests that do not configure it) runs are counted in the
// metrics only.

#include <chrono>
#include <string>

#include "monitor/RunHistory.h"

// `directory`: where the day files go (empty: no history); `keepDays`: day
// files older than this are removed, at most once per day.
void ConfigureRunHistory(std::string directory, int keepDays, std::string installation);

// A run began at `start` (the start its task's row records): counted as going on.
void RecordRunStart(const std::string& taskId, const std::string& taskName,
                    std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
// A run ended (after its status was decided): counted, and appended to the
// history. Never throws; a history file that cannot be written loses that
// line only.
void RecordRunEnd(tagRunRecord record);
// Appends a record to the history only (the installation filled in when the
// record has none), removing old day files at most once a day. Never throws.
void AppendToRunHistory(tagRunRecord record);
// The history's directory as configured (empty: none).
std::string RunHistoryDirectoryInUse();

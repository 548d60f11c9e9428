#pragma once
// The running scheduler's interval timers, written to a small file each time
// it (re)loads its tasks, so that `-status` can tell when an interval task
// ticks next: <root>/logs/runs/timers.json with the service's process id and,
// per task, when its timer was set and its period.

#include <chrono>
#include <map>
#include <optional>
#include <string>

struct tagTimerEntry {
  std::chrono::system_clock::time_point SetAt{};
  std::chrono::milliseconds Period{0};
};

struct tagTimerSnapshot {
  int ProcessId = 0;
  std::map<std::string, tagTimerEntry> Timers;  // by task id
};

std::string TimerSnapshotPath(const std::string& runsDirectory);

// Written whole to a temporary file and renamed over the old one, so a
// reader never sees half a file. False when it could not be written.
bool WriteTimerSnapshot(const std::string& runsDirectory, const tagTimerSnapshot& snapshot);
std::optional<tagTimerSnapshot> ReadTimerSnapshot(const std::string& runsDirectory);

#pragma once
// The run history as the status page reads it (monitor/RunHistory.h: one
// JSON line per run or missed due moment, one file per local day).
//
// The records of the timeline's span are read once and kept: a day file only
// grows, so each later request reads just the lines appended since (a file
// that was replaced or shrank is read again from its start). Kept records
// carry only the first bytes of their output that the timeline shows.
// Records of one task are found by a look at each line's task id before the
// line is parsed, so the other tasks' lines cost little.
//
// Thread-safe: every call takes the object's own lock (never a lock of the
// scheduler). Reads files only; writes nothing.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "monitor/RunHistory.h"

class CRecentRuns {
 public:
  using Clock = std::chrono::system_clock;

  explicit CRecentRuns(std::string directory) : directory_(std::move(directory)) {}

  // The records that ended at or after `since` (a missed moment: that was
  // due then), with their output cut to what the timeline shows.
  std::vector<tagRunRecord> Since(Clock::time_point since);

  // For tasks of `wanted` (task id → its last start as the scheduler knows
  // it): the history's record of that run (a start within 2 s), found among
  // the records Since read, or else, for a start before `since`, looked up
  // once in the older day files and remembered. Tasks whose run is not
  // found are left out.
  std::map<std::string, tagRunRecord> LastRuns(const std::map<std::string, Clock::time_point>& wanted,
                                               Clock::time_point since);

  // The last `count` records of one task, newest first, with their output
  // as the history keeps it.
  std::vector<tagRunRecord> LastRunsOf(const std::string& taskId, std::size_t count);

 private:
  struct tagDay {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::uint64_t Offset = 0;  // bytes read and parsed (whole lines)
    std::vector<tagRunRecord> Records;
  };
  // Reads what was appended to the day file `name` since the last time.
  void Refresh(const std::string& name, tagDay& day);

  const std::string directory_;
  std::mutex lock_;
  std::map<std::string, tagDay> days_;  // by file name, guarded by lock_
  // Runs looked up in older files: task id → (the start asked for, what was found).
  std::map<std::string, std::pair<Clock::time_point, std::optional<tagRunRecord>>> older_;  // guarded by lock_
};


#pragma once
// The run history: one JSON object per line for every run of a task, in one
// file per day, <root>/logs/runs/YYYY-mm-dd.jsonl (the local date of the
// run's end). The task rows of the web application keep only the last run;
// this keeps what every run did, for `-history` and for the operators.
//
// Appending opens, locks (flock), writes one whole line and closes, so lines
// of concurrent runs, and of a second process, never interleave. Files older
// than the kept number of days are removed by RemoveOldRunFiles.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What started a run.
enum class RunTrigger { Schedule, RunNow, Script };

struct tagRunRecord {
  std::string TaskId;        // empty for a script run by path
  std::string TaskName;      // the script's path for a run by path
  RunTrigger Trigger = RunTrigger::Schedule;
  std::string Installation;  // the installation that ran it (several servers)
  std::chrono::system_clock::time_point Start{};
  std::chrono::system_clock::time_point End{};
  std::optional<int> ExitCode;  // the child's exit status when it exited
  std::optional<int> Signal;    // the signal that ended it
  short Result = 0;             // what the row got: 1 success, 2 failure
  std::string Reason;           // the row's message on failure
  std::uint64_t OutputBytes = 0;
  std::string OutputHead;       // the output's first bytes (at most kRunOutputHeadBytes)
};

inline constexpr std::size_t kRunOutputHeadBytes = 4096;

const char* RunTriggerName(RunTrigger trigger);

// One record as one line of JSON, without the line end. Texts that are not
// valid UTF-8 are kept byte for byte as \u00XX escapes of their bytes.
std::string RunRecordToJson(const tagRunRecord& record);
// The record of one line; nothing when the line is not a record.
std::optional<tagRunRecord> RunRecordFromJson(const std::string& line);

// <root>/logs/runs, root being the parent of the executable's directory.
std::string RunHistoryDirectory(const std::string& exeDir);

// Appends the record to the day file of its end in `directory` (created,
// with its parents, when missing), whole by one write or not at all. False
// when it could not be written; such records are counted, and the first
// record written after them says how many in the service log
// ("运行历史中有N条记录因写入失败(<cause>)未能写入").
bool AppendRunRecord(const std::string& directory, const tagRunRecord& record);

// Removes the day files of `directory` whose date is more than `keepDays`
// days before `today` ("YYYY-mm-dd.jsonl" names only; anything else stays).
// Returns the number of files removed.
int RemoveOldRunFiles(const std::string& directory, int keepDays, std::chrono::system_clock::time_point today);

// The last `count` records of `directory`, newest first, of one task when
// `taskId` is not empty.
std::vector<tagRunRecord> ReadLastRuns(const std::string& directory, const std::string& taskId, std::size_t count);

// The records as a table for a terminal, one line per run.
std::string FormatRunTable(const std::vector<tagRunRecord>& records);

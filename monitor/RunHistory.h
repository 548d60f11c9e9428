#pragma once
// The run history: one JSON object per line for every run of a task, and
// for every due moment of a fixed-time task that passed without a run (a
// missed run), in one file per day, <root>/logs/runs/YYYY-mm-dd.jsonl (the
// local date of the run's end, or of the moment the miss was found). The
// task rows of the web application keep only the last run; this keeps what
// every run did, for `-history` and for the operators.
//
// Each line is one record of schema 1 (monitor/history-record.schema.json):
// every field is present in every record, null where it does not apply;
// times are ISO 8601 with the writer's zone offset. Lines written before
// the schema (no "schema" field) are still read.
//
// Each line is appended by one write under the file's lock (flock), so lines
// of concurrent runs, and of a second process, never interleave. The
// service keeps the day file open between records (CRunHistoryFile); files
// older than the kept number of days are removed by RemoveOldRunFiles.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What started a run. A catch-up run is a scheduled run made up once for a
// due moment that was missed.
enum class RunTrigger { Schedule, RunNow, Script, CatchUp };

// Values of tagRunRecord::Result: what the row got, or that no run happened.
inline constexpr short kRunSucceeded = 1;
inline constexpr short kRunFailed = 2;
inline constexpr short kRunMissed = 3;

struct tagRunRecord {
  std::string TaskId;        // empty for a script run by path
  std::string TaskName;      // the script's path for a run by path
  RunTrigger Trigger = RunTrigger::Schedule;
  std::string Installation;  // the installation that ran it (several servers)
  // The due moment a scheduled or catch-up run (or a missed run) belongs to,
  // when known.
  std::optional<std::chrono::system_clock::time_point> Due;
  std::chrono::system_clock::time_point Start{};  // not used by a missed run
  std::chrono::system_clock::time_point End{};    // a missed run: when the miss was found
  std::optional<int> ExitCode;  // the child's exit status when it exited
  std::optional<int> Signal;    // the signal that ended it
  short Result = 0;             // kRunSucceeded, kRunFailed (what the row got) or kRunMissed
  std::string Reason;           // the row's message on failure; why a run was missed
  std::uint64_t OutputBytes = 0;
  std::string OutputHead;       // the output's first bytes (at most kRunOutputHeadBytes)
};

inline constexpr std::size_t kRunOutputHeadBytes = 4096;

const char* RunTriggerName(RunTrigger trigger);

// The name of the day file of the local date of `t` ("YYYY-mm-dd.jsonl").
std::string RunDayFileName(std::chrono::system_clock::time_point t);
// The names of the day files in `directory` ("YYYY-mm-dd.jsonl"), oldest first.
std::vector<std::string> RunDayFileNames(const std::string& directory);

// The task id of a history line by a look at its text, the same the parser
// would read; nothing when the line must be parsed to tell (no "task_id" of
// the record itself, one given twice or under an escaped name, or an id
// that is not a plain text). An empty id for a line whose id is null (a
// script run by path).
std::optional<std::string> PeekTaskId(const std::string& line);

// One record as one line of JSON (schema 1), without the line end. Bytes
// that are not valid UTF-8 become U+FFFD.
std::string RunRecordToJson(const tagRunRecord& record);
// The record of one line (of schema 1 or written before it); nothing when
// the line is not a record.
std::optional<tagRunRecord> RunRecordFromJson(const std::string& line);
// Records as one JSON array, one record per line; "[]" when there is none.
std::string RunRecordsToJsonArray(const std::vector<tagRunRecord>& records);

// <root>/logs/runs, root being the parent of the executable's directory.
std::string RunHistoryDirectory(const std::string& exeDir);

// Appends the record to the day file of its end in `directory` (created,
// with its parents, when missing), whole by one write or not at all. False
// when it could not be written; such records are counted, and the first
// record written after them says how many in the service log
// ("运行历史中有N条记录因写入失败(<cause>)未能写入").
bool AppendRunRecord(const std::string& directory, const tagRunRecord& record);

// The day file that records are appended to, kept open from one record to
// the next. Before each record the file's name is looked at (one stat): a
// record of another day, or a file renamed or removed since the last record
// (logrotate's rotation, an operator), opens the file of that name anew,
// created when missing (mode 0640, with its folders). Each record goes in
// whole by one write or not at all, as AppendRunRecord says, and a record
// that could not be written, also for want of a file, is counted as lost.
// Not thread-safe: the caller makes the appends one at a time.
class CRunHistoryFile {
 public:
  explicit CRunHistoryFile(std::string directory);
  ~CRunHistoryFile();
  CRunHistoryFile(const CRunHistoryFile&) = delete;
  CRunHistoryFile& operator=(const CRunHistoryFile&) = delete;

  bool Append(const tagRunRecord& record);
  const std::string& Directory() const { return directory_; }
  // The local date ("YYYY-mm-dd") of the last record's end.
  const std::string& LastDay() const { return day_; }

 private:
  // Opens `path_`, its folders made when missing; 0 or the errno value.
  int Open();
  void Close();

  const std::string directory_;
  std::string day_;
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;  // of the open file, to tell it from a new one of its name
  ino_t inode_ = 0;
};

// Removes the day files of `directory` whose date is more than `keepDays`
// days before `today` ("YYYY-mm-dd.jsonl" names only; anything else stays).
// Returns the number of files removed.
int RemoveOldRunFiles(const std::string& directory, int keepDays, std::chrono::system_clock::time_point today);

// The last `count` records of `directory`, newest first, of one task when
// `taskId` is not empty.
std::vector<tagRunRecord> ReadLastRuns(const std::string& directory, const std::string& taskId, std::size_t count);

// The records of task `taskId` that ended at or after `since`, newest
// first. Only the day files from the day before `since` on are read (a
// change of the zone's offset cannot put such a record in an older file),
// and only the lines that name the task are parsed: cheap enough to be
// asked again and again while waiting for a run's record.
std::vector<tagRunRecord> ReadRunsEndedSince(const std::string& directory, const std::string& taskId,
                                             std::chrono::system_clock::time_point since);

// What the history tells of some tasks: each one's newest run, newest
// successful run and newest missed due moment. Day files are read newest
// first until every task has all three, no file is left, or `maxBytes` have
// been read (a start never reads for long); only lines of those tasks are
// parsed.
struct tagTaskHistoryFacts {
  std::optional<tagRunRecord> LastRun;
  std::optional<tagRunRecord> LastSuccess;
  std::optional<tagRunRecord> LastMissed;
};
std::map<std::string, tagTaskHistoryFacts> ReadTaskHistoryFacts(const std::string& directory,
                                                                const std::set<std::string>& taskIds,
                                                                std::uint64_t maxBytes = 64ull << 20);

// The records as a table for a terminal, one line per run, times in local
// time with the zone offset.
std::string FormatRunTable(const std::vector<tagRunRecord>& records);

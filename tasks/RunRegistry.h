#pragma once
// The runs of tasks that go on, kept in a file under the installation so
// that the next instance of the service knows about them after this one was
// killed (or stopped while an automatic task still ran).
//
// One line per run: the task id (hexadecimal; "*" for a run of no task,
// a script run by its path), the child's process id, its start time in
// clock ticks since boot, the boot's id, and the tag the child and
// everything it started carry in their environment (kRunTagVariable), the
// start time the task's row recorded for the run (LAST_EXEC), and "o" for
// a run that outlives the service (an automatic task's; "-" for the
// others). The start time and the boot id tell a process id that was
// reused from the run's own child; the recorded start tells the row of this
// run from the row of a later run of the same task (on another installation
// that shares the database). Lines of older versions end after the tag or
// after the recorded start, and are read as runs that do not outlive the
// service.
//
// Two later lines name a run by "<task id> <process id> <start time>":
// "r ..." once its child has been reaped (its process group is no longer
// the run's; its row may still wait to be written), and "- ..." once its
// row is written, which strikes the run out. A run of no task has no row:
// it is struck out when its child is reaped. Every line is appended in one
// write, whole or not at all (a write cut short on a full disk is taken
// back), so a run of a task costs three small writes to a file kept open,
// without a sync; once the struck-out runs outnumber the others, the file
// is rewritten whole (a new file renamed over the old) with only the runs
// that go on. A last line without its line end (a system crash in the
// middle of it) is not read.
//
// At start the service reads the runs of the instance before it. A task
// whose earlier run still goes on is not started again until that run has
// ended; a run that has ended (reaped or not) is handed back once
// (TakeEnded) so that its row can be repaired, and the processes still
// carrying its tag (what a killed child left behind) are ended. The guard
// (guard/ServiceGuard.h) reads the file of its own instance when the
// service dies (ReadListedRuns).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The environment variable that marks every process of one run.
inline constexpr char kRunTagVariable[] = "VOVODEROZA_RUN";

// A run that an earlier instance started and that has ended since.
struct tagEndedRun {
  std::string taskId;
  std::string startText;  // what its row recorded as its start; empty when not known
};

// A run that a runs file lists and that no later line struck out.
struct tagListedRun {
  std::string taskId;  // empty for a run of no task
  std::uint32_t pid = 0;
  unsigned long long startTicks = 0;
  std::string bootId;
  std::string tag;        // "-" when the run had none
  std::string startText;  // what its row recorded as its start; empty when not known
  bool outlives = false;  // an automatic task's run: it goes on without the service
  bool reaped = false;    // its child has ended and was reaped
};

// The runs that the text of a runs file lists, in the order of their lines.
// A last line without its line end is not read; `lines` (when given) is set
// to the number of whole lines.
std::vector<tagListedRun> ReadListedRuns(const std::string& text, size_t* lines = nullptr);

// What every run tag of this instance of the service begins with:
// "<pid>.<start ticks>.".
std::string RunTagPrefix();

class CRunRegistry {
 public:
  // Reads the runs that an earlier instance left in `path`.
  explicit CRunRegistry(std::string path);
  ~CRunRegistry();
  CRunRegistry(const CRunRegistry&) = delete;
  CRunRegistry& operator=(const CRunRegistry&) = delete;

  // A tag for the next run, unique across instances.
  std::string NewTag();
  // Records a run whose child `pid` has just started; `startText` is the
  // start its row records; `startTicks`, the child's start time when the
  // caller knows it (0: read from /proc here); `outlives`: the run goes on
  // without the service. An empty `taskId` is a run of no task.
  void Add(const std::string& taskId, std::uint32_t pid, const std::string& tag, const std::string& startText = {},
           unsigned long long startTicks = 0, bool outlives = false);
  // The run's child has been reaped: call at once, before its row is
  // written. A run of no task is struck out by this.
  void Reaped(const std::string& taskId, std::uint32_t pid);
  // The run has ended and its row is written.
  void Remove(const std::string& taskId, std::uint32_t pid);

  // True while a run of `taskId` that an earlier instance started still
  // goes on.
  bool EarlierRunGoesOn(const std::string& taskId);
  // The earlier instance's runs that have ended (each given once, and taken
  // out of the file), after ending what still carries their tags.
  std::vector<tagEndedRun> TakeEnded();

 private:
  struct tagRun : tagListedRun {
    bool earlier = false;  // left by an earlier instance
  };
  bool GoesOn(const tagRun& run) const;
  // Appends `line` to the file, or rewrites the file whole when the lines
  // struck out are too many.
  void AppendLocked(const std::string& line);
  // Strikes out this instance's run of `taskId` with child `pid`.
  void StrikeOutLocked(const std::string& taskId, std::uint32_t pid);
  void SaveLocked();

  std::mutex lock_;
  const std::string path_;
  std::string bootId_;
  const std::string tagPrefix_;  // RunTagPrefix() of the process that made it
  std::vector<tagRun> runs_;  // guarded by lock_
  unsigned long long nextTag_ = 0;  // guarded by lock_
  int appendFd_ = -1;             // the file, open for appending; guarded by lock_
  size_t linesInFile_ = 0;        // guarded by lock_
};

// The start time of process `pid` in clock ticks since boot; 0 when it is
// gone.
unsigned long long ProcessStartTicks(std::uint32_t pid);

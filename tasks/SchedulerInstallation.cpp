/*
 * Sets up one scheduler installation for tests: its folders, its database connection, and
 * optionally its run registry and cluster lock session. It also starts and stops the scheduler
 * thread. Start must come before Fixed, Cycle or Idle, because those read the board that Start
 * creates. The free functions drive several installations together. Task programs append one line
 * per run to a shared file. ReadRecordedRuns and GroupRecordedRuns turn that file into (task id,
 * moment) groups. DriveDailyMoments steps the shared clock day by day and polls each
 * installation's fixed list until the day has been dealt with.
 */
#include "tasks/SchedulerInstallation.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "db/DbLock.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskTestSupport.h"
#include "tasks/TaskThread.h"
#include "tests/support/TestSupport.h"

namespace {

// Bounds both waits in this file: the wait for the first load in Start and the wait for the
// scheduler thread's end in Stop.
constexpr std::chrono::seconds kStartLimit{120};

}  // namespace

// db_ is declared after settings_ and codePage_, so both are already built when db_ is built from
// them.
CSchedulerInstallation::CSchedulerInstallation(std::string root, const tagDbSettings& settings,
                                               tagInstallationSetup setup)
    : root_(std::move(root)), setup_(std::move(setup)), settings_(settings), db_(settings_, codePage_) {
  MakeDirs(root_ + "/bin");
  MakeDirs(root_ + "/webroot/task");
  // Every installation gets a script at /task/exception_log.php that answers +OK.
  WriteFileText(root_ + "/webroot/task/exception_log.php", "<?php\necho '+OK';\n");
}

// Stop does nothing for an installation that never started, so destroying one whose Start failed
// early is fine.
CSchedulerInstallation::~CSchedulerInstallation() { Stop(); }

bool CSchedulerInstallation::Start() {
  if (!db_.Connect(settings_)) {
    error_ = setup_.name + ": no connection: " + db_.ErrorText();
    return false;
  }
  // Start creates the board, so Fixed, Cycle and Idle must not be called before Start has reached
  // this line.
  board_ = std::make_shared<CTaskBoard>(TaskEnvironmentAt(root_, db_), setup_.timings, setup_.clock);
  if (setup_.keepsRuns) board_->runs = std::make_shared<CRunRegistry>(RunsPath());
  if (setup_.sharesTasks) {
    // The cluster session is attached and started before the scheduler thread exists, so the
    // scheduler's first load already finds it.
    board_->cluster = std::make_shared<CClusterLocks>(settings_, setup_.name, setup_.lockTimings);
    board_->cluster->Start();
  }
  scheduler_ = BeginMessageThread<CTaskThread>(board_);
  // A thread id of 0 is the failure value of BeginMessageThread.
  if (scheduler_ == 0) {
    error_ = setup_.name + ": the scheduler thread did not start";
    return false;
  }
  // The load reads the interface user and holds DbLock from before that
  // until its end.
  if (!WaitUntil([&] { return !board_->extUser.Password().empty(); }, kStartLimit)) {
    error_ = setup_.name + ": the tasks were not loaded";
    return false;
  }
  // Taking and at once releasing DbLock makes Start return only after the load, which still holds
  // that lock, has let it go.
  std::lock_guard loaded(DbLock);
  return true;
}

void CSchedulerInstallation::Stop() {
  if (scheduler_ != 0) {
    // The quit command is posted, and the end is only waited for when the post succeeded.
    if (PostThreadMessage(scheduler_, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0)) {
      ThreadEndedEvent.WaitFor(scheduler_, kStartLimit);
    }
    // Resetting the id makes a second Stop, such as the one in the destructor, skip the thread.
    scheduler_ = 0;
  }
  // The lock session is stopped only after the scheduler has ended or the wait has run out.
  if (board_ != nullptr && board_->cluster != nullptr) board_->cluster->Stop();
}

// The list is copied under its lock, so callers iterate without holding FixedTaskLock.
std::vector<tagFixedTask> CSchedulerInstallation::Fixed() const {
  std::lock_guard guard(board_->FixedTaskLock);
  return board_->FixedTasks;
}

std::vector<tagCycleTask> CSchedulerInstallation::Cycle() const {
  std::lock_guard guard(board_->CycleTaskLock);
  return board_->CycleTasks;
}

// The lists are checked one after the other, each under its own lock, so the answer is not one
// snapshot of all three.
bool CSchedulerInstallation::Idle() const {
  for (const tagFixedTask& task : Fixed()) {
    if (task.Worker != nullptr) return false;
  }
  for (const tagCycleTask& task : Cycle()) {
    if (task.Worker != nullptr) return false;
  }
  std::lock_guard guard(board_->RunNowLock);
  return board_->RunNowWorkers.empty();
}

void CSchedulerInstallation::WriteRecordingExecutable(const std::string& file, const tagRunRecording& recording) const {
  // In the shell this is a command substitution: either the time of day with nanoseconds, or the
  // content of the moment file.
  std::string moment = recording.momentFile.empty() ? "$(date +%T.%N)" : "$(cat '" + recording.momentFile + "')";
  std::string path = root_ + "/bin/" + file;
  // printf is a builtin: the line goes out in one write.
  WriteFileText(path, "#!/bin/sh\n"
                      "moment=" + moment + "\n"
                      "printf '%s %s %s\\n' '" + setup_.name + "' \"$1\" \"$moment\" >>'" + recording.linesFile + "'\n"
                      "i=0\n"
                      "while [ -n '" + recording.holdFile + "' ] && [ -e '" + recording.holdFile +
                      "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  // owner_all replaces the file's permissions, which makes the script executable by its owner.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void CSchedulerInstallation::WriteRecordingScript(const std::string& relativePath,
                                                  const tagRunRecording& recording) const {
  // An empty momentFile means the script records the time of day instead of the content of a
  // moment file.
  std::string moment =
      recording.momentFile.empty() ? "date('H:i:s')" : "trim(file_get_contents('" + recording.momentFile + "'))";
  // The wait loop allows 1200 × 50 ms = 60 s at most. With no holdFile, the script ends right
  // after recording.
  std::string hold = recording.holdFile.empty()
                         ? std::string()
                         : "for ($i = 0; $i < 1200 && file_exists('" + recording.holdFile + "'); $i++) usleep(50000);\n";
  // The script reads argv[1] as a query string. Without a TASK_ID there, such as for a script run
  // by path, it records relativePath instead.
  WriteFileText(root_ + "/webroot" + relativePath,
                "<?php\n"
                "parse_str($argv[1] ?? '', $q);\n"
                "$id = ($q['TASK_ID'] ?? '') !== '' ? $q['TASK_ID'] : '" + relativePath + "';\n"
                "file_put_contents('" + recording.linesFile + "', '" + setup_.name + " ' . $id . ' ' . " + moment +
                    " . \"\\n\", FILE_APPEND);\n" + hold + "echo '+OK';\n");
}

// Each poll first joins the threads that have ended, then counts those still unjoined.
bool WaitForAllMessageThreads(std::chrono::milliseconds limit) {
  return WaitUntil(
      [] {
        JoinEndedMessageThreads();
        return UnjoinedMessageThreadCount() == 0;
      },
      limit);
}

// Example: the line "a d1 08:00:05.1" gives installation "a", task "d1" and moment "08:00:05.1". A
// blank line still gives an entry with empty fields.
std::vector<tagRecordedRun> ReadRecordedRuns(const std::string& linesFile) {
  std::vector<tagRecordedRun> runs;
  std::istringstream text(ReadFileText(linesFile));
  std::string line;
  while (std::getline(text, line)) {
    // "<installation> <task id> <moment>"; the moment may hold blanks.
    std::istringstream fields(line);
    tagRecordedRun run;
    fields >> run.installation >> run.taskId >> std::ws;
    std::getline(fields, run.moment);
    runs.push_back(std::move(run));
  }
  return runs;
}

RunsByTaskAndMoment GroupRecordedRuns(const std::vector<tagRecordedRun>& runs) {
  RunsByTaskAndMoment grouped;
  // Two installations that recorded the same task at the same moment produce one key with, say,
  // {"a","b"}.
  for (const tagRecordedRun& run : runs) grouped[{run.taskId, run.moment}].push_back(run.installation);
  return grouped;
}

// Example: count 2 with program "rec" gives two value tuples, ('d1','2',1,…,'rec','d1','1') and
// ('d2',…). A count below 1 leaves no tuple after "values ".
std::string DailyTasksStatement(int count, const std::string& program, const std::string& execTime,
                                const std::string& lastExec) {
  std::string statement =
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ";
  for (int task = 1; task <= count; ++task) {
    std::string id = "d" + std::to_string(task);
    statement += std::string(task == 1 ? "" : ",") + "('" + id + "','2',1,'" + execTime + "','" + lastExec + "','1','" +
                 program + "','" + id + "','1')";
  }
  return statement;
}

bool DriveDailyMoments(const std::vector<CSchedulerInstallation*>& installations, CSteppingClock& clock,
                       const std::string& momentFile, const tagLocalDateTime& firstMoment, int days,
                       size_t taskCount, std::chrono::milliseconds limitPerDay, std::string& error) {
  // With days 0, nothing is stepped and the result is true.
  for (int day = 0; day < days; ++day) {
    const tagLocalDateTime moment = AddDays(firstMoment, day);
    const std::string date = FormatDate(moment);
    // The programs read the day from the file: it is whole before the
    // clock lets anything become due.
    WriteFileText(momentFile + ".new", date);
    // The rename swaps the file whole, so a program sees either the old day or the whole new one,
    // never a partial write.
    std::filesystem::rename(momentFile + ".new", momentFile);
    // The clock moves only after the day is in the file, so no run can become due and read the
    // previous day.
    clock.Set(moment);
    bool dealt = WaitUntil(
        [&] {
          for (CSchedulerInstallation* installation : installations) {
            std::vector<tagFixedTask> tasks = installation->Fixed();
            // A list that has not finished loading, or holds another number of tasks, does not
            // count as dealt with.
            if (tasks.size() != taskCount) return false;
            for (const tagFixedTask& task : tasks) {
              if (task.LastDate != date || task.Worker != nullptr) return false;
            }
          }
          return true;
        },
        limitPerDay);
    if (!dealt) {
      error = "the runs due " + FormatDateTime(moment) + " were not dealt with by every installation";
      return false;
    }
  }
  return true;
}

#pragma once
// The scheduler: one long-lived message thread that owns the task lists
// (held in a CTaskBoard shared with its workers), loads them from the
// database, decides when each task is due and starts a worker for it. It
// never runs a task itself.
//
// Messages: WM_TIMER (the 30-second check of the fixed-time tasks, the
// hourly connection snapshot, the five-minute online-time accounting, one
// timer per interval task) and WM_TASK_COMMAND with
// CMD_RELOAD_ALL_TASK, CMD_RELOAD_TASK (accepted, no effect),
// CMD_RELOAD_EXTUSER and CMD_THREAD_QUIT.
//
// Missed due moments. A fixed-time task's due moment that passes without a
// run is not made up (the task is next due one interval later), but it is
// recorded (monitor/MissedRuns.h): at the first load, the moments that
// passed since the previous instance's last check while no instance ran
// ("not-running"); at each check, a moment met while the task's last run
// still goes on ("still-running") and a moment whose 30 seconds no check met
// ("late-check"). A moment that the cluster claim could not decide is left
// to the cluster code. With [Task] CatchUp=1 the latest moment missed while
// the service was not running is made up once by the first checks, when it
// lies within CatchUpHours.
//
// After each load and each check the scheduler publishes its own view of
// its tasks (tasks/SchedulerSnapshot.h) to <root>/logs/runs/scheduler.json
// and gives the metrics registry every loaded task's schedule and due
// moments; at each load it seeds the tasks' series from their rows and the
// run history.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MessageThread.h"
#include "tasks/TaskBoard.h"

class CTaskThread : public CMessageThread {
 public:
  explicit CTaskThread(std::shared_ptr<CTaskBoard> board);

 protected:
  // Loads the tasks and the interface users, then starts the check, hourly
  // and online-time timers.
  bool InitInstance() override;
  void OnThreadMessage(const ThreadMessage& message) override;

 private:
  void OnTaskCommand(std::uintptr_t code, std::intptr_t argument);
  void OnTimer(TimerId id);
  // Empties the lists and reloads them from TESSEL_TASK. 1 when the rows
  // were read, 0 when nothing was loaded (the lists are then unchanged).
  // The caller holds DbLock.
  int ReloadAllTask();
  // After a load (the caller holds no list lock): the due bookkeeping of the
  // new fixed-time records, at the first load the moments missed while no
  // instance ran, and the loaded tasks' series in the metrics.
  void AfterLoad(bool firstLoad);
  // Writes the scheduler's view and gives the metrics the schedules.
  void PublishView();
  // Stops and removes the interval tasks and the removable fixed-time tasks,
  // killing their children, and the run-now workers' children.
  void ClearAllTasks();
  void CheckFixedTasks();
  // Makes up `record`'s missed moment once, when the claim allows it now.
  // The caller holds DbLock and FixedTaskLock.
  void CatchUp(tagFixedTask& record, const tagLocalDateTime& now);
  // Keeps `record`'s due moment `due` undecided (see undecided_), with the
  // start whose answer was lost, if any.
  void KeepUndecided(tagFixedTask& record, const tagLocalDateTime& due, const std::string& uncertainStart);
  void OnCycleTick(TimerId id);

  // A daily due moment that could not be decided (shared tasks: no lock
  // session, another installation holding the lock, the start not
  // recorded). It stays due and is tried at each check until it is
  // decided, at most timings.undecidedDueLimit after the moment, then it is
  // recorded as missed (MissedRuns.h); the row check keeps it from running
  // twice when another installation ran it meanwhile.
  struct tagUndecidedDue {
    tagLocalDateTime due;
    std::string ownAttempt;  // a start written here whose answer was lost
  };
  std::map<std::string, tagUndecidedDue> undecided_;  // by task id; scheduler thread only

  std::shared_ptr<CTaskBoard> board_;
  // The rows of the last load, for the metrics (scheduler thread only).
  struct tagLoadedRow {
    std::string TaskId, TaskName, LastExec, ExecFlag, ExecMsg;
  };
  std::vector<tagLoadedRow> loadedRows_;  // every enabled task of a known type, loaded or not
  tagLocalDateTime startedAt_{};                   // the scheduler's clock at its start
  std::optional<tagLocalDateTime> previousCheck_;  // the previous instance's last check, when known
  std::string lastCheck_;                          // this instance's last check
  TimerId CheckTimerId = 0;
  TimerId HourTimerId = 0;
  TimerId OnlineTimerId = 0;
};

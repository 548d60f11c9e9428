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
// CMD_RELOAD_EXTUSER and CMD_THREAD_QUIT. A reload from the control port
// carries its number (CReloadBarrier) as the argument: the scheduler marks
// it begun as soon as it holds DbLock for it.
//
// Missed due moments. A fixed-time task's due moment that passes without a
// run is not made up (the task is next due one interval later), but it is
// recorded (monitor/MissedRuns.h): at the first load, the moments that
// passed since the previous instance's last check while no instance ran
// ("not-running"); at each check, a moment met while the task's last run
// still goes on ("still-running") and a moment whose 30 seconds no check met
// ("late-check"; with the tasks shared, such a moment within the hour is
// tried again like an undecided one, see undecided_). A moment that the
// cluster claim could not decide is tried again for a while (undecided_).
// With [Task] CatchUp=1 the latest moment missed while the service was not
// running (found at the load or by the first checks) is made up once, when
// it lies within CatchUpHours.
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

#include "monitor/MissedRuns.h"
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
  // `reload`: the number of the control port's reload this is (0: none).
  // The caller holds DbLock.
  int ReloadAllTask(std::uint64_t reload = 0);
  // After a load (the caller holds no list lock): the due bookkeeping of the
  // new fixed-time records, at the first load the moments missed while no
  // instance ran, and the loaded tasks' series in the metrics.
  void AfterLoad(bool firstLoad);
  // Writes the scheduler's view and gives the metrics the schedules.
  void PublishView();
  // Stops and removes the interval tasks and the removable fixed-time tasks,
  // killing their children, and ends the script runs: all of them, or for
  // the control port's reload number `reload`, those asked before it.
  void ClearAllTasks(std::uint64_t reload = 0);
  void CheckFixedTasks();
  // One fixed-time task at a check (`limitMs`: timings.undecidedDueLimit).
  // The caller holds DbLock and FixedTaskLock.
  void CheckFixedTask(tagFixedTask& record, const tagLocalDateTime& now, bool shared, long long limitMs,
                      std::vector<tagMissedRun>& missed);
  // Makes up `record`'s missed moment once, when the claim allows it now.
  // The caller holds DbLock and FixedTaskLock.
  void CatchUp(tagFixedTask& record, const tagLocalDateTime& now);
  // With [Task] CatchUp=1, marks the moment `due`, missed while the service
  // was not running, to be made up, when it lies within CatchUpHours.
  void OfferCatchUp(tagFixedTask& record, const tagLocalDateTime& due, const tagLocalDateTime& now);
  void OnCycleTick(TimerId id);

  // A daily due moment that could not be decided (shared tasks: no lock
  // session, another installation holding the lock, the start not
  // recorded, no check in its 30 seconds). It stays due and is tried at each
  // check until it is decided, at most timings.undecidedDueLimit after the
  // moment; then it is recorded as missed (MissedRuns.h), unless the last
  // try found another installation running the task (that installation
  // accounts for the moment). The row check keeps it from running twice when
  // another installation ran it meanwhile. One per task: the only record of
  // it, kept through reloads that leave the task's schedule as it was.
  struct tagUndecidedDue {
    tagLocalDateTime due;
    std::string ownAttempt;          // a start written here whose answer was lost
    bool runningElsewhere = false;   // the last try found the lock held by another installation
    std::string execTime;            // the schedule it belongs to
    int interval = 1;
  };
  std::map<std::string, tagUndecidedDue> undecided_;  // by task id; scheduler thread only
  // Keeps `record`'s due moment `due` undecided, with the start whose answer
  // was lost, if any; an older moment kept for the task is given up.
  void KeepUndecided(tagFixedTask& record, const tagLocalDateTime& due, const std::string& uncertainStart,
                     bool runningElsewhere, std::vector<tagMissedRun>& missed);
  // The hour of `undecided` is over (or a later moment takes its place).
  void GiveUpUndecided(tagFixedTask& record, const tagUndecidedDue& undecided, std::vector<tagMissedRun>& missed);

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

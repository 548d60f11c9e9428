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

#include <map>
#include <memory>
#include <string>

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
  // Writes when each interval task's timer was set, for the operator's
  // status report.
  void PublishIntervalTimers();
  // Stops and removes the interval tasks and the removable fixed-time tasks,
  // killing their children, and the run-now workers' children.
  void ClearAllTasks();
  void CheckFixedTasks();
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
  TimerId CheckTimerId = 0;
  TimerId HourTimerId = 0;
  TimerId OnlineTimerId = 0;
};

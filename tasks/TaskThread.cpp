#include "tasks/TaskThread.h"

#include <algorithm>
#include <ctime>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "monitor/Metrics.h"
#include "monitor/MissedRuns.h"
#include "platform/ThreadTimers.h"
#include "tasks/ChildProcess.h"
#include "tasks/ClusterClaim.h"
#include "tasks/DbLockSection.h"
#include "tasks/DueRule.h"
#include "tasks/NetstatSnapshot.h"
#include "tasks/OnlineTime.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskWorker.h"
#include "log/ServiceLog.h"

CTaskThread::CTaskThread(std::shared_ptr<CTaskBoard> board) : board_(std::move(board)) {}

bool CTaskThread::InitInstance() {
  SetStopRequest(WM_TASK_COMMAND, CMD_THREAD_QUIT);
  RunUnderDbLock("ReloadAllTask Lock MySQL异常", [&] {
    ReloadAllTask();
    CheckSmsRemindUser(*board_->environment.db);
  });
  // What an earlier instance left running and has ended since.
  RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] { board_->RepairEndedRuns(); });
  // The timers run also after a failed load.
  CheckTimerId = SetTimer(board_->timings.checkPeriod);
  HourTimerId = SetTimer(board_->timings.hourPeriod);
  OnlineTimerId = SetTimer(board_->timings.onlinePeriod);
  CMetrics::Instance().SchedulerBeat(std::chrono::system_clock::now());
  return true;
}

void CTaskThread::OnThreadMessage(const ThreadMessage& message) {
  if (message.message == WM_TIMER) {
    OnTimer(static_cast<TimerId>(message.wParam));
  } else if (message.message == WM_TASK_COMMAND) {
    OnTaskCommand(message.wParam, message.lParam);
  }
}

void CTaskThread::OnTaskCommand(std::uintptr_t code, std::intptr_t /*argument*/) {
  switch (code) {
    case CMD_RELOAD_ALL_TASK:
      RunUnderDbLock("ReloadAllTask Lock MySQL异常2", [&] { ReloadAllTask(); });
      break;
    case CMD_RELOAD_TASK:
      // Accepted; a single task is reloaded with the whole list.
      break;
    case CMD_RELOAD_EXTUSER:
      RunUnderDbLock("ReloadExtUser Lock MySQL异常",
                     [&] { ReloadExtUser(*board_->environment.db, board_->extUser); });
      break;
    case CMD_THREAD_QUIT:
      if (CheckTimerId != 0) KillTimer(CheckTimerId);
      if (HourTimerId != 0) KillTimer(HourTimerId);
      if (OnlineTimerId != 0) KillTimer(OnlineTimerId);
      CheckTimerId = HourTimerId = OnlineTimerId = 0;
      board_->StopRequested = true;
      ClearAllTasks();
      // The runs just ended write their rows before the service goes on to
      // close the database; then whatever they left behind goes too.
      board_->WaitForWorkers(board_->timings.stopWait);
      EndAdoptedProcesses();
      CMetrics::Instance().SchedulerEnded();
      PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
      break;
    default:
      break;
  }
}

void CTaskThread::OnTimer(TimerId id) {
  if (id == CheckTimerId) {
    CMetrics::Instance().SchedulerBeat(std::chrono::system_clock::now());
    RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] { board_->RepairEndedRuns(); });
    CheckFixedTasks();
  } else if (id == HourTimerId) {
    SnapshotTcpConnections(board_->environment.exeDir, board_->clock(), board_->environment.tcpTables);
  } else if (id == OnlineTimerId) {
    RunUnderDbLock("UpdateOnlineTime Lock MySQL异常", [&] { UpdateOnlineTime(*board_->environment.db); });
  } else {
    OnCycleTick(id);
  }
}

namespace {

// The one place that reports a daily due run given up because it could not
// be decided within the limit: recorded as a missed run.
void ReportUndecidedDueMissed(const tagFixedTask& task, const tagLocalDateTime& due) {
  std::tm parts{};
  parts.tm_year = due.year - 1900;
  parts.tm_mon = due.month - 1;
  parts.tm_mday = due.day;
  parts.tm_hour = due.hour;
  parts.tm_min = due.minute;
  parts.tm_sec = due.second;
  parts.tm_isdst = -1;
  tagMissedRun missed;
  missed.TaskId = task.TaskId;
  missed.TaskName = task.TaskName;
  missed.Due = std::chrono::system_clock::from_time_t(std::mktime(&parts));
  missed.Reason = MissedReason::Undecided;
  RecordMissedRun(missed);
}

}  // namespace

void CTaskThread::CheckFixedTasks() {
  tagLocalDateTime now = board_->clock();
  // DbLock before the list lock (see CTaskBoard): a start writes the row.
  std::lock_guard db(DbLock);
  // Status writes that failed are made once the connection is back.
  if (board_->StatusBacklog.Size() != 0) board_->StatusBacklog.Flush(*board_->environment.db);
  board_->ReleaseLocksOfWrittenRows();
  CMetrics::Instance().SetStatusWritesWaiting(board_->StatusBacklog.Size());
  // The health check wants to know that the database answers; when nothing
  // else asked it for half a minute, a ping does.
  if (std::chrono::system_clock::now() - CMetrics::Instance().LastDbAnswer() > std::chrono::seconds(30)) {
    board_->environment.db->Ping();
  }
  std::lock_guard fixed(board_->FixedTaskLock);
  for (tagFixedTask& record : board_->FixedTasks) {
    if (record.Worker != nullptr) continue;  // the last run still goes on
    auto undecided = undecided_.find(record.TaskId);
    std::optional<tagLocalDateTime> due = FixedTaskDueMoment(record.LastDate, record.ExecTime, record.Interval, now);
    const bool retry = !due && undecided != undecided_.end();
    if (retry) {
      due = undecided->second.due;
      if ((SerialSeconds(now) - SerialSeconds(*due)) * 1000 > board_->timings.undecidedDueLimit.count()) {
        ReportUndecidedDueMissed(record, *due);
        undecided_.erase(undecided);
        continue;
      }
    }
    if (!due) continue;
    tagScheduledRun run;
    run.dueMoment = *due;
    if (undecided != undecided_.end() && SerialSeconds(undecided->second.due) == SerialSeconds(*due)) {
      run.ownAttempt = undecided->second.ownAttempt;
      run.quiet = true;
    }
    std::string lockName;
    ClaimVerdict verdict = ClaimScheduledRun(*board_, record.TaskId, record.TaskName, run, now, lockName);
    // Not yet decided: the next check looks again, for a while.
    if (verdict == ClaimVerdict::NotNow) {
      tagUndecidedDue& kept = undecided_[record.TaskId];
      if (SerialSeconds(kept.due) != SerialSeconds(*due)) kept = tagUndecidedDue{*due, {}};
      continue;
    }
    tagFixedTask copy = record;
    // The run belongs to the day of its due moment, also when the check that
    // met the moment came after midnight.
    copy.LastDate = FormatDate(*due);
    if (verdict == ClaimVerdict::Run) {
      tagStartReport report;
      tagRunStart how;
      how.startTime = FormatDateTime(RecordedStartTime(*due, now));
      how.clusterLock = lockName;
      how.ownAttempt = run.ownAttempt;
      how.report = &report;
      copy.Worker = StartTaskWorker(board_, copy, how);
      if (report.startNotRecorded) {
        // Nothing runs: the due run stays due and is tried again.
        tagUndecidedDue& kept = undecided_[record.TaskId];
        if (SerialSeconds(kept.due) != SerialSeconds(*due)) kept = tagUndecidedDue{*due, {}};
        if (!report.uncertainStart.empty()) kept.ownAttempt = report.uncertainStart;
        continue;
      }
      if (retry && copy.Worker != nullptr) {
        const std::string dueText = FormatDateTime(*due);
        WriteLog(static_cast<unsigned>(record.TaskName.size() + dueText.size() + 128),
                 "任务（%s）原定于%s的执行推迟至现在开始", record.TaskName.c_str(), dueText.c_str());
      }
    }
    undecided_.erase(record.TaskId);
    record = copy;
  }
  // Tasks removed by a reload have nothing left to decide.
  std::erase_if(undecided_, [&](const auto& entry) {
    return std::none_of(board_->FixedTasks.begin(), board_->FixedTasks.end(),
                        [&](const tagFixedTask& task) { return task.TaskId == entry.first; });
  });
}

void CTaskThread::OnCycleTick(TimerId id) {
  std::lock_guard db(DbLock);
  std::lock_guard cycle(board_->CycleTaskLock);
  for (tagCycleTask& record : board_->CycleTasks) {
    if (record.TimerId != id || record.Worker != nullptr) continue;
    tagScheduledRun run;
    run.interval = board_->timings.minute * std::max(record.Interval, 1);
    std::string lockName;
    // A tick whose run happens elsewhere (or cannot be decided) is dropped.
    if (ClaimScheduledRun(*board_, record.TaskId, record.TaskName, run, board_->clock(), lockName) !=
        ClaimVerdict::Run) {
      return;
    }
    tagRunStart how;
    how.clusterLock = lockName;
    record.Worker = StartTaskWorker(board_, record, how);
    return;
  }
  // The task still runs, or no task owns the timer: the tick is dropped.
}

void CTaskThread::ClearAllTasks() {
  {
    std::lock_guard fixed(board_->FixedTaskLock);
    auto& tasks = board_->FixedTasks;
    for (size_t i = tasks.size(); i-- > 0;) {
      if (tasks[i].Removable == 0) continue;
      if (tasks[i].Worker != nullptr) {
        tasks[i].Worker->Cancelled = true;
        KillChildProcess(tasks[i].Worker->ChildPid);
        PostThreadMessage(tasks[i].Worker->WorkerThreadId, WM_QUIT, 0, 0);
      }
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  {
    std::lock_guard cycle(board_->CycleTaskLock);
    for (tagCycleTask& task : board_->CycleTasks) {
      if (task.TimerId != 0) KillTimer(task.TimerId);
      if (task.Worker != nullptr) {
        if (task.KillChild != 0) {
          task.Worker->Cancelled = true;
          KillChildProcess(task.Worker->ChildPid);
        }
        PostThreadMessage(task.Worker->WorkerThreadId, WM_QUIT, 0, 0);
      }
    }
    board_->CycleTasks.clear();
  }
  std::lock_guard runNow(board_->RunNowLock);
  for (CTaskWorker* worker : board_->RunNowWorkers) {
    if (worker == nullptr) continue;
    worker->Cancelled = true;
    KillChildProcess(worker->ChildPid);
    PostThreadMessage(worker->WorkerThreadId, WM_QUIT, 0, 0);
  }
  board_->RunNowWorkers.clear();
}

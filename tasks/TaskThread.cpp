#include "tasks/TaskThread.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "log/ServiceLog.h"
#include "monitor/Metrics.h"
#include "monitor/MissedRuns.h"
#include "monitor/RunHistory.h"
#include "monitor/SchedulerView.h"
#include "platform/ThreadTimers.h"
#include "tasks/ChildProcess.h"
#include "tasks/ClusterClaim.h"
#include "tasks/DbLockSection.h"
#include "tasks/DueRule.h"
#include "tasks/NetstatSnapshot.h"
#include "tasks/NextDue.h"
#include "tasks/SchedulerSnapshot.h"
#include "tasks/OnlineTime.h"
#include "tasks/TaskMessages.h"
#include "tasks/SharedRunSeries.h"
#include "tasks/TaskWorker.h"

namespace {

using Clock = std::chrono::system_clock;

// How many missed moments of one task the first load records at most (the
// latest ones): a service stopped for months says so without a flood.
constexpr std::size_t kMaxMissedAtStart = 31;

Clock::time_point MomentOf(const tagLocalDateTime& local) { return Clock::from_time_t(MomentOfLocal(local)); }

bool SameMoment(const tagLocalDateTime& a, const tagLocalDateTime& b) { return SerialSeconds(a) == SerialSeconds(b); }

std::string RunsDirectory(const CTaskBoard& board) { return RunHistoryDirectory(board.environment.exeDir); }

// A missed moment of `record`, the due moments left as they are: marked on
// it, and the caller records it once the locks are released.
void NoteMissed(tagFixedTask& record, const tagLocalDateTime& due, MissedReason reason,
                std::vector<tagMissedRun>& missed) {
  record.LastMissedDue = due;
  record.LastMissedReason = MissedReasonCode(reason);
  missed.push_back({record.TaskId, record.TaskName, MomentOf(due), reason});
}

// A missed moment of `record`: marked on it, the next moment is one interval
// later, and the caller records it once the locks are released. `due` is a
// copy: it is often the record's own NextDue, which this moves.
void MarkMissed(tagFixedTask& record, const tagLocalDateTime due, MissedReason reason,
                std::vector<tagMissedRun>& missed) {
  NoteMissed(record, due, reason, missed);
  record.LastDue = due;
  record.NextDue = AddDays(due, std::max(record.Interval, 1));
}

}  // namespace

CTaskThread::CTaskThread(std::shared_ptr<CTaskBoard> board) : board_(std::move(board)) {}

bool CTaskThread::InitInstance() {
  SetStopRequest(WM_TASK_COMMAND, CMD_THREAD_QUIT);
  startedAt_ = board_->clock();
  // When the previous instance last checked: due moments after it passed
  // while no instance ran.
  if (std::optional<tagSchedulerView> previous = ReadSchedulerView(RunsDirectory(*board_))) {
    tagLocalDateTime check;
    if (ParseDateTimeText(previous->LastCheck, check)) previousCheck_ = check;
  }
  int loaded = 0;
  RunUnderDbLock("ReloadAllTask Lock MySQL异常", [&] {
    loaded = ReloadAllTask();
    CheckSmsRemindUser(*board_->environment.db);
  });
  if (loaded != 0) AfterLoad(true);
  // Every moment whose window closed before the start is accounted for now;
  // a later instance counts its "not running" moments from here on.
  lastCheck_ = FormatDateTime(LocalDateTimeOf(MomentOfLocal(startedAt_) - 30));
  // What an earlier instance left running and has ended since.
  RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] { board_->RepairEndedRuns(); });
  // A missed moment to be made up runs at once, not at the first check.
  RunUnderDbLock("InitTaskStatus Lock MySQL异常", [&] {
    std::lock_guard fixed(board_->FixedTaskLock);
    for (tagFixedTask& record : board_->FixedTasks) {
      if (record.CatchUpDue && record.Worker == nullptr) CatchUp(record, startedAt_);
    }
  });
  // The timers run also after a failed load.
  CheckTimerId = SetTimer(board_->timings.checkPeriod);
  HourTimerId = SetTimer(board_->timings.hourPeriod);
  OnlineTimerId = SetTimer(board_->timings.onlinePeriod);
  CMetrics::Instance().SchedulerBeat(std::chrono::system_clock::now());
  PublishView();
  return true;
}

void CTaskThread::AfterLoad(bool firstLoad) {
  CTaskBoard& board = *board_;
  const tagLocalDateTime now = board.clock();
  std::vector<tagMissedRun> missed;
  {
    std::lock_guard fixed(board.FixedTaskLock);
    for (tagFixedTask& record : board.FixedTasks) {
      if (record.NextDue) continue;  // a kept automatic task keeps its bookkeeping
      record.NextDue = NextFixedDue(record.LastDate, record.ExecTime, record.Interval, now);
      // The latest moment that passed, unless the date was made up at the load.
      bool realDate = !record.LastDateMadeUp && !record.LastDate.empty();
      if (record.NextDue && realDate) {
        tagLocalDateTime previous = AddDays(*record.NextDue, -std::max(record.Interval, 1));
        if (SerialSeconds(previous) <= SerialSeconds(now)) record.LastDue = previous;
      }
      if (!firstLoad || !realDate) continue;
      // Moments that passed while no instance ran: after the previous
      // instance's last check, or without one only the latest.
      std::vector<tagLocalDateTime> passed =
          PassedFixedDues(record.LastDate, record.ExecTime, record.Interval, previousCheck_, now,
                          previousCheck_ ? kMaxMissedAtStart : 1);
      for (const tagLocalDateTime& due : passed) MarkMissed(record, due, MissedReason::NotRunning, missed);
      if (!passed.empty()) OfferCatchUp(record, passed.back(), now);
    }
    // A moment kept undecided through a reload stays so only while the task
    // keeps its schedule: a changed time or interval has other moments.
    std::erase_if(undecided_, [&](const auto& entry) {
      return std::none_of(board.FixedTasks.begin(), board.FixedTasks.end(), [&](const tagFixedTask& task) {
        return task.TaskId == entry.first && task.ExecTime == entry.second.execTime &&
               task.Interval == entry.second.interval;
      });
    });
  }
  // The rows and the history seed the loaded tasks' series.
  std::set<std::string> wanted;
  for (const tagLoadedRow& row : loadedRows_) {
    if (firstLoad || !CMetrics::Instance().TaskFacts(row.TaskId, row.TaskName)) wanted.insert(row.TaskId);
  }
  std::map<std::string, tagTaskHistoryFacts> history = ReadTaskHistoryFacts(RunsDirectory(board), wanted);
  // Without the previous instance's last check, a moment the history
  // already holds as missed is not recorded again.
  if (!previousCheck_) {
    std::erase_if(missed, [&](const tagMissedRun& m) {
      auto found = history.find(m.TaskId);
      return found != history.end() && found->second.LastMissed && found->second.LastMissed->Due &&
             *found->second.LastMissed->Due >= m.Due;
    });
  }
  for (const tagLoadedRow& row : loadedRows_) {
    CMetrics::tagTaskSeed seed;
    seed.TaskId = row.TaskId;
    seed.TaskName = row.TaskName;
    seed.LastStart = MomentOfDbDateTime(row.LastExec);
    if (seed.LastStart) seed.LastResult = row.ExecFlag == "1" ? 1 : row.ExecFlag == "2" ? 2 : 0;
    // A success writes its end time as the row's message.
    if (row.ExecFlag == "1") seed.LastSuccess = MomentOfDbDateTime(row.ExecMsg);
    if (auto found = history.find(row.TaskId); found != history.end()) {
      const tagTaskHistoryFacts& facts = found->second;
      if (facts.LastSuccess && (!seed.LastSuccess || facts.LastSuccess->End > *seed.LastSuccess)) {
        seed.LastSuccess = facts.LastSuccess->End;
      }
      if (facts.LastRun) {
        using std::chrono::floor;
        using std::chrono::milliseconds;
        seed.LastDurationSeconds = std::chrono::duration<double>(floor<milliseconds>(facts.LastRun->End) -
                                                                 floor<milliseconds>(facts.LastRun->Start))
                                       .count();
      }
      if (facts.LastMissed) seed.LastMissed = facts.LastMissed->End;
    }
    CMetrics::Instance().SeedTask(seed);
  }
  loadedRows_.clear();
  for (const tagMissedRun& m : missed) RecordMissedRun(m);
}

void CTaskThread::PublishView() {
  tagSchedulerView view = TakeSchedulerSnapshot(*board_, lastCheck_);
  std::vector<CMetrics::tagTaskSchedule> schedules;
  schedules.reserve(view.Tasks.size());
  for (const tagTaskView& t : view.Tasks) {
    double interval = t.Fixed ? 86400.0 * t.Interval : std::chrono::duration<double>(board_->timings.minute).count() * t.Interval;
    schedules.push_back({t.TaskId, t.TaskName, t.Fixed, interval, t.NextDue, t.LastDue});
  }
  CMetrics::Instance().SetSchedules(std::move(schedules));
  WriteSchedulerView(RunsDirectory(*board_), view);
}

void CTaskThread::OnThreadMessage(const ThreadMessage& message) {
  if (message.message == WM_TIMER) {
    OnTimer(static_cast<TimerId>(message.wParam));
  } else if (message.message == WM_TASK_COMMAND) {
    OnTaskCommand(message.wParam, message.lParam);
  }
}

void CTaskThread::OnTaskCommand(std::uintptr_t code, std::intptr_t argument) {
  // RELOAD_ALL_TASK and RELOAD_EXTUSER: the number the control port gave
  // the reload; 0 for one asked otherwise.
  const std::uint64_t reload = static_cast<std::uint64_t>(std::max<std::intptr_t>(argument, 0));
  switch (code) {
    case CMD_RELOAD_ALL_TASK: {
      int loaded = 0;
      RunUnderDbLock("ReloadAllTask Lock MySQL异常2", [&] {
        // A run asked after this reload's answer waits for DbLock from now.
        board_->Reloads.Begin(reload);
        loaded = ReloadAllTask(reload);
      });
      if (loaded != 0) AfterLoad(false);
      PublishView();
      break;
    }
    case CMD_RELOAD_TASK:
      // Accepted; a single task is reloaded with the whole list.
      break;
    case CMD_RELOAD_EXTUSER:
      RunUnderDbLock("ReloadExtUser Lock MySQL异常", [&] {
        board_->Reloads.Begin(reload);
        ReloadExtUser(*board_->environment.db, board_->extUser);
      });
      break;
    case CMD_THREAD_QUIT:
      if (CheckTimerId != 0) KillTimer(CheckTimerId);
      if (HourTimerId != 0) KillTimer(HourTimerId);
      if (OnlineTimerId != 0) KillTimer(OnlineTimerId);
      CheckTimerId = HourTimerId = OnlineTimerId = 0;
      board_->StopRequested = true;
      // Nothing waits for a reload any more.
      board_->Reloads.Abandon();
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
    PublishView();
  } else if (id == HourTimerId) {
    SnapshotTcpConnections(board_->environment.exeDir, board_->clock(), board_->environment.tcpTables);
  } else if (id == OnlineTimerId) {
    OnlineTimeTick([&] { UpdateOnlineTime(*board_->environment.db); });
  } else {
    OnCycleTick(id);
  }
}


void CTaskThread::CheckFixedTasks() {
  tagLocalDateTime now = board_->clock();
  lastCheck_ = FormatDateTime(now);
  const bool shared = board_->cluster != nullptr;
  const long long limitMs = board_->timings.undecidedDueLimit.count();
  std::vector<tagMissedRun> missed;
  {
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
    {
      std::lock_guard fixed(board_->FixedTaskLock);
      for (tagFixedTask& record : board_->FixedTasks) CheckFixedTask(record, now, shared, limitMs, missed);
      // Tasks removed by a reload have nothing left to decide.
      std::erase_if(undecided_, [&](const auto& entry) {
        return std::none_of(board_->FixedTasks.begin(), board_->FixedTasks.end(),
                            [&](const tagFixedTask& task) { return task.TaskId == entry.first; });
      });
    }
    // Shared tasks: the series follow the rows of runs made elsewhere (not
    // while the database does not answer: no check waits for a reconnect).
    if (shared && std::chrono::system_clock::now() - CMetrics::Instance().LastDbAnswer() <= std::chrono::seconds(30)) {
      FollowRowsOfLaggingTasks(*board_);
    }
  }
  for (const tagMissedRun& m : missed) RecordMissedRun(m);
}

void CTaskThread::CheckFixedTask(tagFixedTask& record, const tagLocalDateTime& now, bool shared, long long limitMs,
                                 std::vector<tagMissedRun>& missed) {
  std::optional<tagLocalDateTime> due = FixedTaskDueMoment(record.LastDate, record.ExecTime, record.Interval, now);
  if (record.Worker != nullptr || board_->EarlierRunGoesOn(record.TaskId)) {
    // The last run still goes on (here, or one that an earlier instance of
    // the service started): a moment that has come is not started.
    if (record.NextDue && SerialSeconds(now) >= SerialSeconds(*record.NextDue)) {
      MarkMissed(record, *record.NextDue, MissedReason::StillRunning, missed);
    }
    return;
  }
  auto undecided = undecided_.find(record.TaskId);
  // Moments before now (or before the one due now) whose 30 seconds passed
  // without a check: the service was not running yet, or the check came late
  // (a pause, a machine asleep, a statement waiting for a database that
  // hung: then several).
  for (std::size_t n = 0; n < kMaxMissedAtStart && record.NextDue && DueWindowPassed(*record.NextDue, now) &&
                          (!due || SerialSeconds(*record.NextDue) < SerialSeconds(*due));
       ++n) {
    const tagLocalDateTime passed = *record.NextDue;
    const bool stillUndecided = undecided != undecided_.end() && SameMoment(undecided->second.due, passed);
    const bool notRunning = SerialSeconds(passed) < SerialSeconds(startedAt_);
    if (!stillUndecided && !notRunning && shared && (SerialSeconds(now) - SerialSeconds(passed)) * 1000 <= limitMs) {
      // With the tasks shared, a moment that no check met in time is one
      // not decided yet: another installation may have run it, which its
      // row tells. It is tried again like one.
      KeepUndecided(record, passed, {}, false, missed);
      undecided = undecided_.find(record.TaskId);
    } else if (!stillUndecided) {
      MarkMissed(record, passed, notRunning ? MissedReason::NotRunning : MissedReason::LateCheck, missed);
      if (notRunning) OfferCatchUp(record, passed, now);
      continue;
    }
    // Whether it ran elsewhere is decided by the retries below.
    record.LastDue = passed;
    record.NextDue = AddDays(passed, std::max(record.Interval, 1));
  }
  bool retry = false;
  if (!due) {
    if (record.CatchUpDue) CatchUp(record, now);
    undecided = undecided_.find(record.TaskId);
    if (undecided == undecided_.end() || record.Worker != nullptr) return;
    // A due moment not decided yet is tried again, for a while.
    if ((SerialSeconds(now) - SerialSeconds(undecided->second.due)) * 1000 > limitMs) {
      GiveUpUndecided(record, undecided->second, missed);
      undecided_.erase(undecided);
      return;
    }
    due = undecided->second.due;
    retry = true;
  } else if (undecided != undecided_.end() && !SameMoment(undecided->second.due, *due)) {
    // An older moment still undecided: the one due now takes its place.
    GiveUpUndecided(record, undecided->second, missed);
    undecided_.erase(undecided);
    undecided = undecided_.end();
  }
  tagScheduledRun run;
  run.dueMoment = *due;
  if (undecided != undecided_.end()) {
    run.ownAttempt = undecided->second.ownAttempt;
    run.quiet = true;
  }
  std::string lockName;
  std::optional<tagTaskRowStatus> row;
  ClaimVerdict verdict = ClaimScheduledRun(*board_, record.TaskId, record.TaskName, run, now, lockName, &row);
  // Not yet decided: the next check looks again, for a while.
  if (verdict == ClaimVerdict::NotNow || verdict == ClaimVerdict::RunningElsewhere) {
    KeepUndecided(record, *due, {}, verdict == ClaimVerdict::RunningElsewhere, missed);
    return;
  }
  if (verdict == ClaimVerdict::DoneElsewhere && row) SeedSeriesFromRow(record.TaskId, record.TaskName, *row);
  tagFixedTask copy = record;
  // The run belongs to the day of its due moment, also when the check that
  // met the moment came after midnight.
  copy.LastDate = FormatDate(*due);
  copy.LastDue = due;
  copy.NextDue = AddDays(*due, std::max(copy.Interval, 1));
  copy.CatchUpDue.reset();
  if (verdict == ClaimVerdict::Run) {
    tagStartReport report;
    tagRunStart how;
    how.startTime = FormatDateTime(RecordedStartTime(*due, now));
    how.clusterLock = lockName;
    how.rowAsRead = row;
    how.report = &report;
    copy.Worker = StartTaskWorker(board_, copy, how);
    if (report.startNotRecorded) {
      // Nothing runs: the due run stays due and is tried again.
      KeepUndecided(record, *due, report.uncertainStart, false, missed);
      return;
    }
    if (copy.Worker != nullptr) {
      copy.Worker->DueMs = MomentOf(*due).time_since_epoch() / std::chrono::milliseconds(1);
      if (retry) {
        const std::string dueText = FormatDateTime(*due);
        WriteLog(static_cast<unsigned>(record.TaskName.size() + dueText.size() + 128),
                 "任务（%s）原定于%s的执行推迟至现在开始", record.TaskName.c_str(), dueText.c_str());
      }
    }
  }
  undecided_.erase(record.TaskId);
  record = copy;
}

void CTaskThread::KeepUndecided(tagFixedTask& record, const tagLocalDateTime& due, const std::string& uncertainStart,
                                bool runningElsewhere, std::vector<tagMissedRun>& missed) {
  auto found = undecided_.find(record.TaskId);
  if (found != undecided_.end() && !SameMoment(found->second.due, due)) {
    GiveUpUndecided(record, found->second, missed);
    undecided_.erase(found);
    found = undecided_.end();
  }
  if (found == undecided_.end()) {
    found = undecided_.emplace(record.TaskId, tagUndecidedDue{due, {}, false, record.ExecTime, record.Interval}).first;
  }
  if (!uncertainStart.empty()) found->second.ownAttempt = uncertainStart;
  found->second.runningElsewhere = runningElsewhere;
}

void CTaskThread::GiveUpUndecided(tagFixedTask& record, const tagUndecidedDue& undecided,
                                  std::vector<tagMissedRun>& missed) {
  if (undecided.runningElsewhere) {
    // The installation that holds the task's lock runs it and accounts for
    // the moment (its run of it, or a run that was still going on then).
    const std::string dueText = FormatDateTime(undecided.due);
    WriteLog(static_cast<unsigned>(record.TaskName.size() + dueText.size() + 128),
             "任务（%s）原定于%s的执行：另一台服务器一直在执行该任务，本服务器不再等待", record.TaskName.c_str(),
             dueText.c_str());
    return;
  }
  NoteMissed(record, undecided.due, MissedReason::Undecided, missed);
}

void CTaskThread::OfferCatchUp(tagFixedTask& record, const tagLocalDateTime& due, const tagLocalDateTime& now) {
  const tagCatchUpSettings& catchUp = board_->environment.catchUp;
  if (!catchUp.enabled || SerialSeconds(now) - SerialSeconds(due) > catchUp.hours * 3600LL) return;
  record.CatchUpDue = due;
  record.CatchUpTried = false;
}

void CTaskThread::CatchUp(tagFixedTask& record, const tagLocalDateTime& now) {
  const tagLocalDateTime due = *record.CatchUpDue;
  if (SerialSeconds(now) - SerialSeconds(due) > board_->environment.catchUp.hours * 3600LL) {
    record.CatchUpDue.reset();  // too late now
    return;
  }
  // An earlier instance's run still goes on: made up once it has ended.
  if (board_->EarlierRunGoesOn(record.TaskId)) return;
  tagScheduledRun run;
  run.dueMoment = due;
  // A lock that cannot be had is logged at the first try only.
  run.quiet = record.CatchUpTried;
  record.CatchUpTried = true;
  std::string lockName;
  std::optional<tagTaskRowStatus> row;
  ClaimVerdict verdict = ClaimScheduledRun(*board_, record.TaskId, record.TaskName, run, now, lockName, &row);
  if (verdict == ClaimVerdict::NotNow || verdict == ClaimVerdict::RunningElsewhere) return;  // tried again at the next check
  if (verdict != ClaimVerdict::Run) {
    if (row) SeedSeriesFromRow(record.TaskId, record.TaskName, *row);
    record.CatchUpDue.reset();
    return;
  }
  tagFixedTask copy = record;
  copy.LastDate = FormatDate(due);
  copy.CatchUpDue.reset();
  tagStartReport report;
  tagRunStart how;
  how.clusterLock = lockName;
  how.rowAsRead = row;
  how.report = &report;
  copy.Worker = StartTaskWorker(board_, copy, how);
  // A start that could not be recorded is tried again at the next check.
  if (report.startNotRecorded) return;
  record.CatchUpDue.reset();
  // Nothing started (the stop came): nothing was made up.
  if (copy.Worker == nullptr) return;
  std::string dueText = FormatDateTime(due);
  WriteLog(static_cast<unsigned>(record.TaskName.size() + 128), "任务（%s）补执行%s错过的执行", record.TaskName.c_str(),
           dueText.c_str());
  copy.Worker->Trigger = RunTrigger::CatchUp;
  copy.Worker->DueMs = MomentOf(due).time_since_epoch() / std::chrono::milliseconds(1);
  record = copy;
}

void CTaskThread::OnCycleTick(TimerId id) {
  std::lock_guard db(DbLock);
  std::lock_guard cycle(board_->CycleTaskLock);
  for (tagCycleTask& record : board_->CycleTasks) {
    if (record.TimerId != id) continue;
    const Clock::time_point tick = Clock::now();
    const std::chrono::milliseconds period = board_->timings.minute * std::max(record.Interval, 1);
    if (record.Worker != nullptr) {
      // The last run still goes on: the tick is dropped.
      record.LastDue = tick;
    } else {
      tagScheduledRun run;
      run.interval = period;
      std::string lockName;
      std::optional<tagTaskRowStatus> row;
      // A tick whose run happens elsewhere (or cannot be decided) is dropped.
      switch (ClaimScheduledRun(*board_, record.TaskId, record.TaskName, run, board_->clock(), lockName, &row)) {
        case ClaimVerdict::DoneElsewhere:
          // This period's run was made on another installation: its start
          // is the period's due moment here too.
          if (row) {
            SeedSeriesFromRow(record.TaskId, record.TaskName, *row);
            std::optional<Clock::time_point> start = MomentOfDbDateTime(row->lastExec);
            if (start && (!record.LastDue || *start > *record.LastDue)) record.LastDue = start;
          }
          break;
        case ClaimVerdict::RunningElsewhere:
          break;  // the run going on elsewhere is this period's
        case ClaimVerdict::NotNow:
          record.LastDue = tick;
          break;
        case ClaimVerdict::Run: {
          record.LastDue = tick;
          tagRunStart how;
          how.clusterLock = lockName;
          how.rowAsRead = row;
          record.Worker = StartTaskWorker(board_, record, how);
          break;
        }
      }
    }
    CMetrics::Instance().SetDueMoments(record.TaskId, record.TaskName, tick + period, record.LastDue);
    return;
  }
  // No task owns the timer: the tick is dropped.
}

void CTaskThread::ClearAllTasks(std::uint64_t reload) {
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
  std::erase_if(board_->RunNowWorkers, [&](CTaskWorker* worker) {
    if (worker == nullptr) return true;
    // A script asked for after this reload's answer is not this reload's.
    if (reload != 0 && worker->ReloadsAskedBefore >= reload) return false;
    worker->Cancelled = true;
    KillChildProcess(worker->ChildPid);
    PostThreadMessage(worker->WorkerThreadId, WM_QUIT, 0, 0);
    return true;
  });
}

/*
 * Starts run-now runs and script runs, manages the shared run locks of ended runs, counts workers
 * so a stop can wait for them, and repairs rows left by runs of an earlier instance. RunTaskNow
 * looks the id up in the fixed-time list and then the interval list, and StartRunNow takes the
 * task's cluster lock through TakeRunNowLock before a worker is started. A run lock is given back
 * through ReleaseRunLock, which parks it in keptLocks_ while StatusBacklog still holds writes of
 * that task. ReleaseLocksOfWrittenRows releases parked locks once those writes are gone.
 * RepairEndedRuns runs on the scheduler thread under DbLock, and pendingRepairs_ carries over to
 * its next call the runs it could not judge.
 */
#include "tasks/TaskBoard.h"

#include <algorithm>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "log/ServiceLog.h"
#include "tasks/ClusterClaim.h"
#include "tasks/TaskStatus.h"
#include "tasks/TaskWorker.h"

CTaskBoard::CTaskBoard(tagTaskEnvironment environmentIn, tagSchedulerTimings timingsIn, LocalClock clockIn)
    : environment(std::move(environmentIn)), timings(timingsIn), clock(std::move(clockIn)) {}

template <class Task>
CTaskBoard::RunNowResult CTaskBoard::StartRunNow(Task& task, CReplyWindow* answer) {
  // These checks come before TakeRunNowLock, so no cluster lock is taken for a task that is
  // already busy here.
  if (task.Worker != nullptr || EarlierRunGoesOn(task.TaskId)) return RunNowResult::Busy;
  std::string lockName;
  tagRunStart how;
  // The row read under the lock travels in `how` to StartTaskWorker, together with the lock name
  // set just below.
  if (RunNowResult taken = TakeRunNowLock(task.TaskId, lockName, how.rowAsRead); taken != RunNowResult::Started) {
    return taken;
  }
  how.clusterLock = lockName;
  how.answer = answer;
  task.Worker = StartTaskWorker(shared_from_this(), task, how);
  if (task.Worker == nullptr) return RunNowResult::NotStarted;
  task.Worker->Trigger = RunTrigger::RunNow;
  return RunNowResult::Started;
}

CTaskBoard::RunNowResult CTaskBoard::RunTaskNow(const std::string& taskId, CReplyWindow* answer) {
  // DbLock before the list lock: the start writes the task's row.
  std::lock_guard db(DbLock);
  {
    std::lock_guard fixed(FixedTaskLock);
    auto task = std::find_if(FixedTasks.begin(), FixedTasks.end(),
                             [&](const tagFixedTask& t) { return t.TaskId == taskId; });
    // The return happens while FixedTaskLock is held. CycleTaskLock is taken only after that scope
    // ends, so the two list locks are never held together here.
    if (task != FixedTasks.end()) return StartRunNow(*task, answer);
  }
  std::lock_guard cycle(CycleTaskLock);
  auto task = std::find_if(CycleTasks.begin(), CycleTasks.end(),
                           [&](const tagCycleTask& t) { return t.TaskId == taskId; });
  // NotFound also covers an enabled task that the load skipped because its file is missing.
  if (task == CycleTasks.end()) return RunNowResult::NotFound;
  return StartRunNow(*task, answer);
}

CTaskBoard::RunNowResult CTaskBoard::TakeRunNowLock(const std::string& taskId, std::string& lockName,
                                                    std::optional<tagTaskRowStatus>& rowRead) {
  lockName.clear();
  // Without a cluster the run starts with an empty lockName, which ReleaseRunLock later treats as
  // nothing to give back.
  if (cluster == nullptr) return RunNowResult::Started;
  std::string name = cluster->TaskLock(taskId);
  switch (TakeRunLock(*cluster, name, taskId, taskId)) {
    case CClusterLocks::Take::HeldElsewhere:
      return RunNowResult::Busy;
    case CClusterLocks::Take::Unavailable:
      return RunNowResult::NotStarted;
    case CClusterLocks::Take::Taken:
      break;
  }
  // The row under the lock: the start is written only over it. Right after
  // a lost session, a run the row shows going on may belong to an
  // installation that has not taken its lock again yet.
  tagTaskRowStatus row;
  if (ReadTaskStatus(*environment.db, taskId, row)) {
    if (cluster->SessionIsNew() && row.execFlag == "0") {
      cluster->Release(name);
      return RunNowResult::Busy;
    }
    // rowRead stays empty when the row cannot be read; the run still starts under the lock.
    rowRead = std::move(row);
  }
  lockName = std::move(name);
  return RunNowResult::Started;
}

CTaskBoard::RunNowResult CTaskBoard::ExecHttpTask(const std::string& scriptPath) {
  // The whole start runs under RunNowLock, so a worker whose resume fails is popped from
  // RunNowWorkers before OnWorkerExit can search that list.
  std::lock_guard runNow(RunNowLock);
  if (StopRequested.load()) return RunNowResult::NotStarted;
  std::string lockName;
  if (cluster != nullptr) {
    std::string name = cluster->ScriptLock(scriptPath);
    switch (TakeRunLock(*cluster, name, scriptPath, scriptPath)) {
      case CClusterLocks::Take::HeldElsewhere:
        return RunNowResult::Busy;
      case CClusterLocks::Take::Unavailable:
        return RunNowResult::NotStarted;
      case CClusterLocks::Take::Taken:
        lockName = std::move(name);
        break;
    }
  }
  // The thread is created suspended so that its fields, including Owner and ClusterLock, are set
  // and it is listed before it runs.
  CPhpThread* worker = CreateSuspendedMessageThread<CPhpThread>();
  if (worker == nullptr) {
    // An empty task id makes ReleaseRunLock give the lock back at once, since a script run has no
    // status write to wait for.
    ReleaseRunLock({}, lockName);
    return RunNowResult::NotStarted;
  }
  worker->ClusterLock = lockName;
  worker->ScriptPath = scriptPath;
  worker->Trigger = RunTrigger::Script;
  worker->ReloadsAskedBefore = Reloads.Asked();
  worker->Owner = shared_from_this();
  worker->WorkerThreadId = worker->GetThreadId();
  RunNowWorkers.push_back(worker);
  if (!worker->ResumeThread()) {
    RunNowWorkers.pop_back();
    delete worker;
    ReleaseRunLock({}, lockName);
    return RunNowResult::NotStarted;
  }
  return RunNowResult::Started;
}

void CTaskBoard::ReleaseRunLock(const std::string& taskId, const std::string& lockName) {
  if (cluster == nullptr || lockName.empty()) return;
  if (!taskId.empty() && StatusBacklog.Holds(taskId)) {
    // The run has ended: a later start in the row is no longer a second
    // run beside it.
    cluster->WatchRun(lockName, {});
    std::lock_guard guard(keptLocksLock_);
    // The pair stays here until ReleaseLocksOfWrittenRows finds that Holds is false for the task.
    keptLocks_.emplace_back(taskId, lockName);
    return;
  }
  cluster->Release(lockName);
}

void CTaskBoard::ReleaseLocksOfWrittenRows() {
  if (cluster == nullptr) return;
  std::vector<std::string> written;
  {
    std::lock_guard guard(keptLocksLock_);
    // Lock names are only collected under keptLocksLock_. The cluster calls happen after that lock
    // is dropped, so the session is never entered while it is held.
    std::erase_if(keptLocks_, [&](const std::pair<std::string, std::string>& kept) {
      if (StatusBacklog.Holds(kept.first)) return false;
      written.push_back(kept.second);
      return true;
    });
  }
  for (const std::string& lockName : written) cluster->Release(lockName);
}

void CTaskBoard::OnWorkerExit(CTaskWorker* worker) {
  {
    std::lock_guard cycle(CycleTaskLock);
    // Lists are searched in a fixed order, one lock at a time, and the method returns at the first
    // match.
    for (tagCycleTask& task : CycleTasks) {
      if (task.Worker == worker) {
        task.Worker = nullptr;
        return;
      }
    }
  }
  {
    std::lock_guard fixed(FixedTaskLock);
    for (tagFixedTask& task : FixedTasks) {
      if (task.Worker == worker) {
        task.Worker = nullptr;
        return;
      }
    }
  }
  std::lock_guard runNow(RunNowLock);
  auto entry = std::find(RunNowWorkers.begin(), RunNowWorkers.end(), worker);
  if (entry != RunNowWorkers.end()) RunNowWorkers.erase(entry);
}

void CTaskBoard::WorkerStarted() {
  std::lock_guard guard(workersLock_);
  ++workers_;
}

void CTaskBoard::WorkerFinished() {
  std::lock_guard guard(workersLock_);
  // Waiters are woken only when the count reaches zero. The predicate in WaitForWorkers also
  // returns true at once when the count is already zero.
  if (--workers_ == 0) workersDone_.notify_all();
}

bool CTaskBoard::WaitForWorkers(std::chrono::milliseconds limit) {
  std::unique_lock guard(workersLock_);
  return workersDone_.wait_for(guard, limit, [&] { return workers_ == 0; });
}

bool CTaskBoard::EarlierRunGoesOn(const std::string& taskId) const {
  return runs != nullptr && runs->EarlierRunGoesOn(taskId);
}

void CTaskBoard::RepairEndedRuns() {
  if (runs == nullptr) return;
  // After the move, clear makes the vector certainly empty, so after this pass it holds only runs
  // pushed back below.
  std::vector<tagEndedRun> ended = std::move(pendingRepairs_);
  pendingRepairs_.clear();
  for (tagEndedRun& run : runs->TakeEnded()) ended.push_back(std::move(run));
  for (tagEndedRun& run : ended) {
    // With installations sharing the tasks, the row is judged only while
    // no other installation runs the task (a run there writes the row
    // itself); only a row that still records this run's start is changed.
    std::string lockName;
    if (cluster != nullptr) {
      std::string name = cluster->TaskLock(run.taskId);
      std::string error;
      // Unavailable falls through with an empty lockName: the row is repaired without the lock.
      CClusterLocks::Take take = cluster->TryTake(name, run.taskId, error);
      if (take == CClusterLocks::Take::HeldElsewhere) {
        pendingRepairs_.push_back(std::move(run));
        continue;
      }
      if (take == CClusterLocks::Take::Taken) lockName = std::move(name);
    }
    // The row is changed only where it still records run.startText. AffectedRows then tells a
    // repair apart from a row that a later run has already moved on.
    if (!RepairTaskStatus(*environment.db, run.taskId, kEndedUnwatchedText, run.startText)) {
      // On a failed statement both lines are written, and the run is not added back to
      // pendingRepairs_.
      WriteLog(static_cast<unsigned>(run.taskId.size() + 128), "任务（%s）上次执行时服务已退出：%s",
               run.taskId.c_str(), kEndedUnwatchedText);
      WriteLog(5012, "UpdateTaskStatus错误(%s)", environment.db->ErrorText().c_str());
    } else if (environment.db->AffectedRows() != 0) {
      WriteLog(static_cast<unsigned>(run.taskId.size() + 128), "任务（%s）上次执行时服务已退出：%s",
               run.taskId.c_str(), kEndedUnwatchedText);
    } else {
      // The row shows a later run (or its end): it stays as that run left it.
      WriteLog(static_cast<unsigned>(run.taskId.size() + 128), "任务（%s）上次执行时服务已退出，该任务其后已再次执行，状态未改",
               run.taskId.c_str());
    }
    // The lock is released after each row, so it is held only while that one row is judged.
    if (!lockName.empty()) cluster->Release(lockName);
  }
}

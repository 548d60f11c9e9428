#include "tasks/TaskBoard.h"

#include <algorithm>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "log/ServiceLog.h"
#include "tasks/TaskStatus.h"
#include "tasks/TaskWorker.h"

CTaskBoard::CTaskBoard(tagTaskEnvironment environmentIn, tagSchedulerTimings timingsIn, LocalClock clockIn)
    : environment(std::move(environmentIn)), timings(timingsIn), clock(std::move(clockIn)) {}

CTaskBoard::RunNowResult CTaskBoard::RunTaskNow(const std::string& taskId) {
  std::shared_ptr<CTaskBoard> self = shared_from_this();
  // DbLock before the list lock: the start writes the task's row.
  std::lock_guard db(DbLock);
  {
    std::lock_guard fixed(FixedTaskLock);
    auto task = std::find_if(FixedTasks.begin(), FixedTasks.end(),
                             [&](const tagFixedTask& t) { return t.TaskId == taskId; });
    if (task != FixedTasks.end()) {
      if (task->Worker != nullptr || EarlierRunGoesOn(taskId)) return RunNowResult::Busy;
      task->Worker = StartTaskWorker(self, *task);
      if (task->Worker == nullptr) return RunNowResult::NotStarted;
      task->Worker->Trigger = RunTrigger::RunNow;
      return RunNowResult::Started;
    }
  }
  std::lock_guard cycle(CycleTaskLock);
  auto task = std::find_if(CycleTasks.begin(), CycleTasks.end(),
                           [&](const tagCycleTask& t) { return t.TaskId == taskId; });
  if (task == CycleTasks.end()) return RunNowResult::NotFound;
  if (task->Worker != nullptr || EarlierRunGoesOn(taskId)) return RunNowResult::Busy;
  task->Worker = StartTaskWorker(self, *task);
  if (task->Worker == nullptr) return RunNowResult::NotStarted;
  task->Worker->Trigger = RunTrigger::RunNow;
  return RunNowResult::Started;
}

bool CTaskBoard::ExecHttpTask(const std::string& scriptPath) {
  std::lock_guard runNow(RunNowLock);
  if (StopRequested.load()) return false;
  CPhpThread* worker = CreateSuspendedMessageThread<CPhpThread>();
  if (worker == nullptr) return false;
  worker->ScriptPath = scriptPath;
  worker->Trigger = RunTrigger::Script;
  worker->Owner = shared_from_this();
  worker->WorkerThreadId = worker->GetThreadId();
  RunNowWorkers.push_back(worker);
  if (!worker->ResumeThread()) {
    RunNowWorkers.pop_back();
    delete worker;
    return false;
  }
  return true;
}

void CTaskBoard::OnWorkerExit(CTaskWorker* worker) {
  {
    std::lock_guard cycle(CycleTaskLock);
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
  for (const std::string& taskId : runs->TakeEnded()) {
    WriteLog(static_cast<unsigned>(taskId.size() + 128), "任务（%s）上次执行时服务已退出：%s", taskId.c_str(),
             kEndedUnwatchedText);
    if (!RepairTaskStatus(*environment.db, taskId, kEndedUnwatchedText)) {
      WriteLog(5012, "UpdateTaskStatus错误(%s)", environment.db->ErrorText().c_str());
    }
  }
}

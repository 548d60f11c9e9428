#include "tasks/StatusBacklog.h"

#include <algorithm>

#include "db/DbConnection.h"
#include "log/ServiceLog.h"

void LogUnwrittenStatus(StatusWrite outcome, const std::string& taskId, const std::string& taskName,
                        const char* what, const std::string& startTime) {
  switch (outcome) {
    case StatusWrite::Superseded:
      WriteLog(1024, "任务%s(%s)的%s状态（开始于%s）已被其后的执行取代，未写入", taskId.c_str(), taskName.c_str(), what,
               startTime.c_str());
      break;
    case StatusWrite::NotRecorded:
      WriteLog(1024, "任务%s(%s)的%s状态未写入：该行未记录这次执行的开始（%s）", taskId.c_str(), taskName.c_str(), what,
               startTime.c_str());
      break;
    case StatusWrite::NotHeld:
      WriteLog(1024, "任务%s(%s)的%s状态未写入：集群锁已不在本服务器", taskId.c_str(), taskName.c_str(), what);
      break;
    case StatusWrite::NoRow:
      WriteLog(1024, "任务%s(%s)的%s状态未写入：表中没有该任务", taskId.c_str(), taskName.c_str(), what);
      break;
    case StatusWrite::Written:
    case StatusWrite::Failed:
      break;
  }
}

namespace {

// A shared run's end found a later start in the row: when that start came
// before this run ended, the task ran on another installation while it ran
// here.
void LogOverlapOfSharedRun(const std::string& taskId, const std::string& taskName, const std::string& startTime,
                           const std::string& runEnd, const std::string& laterStart) {
  if (runEnd.empty() || laterStart.empty() || laterStart > runEnd) return;
  WriteLog(1024, "任务%s(%s)在本服务器执行期间（开始于%s，结束于%s），另一台服务器于%s开始执行了该任务，该任务可能在两台服务器上同时执行",
           taskId.c_str(), taskName.c_str(), startTime.c_str(), runEnd.c_str(), laterStart.c_str());
}

}  // namespace

bool CStatusBacklog::WritePending(CDbConnection& db, tagPending& pending, StatusWrite* written) {
  if (pending.startTime) {
    tagStartGuard guard;
    guard.kept = pending.startKept;
    StatusWrite outcome = InitTaskStatus(db, pending.taskId, *pending.startTime, guard);
    if (outcome == StatusWrite::Failed) return false;
    LogUnwrittenStatus(outcome, pending.taskId, pending.taskName, "开始", *pending.startTime);
    pending.startTime.reset();
    if (written != nullptr) *written = outcome;
  }
  if (pending.end) {
    const tagEnd& end = *pending.end;
    std::string rowStart;
    StatusWrite outcome = end.undo ? UndoTaskStart(db, pending.taskId, end.startTime, *end.undo)
                                   : UpdateTaskStatus(db, pending.taskId, end.startTime, end.flag, end.message, &rowStart);
    if (outcome == StatusWrite::Failed) return false;
    LogUnwrittenStatus(outcome, pending.taskId, pending.taskName, end.undo ? "未启动" : "结束", end.startTime);
    if (outcome == StatusWrite::Superseded) {
      LogOverlapOfSharedRun(pending.taskId, pending.taskName, end.startTime, end.sharedRunEnd, rowStart);
    }
    pending.end.reset();
    if (written != nullptr) *written = outcome;
  }
  return true;
}

bool CStatusBacklog::Flush(CDbConnection& db) {
  std::lock_guard guard(lock_);
  while (!pending_.empty()) {
    tagPending& first = pending_.front();
    if (!WritePending(db, first, nullptr)) {
      // The server refused the statement itself: trying it again cannot
      // help, and it must not hold back the others.
      if (db.ServerRefused()) {
        WriteLog(1024, "任务%s(%s)的状态不能补写，已放弃(%s)", first.taskId.c_str(), first.taskName.c_str(),
                 db.ErrorText().c_str());
        pending_.pop_front();
        continue;
      }
      return false;
    }
    WriteLog(1024, "任务%s(%s)的状态已补写", first.taskId.c_str(), first.taskName.c_str());
    pending_.pop_front();
  }
  return true;
}

void CStatusBacklog::Keep(tagPending write, const std::string& error) {
  WriteLog(1024, "任务%s(%s)的状态未能写入数据库(%s)，连接恢复后补写", write.taskId.c_str(), write.taskName.c_str(),
           error.c_str());
  auto kept = std::find_if(pending_.begin(), pending_.end(),
                           [&](const tagPending& p) { return p.taskId == write.taskId; });
  write.startKept = write.startTime.has_value();
  if (kept == pending_.end()) {
    if (pending_.size() >= kMostTasks) {
      WriteLog(1024, "待补写状态的任务已有%zu个，任务%s(%s)的状态不再保留", pending_.size(), write.taskId.c_str(),
               write.taskName.c_str());
      return;
    }
    pending_.push_back(std::move(write));
    return;
  }
  if (write.startTime) {
    kept->startTime = std::move(write.startTime);
    kept->startKept = true;
    kept->end.reset();
  }
  if (write.end) kept->end = std::move(write.end);
}

StatusWrite CStatusBacklog::Write(CDbConnection& db, tagPending write, std::optional<tagTaskRowStatus>* before) {
  // What is kept goes first: the rows then pass through their states in
  // the order the runs did.
  const bool flushed = Flush(db);
  std::lock_guard guard(lock_);
  if (flushed) {
    if (before != nullptr) {
      tagTaskRowStatus row;
      if (ReadTaskStatus(db, write.taskId, row)) *before = std::move(row);
    }
    StatusWrite written = StatusWrite::Failed;
    if (WritePending(db, write, &written)) return written;
    if (db.ServerRefused()) {
      WriteLog(1024, "任务%s(%s)的状态未能写入数据库(%s)", write.taskId.c_str(), write.taskName.c_str(),
               db.ErrorText().c_str());
      return StatusWrite::Failed;
    }
  }
  Keep(std::move(write), db.ErrorText());
  return StatusWrite::Failed;
}

StatusWrite CStatusBacklog::WriteStart(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                                       const std::string& startTime, std::optional<tagTaskRowStatus>* before) {
  return Write(db, tagPending{taskId, taskName, startTime, std::nullopt}, before);
}

StatusWrite CStatusBacklog::WriteHeldStart(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                                           const tagHeldLock& held, const tagTaskRowStatus& rowAsRead,
                                           std::optional<tagTaskRowStatus>& before) {
  const bool keptForTask = Holds(taskId);
  if (!Flush(db)) return StatusWrite::Failed;
  before = rowAsRead;
  if (keptForTask) {
    // What was kept for the task has just changed its row.
    tagTaskRowStatus row;
    if (!ReadTaskStatus(db, taskId, row)) return StatusWrite::Failed;
    before = std::move(row);
  }
  tagStartGuard guard;
  guard.held = &held;
  guard.rowAsRead = &rowAsRead;
  return InitTaskStatus(db, taskId, startTime, guard);
}

void CStatusBacklog::WriteEnd(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                              const std::string& startTime, short flag, const std::string& message,
                              const std::string& sharedRunEnd) {
  Write(db, tagPending{taskId, taskName, std::nullopt, tagEnd{startTime, flag, message, sharedRunEnd, std::nullopt}});
}

void CStatusBacklog::KeepEnd(const std::string& taskId, const std::string& taskName, const std::string& startTime,
                             short flag, const std::string& message) {
  std::lock_guard guard(lock_);
  Keep(tagPending{taskId, taskName, std::nullopt, tagEnd{startTime, flag, message, {}, std::nullopt}}, "连接未恢复");
}

void CStatusBacklog::WriteUndo(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                               const std::string& startTime, const tagTaskRowStatus& before, bool keepOnly) {
  tagPending undo{taskId, taskName, std::nullopt, tagEnd{startTime, 0, {}, {}, before}};
  if (keepOnly) {
    std::lock_guard guard(lock_);
    Keep(std::move(undo), "连接未恢复");
    return;
  }
  Write(db, std::move(undo));
}

bool CStatusBacklog::Holds(const std::string& taskId) const {
  std::lock_guard guard(lock_);
  for (const tagPending& pending : pending_) {
    if (pending.taskId == taskId) return true;
  }
  return false;
}

size_t CStatusBacklog::Size() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

/*
 * Keeps task status writes that could not reach the database and writes them again later, in
 * order, ahead of any newer write. Write first flushes the backlog, then tries the new write
 * itself. A failure that is not a server refusal sends the write to Keep, which holds at most one
 * entry per task. pending_ is guarded by lock_. The start part of an entry is written before its
 * end part. Outcomes where the row did not take the status are logged through LogUnwrittenStatus.
 */
#include "tasks/StatusBacklog.h"

#include <algorithm>

#include "db/DbConnection.h"
#include "log/ServiceLog.h"

// Written and Failed log nothing here. The callers deal with failure themselves.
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

// Each part is cleared as soon as it is written, so a retry after a failed end does not write the
// start again. written receives the outcome of the last part written.
bool CStatusBacklog::WritePending(CDbConnection& db, tagPending& pending, StatusWrite* written) {
  if (pending.startTime) {
    StatusWrite outcome = InitTaskStatus(db, pending.taskId, *pending.startTime);
    if (outcome == StatusWrite::Failed) return false;
    LogUnwrittenStatus(outcome, pending.taskId, pending.taskName, "开始", *pending.startTime);
    pending.startTime.reset();
    if (written != nullptr) *written = outcome;
  }
  if (pending.end) {
    StatusWrite outcome = UpdateTaskStatus(db, pending.taskId, pending.end->startTime, pending.end->flag,
                                           pending.end->message);
    if (outcome == StatusWrite::Failed) return false;
    LogUnwrittenStatus(outcome, pending.taskId, pending.taskName, "结束", pending.end->startTime);
    pending.end.reset();
    if (written != nullptr) *written = outcome;
  }
  return true;
}

// Works from the front. The first failure that is not a server refusal stops the flush and leaves
// that entry and the ones behind it for the next flush.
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

// The caller must hold lock_. Example: a kept {start S1, end E1} followed by a new start S2
// becomes {S2, no end}, because E1 belonged to the earlier run. A later end E2 then makes it {S2,
// E2}.
void CStatusBacklog::Keep(tagPending write, const std::string& error) {
  WriteLog(1024, "任务%s(%s)的状态未能写入数据库(%s)，连接恢复后补写", write.taskId.c_str(), write.taskName.c_str(),
           error.c_str());
  auto kept = std::find_if(pending_.begin(), pending_.end(),
                           [&](const tagPending& p) { return p.taskId == write.taskId; });
  if (kept == pending_.end()) {
    // When kMostTasks tasks are already waiting, a new task's status is logged and dropped.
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
    kept->end.reset();
  }
  if (write.end) kept->end = std::move(write.end);
}

StatusWrite CStatusBacklog::Write(CDbConnection& db, tagPending write) {
  // What is kept goes first: the rows then pass through their states in
  // the order the runs did.
  const bool flushed = Flush(db);
  std::lock_guard guard(lock_);
  // When the backlog did not drain, the new write is kept without being tried, so it cannot
  // overtake older writes.
  if (flushed) {
    StatusWrite written = StatusWrite::Failed;
    if (WritePending(db, write, &written)) return written;
    // A refused statement is not kept, because trying it again cannot help.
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
                                       const std::string& startTime) {
  return Write(db, tagPending{taskId, taskName, startTime, std::nullopt});
}

StatusWrite CStatusBacklog::WriteHeldStart(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                                           const tagHeldLock& held, const std::string& ownAttempt) {
  // A held start is written only after the backlog has drained, and it is never kept itself. If
  // the flush fails, this returns Failed.
  if (!Flush(db)) return StatusWrite::Failed;
  return InitTaskStatus(db, taskId, startTime, &held, ownAttempt);
}

void CStatusBacklog::WriteEnd(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                              const std::string& startTime, short flag, const std::string& message) {
  // The outcome is dropped: the end is either written, kept, or refused by the server.
  Write(db, tagPending{taskId, taskName, std::nullopt, tagEnd{startTime, flag, message}});
}

// Keeps the end without trying the database.
void CStatusBacklog::KeepEnd(const std::string& taskId, const std::string& taskName, const std::string& startTime,
                             short flag, const std::string& message) {
  std::lock_guard guard(lock_);
  Keep(tagPending{taskId, taskName, std::nullopt, tagEnd{startTime, flag, message}}, "连接未恢复");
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

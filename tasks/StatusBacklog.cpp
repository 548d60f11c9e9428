#include "tasks/StatusBacklog.h"

#include <algorithm>

#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "tasks/TaskStatus.h"

bool CStatusBacklog::WritePending(CDbConnection& db, tagPending& pending) {
  if (pending.startTime) {
    if (!InitTaskStatus(db, pending.taskId, *pending.startTime)) return false;
    pending.startTime.reset();
  }
  if (pending.end) {
    if (!UpdateTaskStatus(db, pending.taskId, pending.end->flag, pending.end->message)) return false;
    pending.end.reset();
  }
  return true;
}

bool CStatusBacklog::Flush(CDbConnection& db) {
  std::lock_guard guard(lock_);
  while (!pending_.empty()) {
    tagPending& first = pending_.front();
    if (!WritePending(db, first)) {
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
    kept->end.reset();
  }
  if (write.end) kept->end = std::move(write.end);
}

bool CStatusBacklog::Write(CDbConnection& db, tagPending write) {
  // What is kept goes first: the rows then pass through their states in
  // the order the runs did.
  const bool flushed = Flush(db);
  std::lock_guard guard(lock_);
  if (flushed) {
    if (WritePending(db, write)) return true;
    if (db.ServerRefused()) {
      WriteLog(1024, "任务%s(%s)的状态未能写入数据库(%s)", write.taskId.c_str(), write.taskName.c_str(),
               db.ErrorText().c_str());
      return false;
    }
  }
  Keep(std::move(write), db.ErrorText());
  return false;
}

bool CStatusBacklog::WriteStart(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                                const std::string& startTime) {
  return Write(db, tagPending{taskId, taskName, startTime, std::nullopt});
}

void CStatusBacklog::WriteEnd(CDbConnection& db, const std::string& taskId, const std::string& taskName, short flag,
                              const std::string& message) {
  Write(db, tagPending{taskId, taskName, std::nullopt, tagEnd{flag, message}});
}

void CStatusBacklog::KeepEnd(const std::string& taskId, const std::string& taskName, short flag,
                             const std::string& message) {
  std::lock_guard guard(lock_);
  Keep(tagPending{taskId, taskName, std::nullopt, tagEnd{flag, message}}, "连接未恢复");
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

#pragma once
// The status writes of task rows, and those that could not be made (the
// database was down or did not answer), kept in memory and made once the
// connection is back, so that a row never keeps a state its task has left.
//
// Per task at most one start (EXEC_FLAG '0' with LAST_EXEC) and one end
// ('1' or '2' with EXEC_MSG) are kept, and made in that order: a newer start
// replaces everything kept for the task (it sets every status column), a
// newer end replaces the kept end. So the backlog holds at most two
// statements per task; at most kMostTasks tasks are kept, a write for
// another task beyond that is dropped with a log line.
//
// Every write is conditional (TaskStatus.h): a start only over an older
// LAST_EXEC, an end only where LAST_EXEC records its run's start. A write,
// kept or not, that finds a later run in the row is dropped, and the log
// says so ("任务<id>(<name>)的结束状态已被其后的执行取代，未写入").
//
// Every call is made with DbLock held (the writes use the shared
// connection); the backlog has its own lock besides, so it may be read
// from any thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tasks/TaskStatus.h"

class CDbConnection;

class CStatusBacklog {
 public:
  // Marks the run of task `taskId` (named `taskName` in log lines) started,
  // after what is kept for other tasks and for it has been written. When
  // the write fails for want of the connection it is kept and logged
  // (Failed); a start the row already shows overtaken is logged and
  // dropped.
  StatusWrite WriteStart(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                  const std::string& startTime);
  // Marks the run started only while `held` is held on the server (see
  // InitTaskStatus), after what is kept has been written; nothing is kept
  // and nothing is logged: a start that is not written now means the run
  // does not start. Failed also when what is kept could not be written
  // first (the connection is away).
  StatusWrite WriteHeldStart(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                             const tagHeldLock& held, const std::string& ownAttempt);
  // Records the end of the run that started at `startTime`: flag 1 or 2
  // with its message.
  void WriteEnd(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                const std::string& startTime, short flag, const std::string& message);
  // Keeps the end of a run without trying the database, which has just
  // failed the run's start.
  void KeepEnd(const std::string& taskId, const std::string& taskName, const std::string& startTime, short flag,
               const std::string& message);
  // Writes what is kept, oldest task first. Stops at the first write that
  // fails for want of a connection; false when something is still kept.
  bool Flush(CDbConnection& db);
  // Number of tasks with writes kept.
  size_t Size() const;
  // True while writes of task `taskId` are kept.
  bool Holds(const std::string& taskId) const;

  static constexpr size_t kMostTasks = 1024;

 private:
  struct tagEnd {
    std::string startTime;  // the start of the run that ended
    short flag = 0;
    std::string message;
  };
  struct tagPending {
    std::string taskId;
    std::string taskName;
    std::optional<std::string> startTime;
    std::optional<tagEnd> end;
  };
  // Writes `pending` (its start, then its end); what was written, or
  // dropped because the row shows a later run, is removed from it. False
  // when a write failed. `written` (may be null) receives the outcome of
  // the last write made.
  bool WritePending(CDbConnection& db, tagPending& pending, StatusWrite* written);
  // Writes `write` after flushing; keeps it when the connection fails
  // (Failed).
  StatusWrite Write(CDbConnection& db, tagPending write);
  // Keeps `write` for its task; the caller holds lock_.
  void Keep(tagPending write, const std::string& error);

  mutable std::mutex lock_;  // guards pending_
  std::deque<tagPending> pending_;
};

// Logs a status write that was not made because the row does not hold its
// run (`outcome` is neither Written nor Failed). `what`: "开始" or "结束".
void LogUnwrittenStatus(StatusWrite outcome, const std::string& taskId, const std::string& taskName,
                        const char* what, const std::string& startTime);

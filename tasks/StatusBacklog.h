#pragma once
// The status writes of task rows that could not be made (the database was
// down or did not answer), kept in memory and made once the connection is
// back, so that a row never keeps a state its task has left.
//
// Per task at most one start (EXEC_FLAG '0' with LAST_EXEC) and one end
// ('1' or '2' with EXEC_MSG) are kept, and made in that order: a newer start
// replaces everything kept for the task (it sets every status column), a
// newer end replaces the kept end. So the backlog holds at most two
// statements per task; at most kMostTasks tasks are kept, a write for
// another task beyond that is dropped with a log line.
//
// Every call is made with DbLock held (the writes use the shared
// connection); the backlog has its own lock besides, so it may be read
// from any thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class CDbConnection;

class CStatusBacklog {
 public:
  // Marks the run of task `taskId` (named `taskName` in log lines) started,
  // after what is kept for other tasks and for it has been written. When
  // the write fails it is kept and logged. True when it was written.
  bool WriteStart(CDbConnection& db, const std::string& taskId, const std::string& taskName,
                  const std::string& startTime);
  // Records the end of the run: flag 1 or 2 with its message.
  void WriteEnd(CDbConnection& db, const std::string& taskId, const std::string& taskName, short flag,
                const std::string& message);
  // Keeps the end of a run without trying the database, which has just
  // failed the run's start.
  void KeepEnd(const std::string& taskId, const std::string& taskName, short flag, const std::string& message);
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
    short flag = 0;
    std::string message;
  };
  struct tagPending {
    std::string taskId;
    std::string taskName;
    std::optional<std::string> startTime;
    std::optional<tagEnd> end;
  };
  // Writes `pending` (its start, then its end); what was written is removed
  // from it. False when a write failed.
  bool WritePending(CDbConnection& db, tagPending& pending);
  // Writes `write` after flushing; keeps it when the connection fails.
  // True when it was written.
  bool Write(CDbConnection& db, tagPending write);
  // Keeps `write` for its task; the caller holds lock_.
  void Keep(tagPending write, const std::string& error);

  mutable std::mutex lock_;  // guards pending_
  std::deque<tagPending> pending_;
};

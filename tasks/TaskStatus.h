#pragma once
// The status columns of a task's row: EXEC_FLAG '0' with LAST_EXEC when a
// run starts, '1' (success, EXEC_MSG the end time) or '2' (failure, EXEC_MSG
// the reason) when it ends. The caller holds DbLock. Texts are UTF-8; they
// are converted to the database's character set and escaped, so a quote in
// a message can neither break nor change the statement.
//
// Every write is conditional, so that a write made late (kept while the
// database was away, or overtaken by another installation's run) never
// rolls a row back:
//  - a start is written only over an older LAST_EXEC (or none);
//  - an end only where LAST_EXEC still records that run's start.
// A write whose condition does not hold changes nothing; the outcome says
// why.

#include <string>

class CDbConnection;

enum class StatusWrite {
  Written,      // the row now holds the write
  Superseded,   // the row records a start at or after this run's start: a later run owns it
  NotRecorded,  // an end: the row does not record this run's start (an older one, or none)
  NotHeld,      // a start under a lock: the lock is not this session's on the server
  NoRow,        // no row has the task id
  Failed,       // the statement failed; the connection's error text says why
};

// A named lock that must be held by the session holding `sessionMark` (a lock
// only that one session of this installation holds) for a start to be
// written: the run starts only if its start is recorded while its lock is
// still this installation's on the server.
struct tagHeldLock {
  std::string lockName;
  std::string sessionMark;
};

// Marks the run started at `startTime` ("%Y-%m-%d %H:%M:%S"). With `held`,
// only while that lock is held. `ownAttempt`: a start this installation
// tried to write for the same run whose answer was lost; the row may hold
// it, and it may be written over.
StatusWrite InitTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                           const tagHeldLock* held = nullptr, const std::string& ownAttempt = {});
// Ends the run that started at `startTime` with `flag` and `message`.
StatusWrite UpdateTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime, short flag,
                             const std::string& message);

// A run that no longer goes on but whose row still says started: '2' with
// `message`, only while the row is still '0' and, when `startText` is given,
// still records that run's start (a later run of the task, started here or
// on another installation, keeps its row).
bool RepairTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& message,
                      const std::string& startText = {});

// The status columns of a task's row as they stand.
struct tagTaskRowStatus {
  bool found = false;
  std::string execFlag;   // EXEC_FLAG; empty for NULL
  std::string lastExec;   // LAST_EXEC as the server prints it; empty for NULL
};
// Reads them; false when the statement failed.
bool ReadTaskStatus(CDbConnection& db, const std::string& taskId, tagTaskRowStatus& status);

// The SQL literal of `text` that means the same characters on a session of
// any character set (a UTF-8 hexadecimal literal).
std::string Utf8Literal(const std::string& text);

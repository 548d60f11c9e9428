#pragma once
// The status columns of a task's row: EXEC_FLAG '0' with LAST_EXEC when a
// run starts, '1' (success, EXEC_MSG the end time) or '2' (failure, EXEC_MSG
// the reason) when it ends. The caller holds DbLock. Texts are UTF-8; they
// are converted to the database's character set and escaped, so a quote in
// a message can neither break nor change the statement.
//
// Every write that could come late is conditional, so that a write made
// late (kept while the database was away, or overtaken by another
// installation's run) never rolls a row back:
//  - a start made at once on its own is written as it is (the clock may
//    have been set back: the row then shows a start later than now);
//  - a start kept while the database was away only over an older LAST_EXEC;
//  - a start under a cluster lock only while LAST_EXEC still is what was
//    read under that lock, and only while the lock is still this
//    installation's on the server;
//  - an end only where LAST_EXEC still records that run's start.
// A write whose condition does not hold changes nothing; the outcome says
// why.

#include <string>

class CDbConnection;

enum class StatusWrite {
  Written,      // the row now holds the write
  Superseded,   // another run owns the row: it records a start at or after this run's start (a start
                // under a lock: a start other than the one read under the lock)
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

// The status columns of a task's row as they stand. Texts as the server
// gives them on this connection (its character set).
struct tagTaskRowStatus {
  bool found = false;
  std::string execFlag;   // EXEC_FLAG; empty for NULL
  std::string lastExec;   // LAST_EXEC as the server prints it; empty for NULL
  std::string execMsg;    // EXEC_MSG; empty for NULL
  bool flagNull = false, lastExecNull = false, msgNull = false;
};

// What a start write must find in the row.
struct tagStartGuard {
  // A start kept while the database was away: written only over an older
  // LAST_EXEC (or none).
  bool kept = false;
  // A start under `held`: written only while that lock is held and LAST_EXEC
  // is still `rowAsRead`'s (the row read under the lock).
  const tagHeldLock* held = nullptr;
  const tagTaskRowStatus* rowAsRead = nullptr;
};

// Marks the run started at `startTime` ("%Y-%m-%d %H:%M:%S"), as `guard` allows.
StatusWrite InitTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                           const tagStartGuard& guard = {});
// Ends the run that started at `startTime` with `flag` and `message`. When
// not written, `rowStart` (may be null) receives the row's LAST_EXEC.
StatusWrite UpdateTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime, short flag,
                             const std::string& message, std::string* rowStart = nullptr);

// A run that was not started after all, although its start `startTime` was
// written: the row gets back what it held before (`before`, read just before
// the start was written), so that it shows no run that did not happen; only
// while it still records that start and says started. Written also when the
// row already is `before` (a first answer was lost).
StatusWrite UndoTaskStart(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                          const tagTaskRowStatus& before);

// A run that no longer goes on but whose row still says started: '2' with
// `message`, only while the row is still '0' and, when `startText` is given,
// still records that run's start (a later run of the task, started here or
// on another installation, keeps its row).
bool RepairTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& message,
                      const std::string& startText = {});

// Reads the status columns of a task's row; false when the statement failed.
bool ReadTaskStatus(CDbConnection& db, const std::string& taskId, tagTaskRowStatus& status);

// The SQL literal of `text` that means the same characters on a session of
// any character set (a UTF-8 hexadecimal literal).
std::string Utf8Literal(const std::string& text);

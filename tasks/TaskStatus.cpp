#include "tasks/TaskStatus.h"

#include <cstring>

#include "db/DbConnection.h"
#include "util/TextConvert.h"

namespace {

std::string Quoted(CDbConnection& db, const std::string& utf8Text) {
  return db.Escape(Utf8ToDbText(utf8Text, db.CodePage()));
}

// A column's value as read on this connection, for a statement: NULL, or the
// text quoted as it came (it is in the connection's character set already).
std::string ValueAsRead(CDbConnection& db, const std::string& text, bool isNull) {
  return isNull ? std::string("NULL") : "'" + db.Escape(text) + "'";
}

// The condition "LAST_EXEC is what was read".
std::string SameLastExec(CDbConnection& db, const tagTaskRowStatus& row) {
  return row.lastExecNull || !row.found ? std::string("LAST_EXEC is null") : "LAST_EXEC='" + db.Escape(row.lastExec) + "'";
}

// Why an update whose condition named the run's start matched no row: the
// row is read again. `start`: the run's start.
StatusWrite WhyNotWritten(CDbConnection& db, const std::string& taskId, const std::string& start, bool isStart,
                          const tagStartGuard& guard, std::string* rowStart) {
  tagTaskRowStatus row;
  if (!ReadTaskStatus(db, taskId, row)) return StatusWrite::Failed;
  if (!row.found) return StatusWrite::NoRow;
  if (rowStart != nullptr) *rowStart = row.lastExec;
  if (isStart && guard.rowAsRead != nullptr) {
    // Another write came between the read under the lock and this one.
    if (row.lastExec != guard.rowAsRead->lastExec || row.lastExecNull != guard.rowAsRead->lastExecNull) {
      return StatusWrite::Superseded;
    }
    return guard.held != nullptr ? StatusWrite::NotHeld : StatusWrite::Superseded;
  }
  // Both texts are "%Y-%m-%d %H:%M:%S": their order is the order of the times.
  if (row.lastExec > start) return StatusWrite::Superseded;
  if (isStart) return guard.held != nullptr && row.lastExec < start ? StatusWrite::NotHeld : StatusWrite::Superseded;
  return StatusWrite::NotRecorded;
}

}  // namespace

std::string Utf8Literal(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  if (text.empty()) return "''";
  std::string literal = "_utf8mb4 X'";
  for (unsigned char c : text) {
    literal.push_back(kDigits[c >> 4]);
    literal.push_back(kDigits[c & 15]);
  }
  literal.push_back('\'');
  return literal;
}

StatusWrite InitTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                           const tagStartGuard& guard) {
  const std::string start = Quoted(db, startTime);
  std::string condition;
  if (guard.rowAsRead != nullptr) condition += " and " + SameLastExec(db, *guard.rowAsRead);
  if (guard.kept) condition += " and (LAST_EXEC is null or LAST_EXEC<'" + start + "')";
  if (guard.held != nullptr) {
    // One statement, so nothing can come between the test of the lock and
    // the write: the lock's holder is the session that holds this
    // installation's own session mark.
    condition += " and IS_USED_LOCK(" + Utf8Literal(guard.held->lockName) + ")=IS_USED_LOCK(" +
                 Utf8Literal(guard.held->sessionMark) + ")";
  }
  if (!db.Execute("update TESSEL_TASK set EXEC_FLAG='0',LAST_EXEC='" + start + "',EXEC_MSG='' where TASK_ID='" +
                  Quoted(db, taskId) + "'" + condition + ";")) {
    return StatusWrite::Failed;
  }
  if (db.MatchedRows() != 0) return StatusWrite::Written;
  return WhyNotWritten(db, taskId, startTime, true, guard, nullptr);
}

StatusWrite UpdateTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime, short flag,
                             const std::string& message, std::string* rowStart) {
  if (!db.Execute("update TESSEL_TASK set EXEC_FLAG='" + std::to_string(flag) + "',EXEC_MSG='" + Quoted(db, message) +
                  "' where TASK_ID='" + Quoted(db, taskId) + "' and LAST_EXEC='" + Quoted(db, startTime) + "';")) {
    return StatusWrite::Failed;
  }
  // Matched, not changed: the same end written twice (its first answer was
  // lost) is written.
  if (db.MatchedRows() != 0) return StatusWrite::Written;
  return WhyNotWritten(db, taskId, startTime, false, {}, rowStart);
}

StatusWrite UndoTaskStart(CDbConnection& db, const std::string& taskId, const std::string& startTime,
                          const tagTaskRowStatus& before) {
  if (!before.found) return StatusWrite::NoRow;
  if (!db.Execute("update TESSEL_TASK set EXEC_FLAG=" + ValueAsRead(db, before.execFlag, before.flagNull) +
                  ",LAST_EXEC=" + ValueAsRead(db, before.lastExec, before.lastExecNull) +
                  ",EXEC_MSG=" + ValueAsRead(db, before.execMsg, before.msgNull) + " where TASK_ID='" +
                  Quoted(db, taskId) + "' and EXEC_FLAG='0' and LAST_EXEC='" + Quoted(db, startTime) + "';")) {
    return StatusWrite::Failed;
  }
  if (db.MatchedRows() != 0) return StatusWrite::Written;
  tagTaskRowStatus row;
  if (!ReadTaskStatus(db, taskId, row)) return StatusWrite::Failed;
  if (!row.found) return StatusWrite::NoRow;
  // Put back already: the first answer was lost.
  if (row.lastExec == before.lastExec && row.lastExecNull == before.lastExecNull && row.execFlag == before.execFlag &&
      row.execMsg == before.execMsg) {
    return StatusWrite::Written;
  }
  return row.lastExec > startTime ? StatusWrite::Superseded : StatusWrite::NotRecorded;
}

bool RepairTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& message,
                      const std::string& startText) {
  std::string sameRun = startText.empty() ? std::string() : " and LAST_EXEC='" + Quoted(db, startText) + "'";
  return db.Execute("update TESSEL_TASK set EXEC_FLAG='2',EXEC_MSG='" + Quoted(db, message) + "' where TASK_ID='" +
                    Quoted(db, taskId) + "' and EXEC_FLAG='0'" + sameRun + ";");
}

bool ReadTaskStatus(CDbConnection& db, const std::string& taskId, tagTaskRowStatus& status) {
  status = {};
  if (!db.Query("select EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID='" + Quoted(db, taskId) + "';")) {
    return false;
  }
  if (MYSQL_ROW row = db.FetchRow(); row != nullptr && db.NumFields() >= 3) {
    status.found = true;
    unsigned long* lengths = db.FetchLengths();
    auto take = [&](int column, std::string& text, bool& isNull) {
      isNull = row[column] == nullptr;
      if (!isNull) text.assign(row[column], lengths != nullptr ? lengths[column] : std::strlen(row[column]));
    };
    take(0, status.execFlag, status.flagNull);
    take(1, status.lastExec, status.lastExecNull);
    take(2, status.execMsg, status.msgNull);
  }
  return true;
}

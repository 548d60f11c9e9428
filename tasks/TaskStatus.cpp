#include "tasks/TaskStatus.h"

#include "db/DbConnection.h"
#include "util/TextConvert.h"

namespace {

std::string Quoted(CDbConnection& db, const std::string& utf8Text) {
  return db.Escape(Utf8ToDbText(utf8Text, db.CodePage()));
}

// Why an update whose condition named the run's start matched no row: the
// row is read again. `start`: the run's start.
StatusWrite WhyNotWritten(CDbConnection& db, const std::string& taskId, const std::string& start, bool isStart,
                          bool underLock) {
  tagTaskRowStatus row;
  if (!ReadTaskStatus(db, taskId, row)) return StatusWrite::Failed;
  if (!row.found) return StatusWrite::NoRow;
  // Both texts are "%Y-%m-%d %H:%M:%S": their order is the order of the times.
  if (row.lastExec > start) return StatusWrite::Superseded;
  if (isStart) return underLock && row.lastExec < start ? StatusWrite::NotHeld : StatusWrite::Superseded;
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
                           const tagHeldLock* held, const std::string& ownAttempt) {
  const std::string start = Quoted(db, startTime);
  std::string condition = " and (LAST_EXEC is null or LAST_EXEC<'" + start + "'";
  if (!ownAttempt.empty()) condition += " or LAST_EXEC='" + Quoted(db, ownAttempt) + "'";
  condition += ")";
  if (held != nullptr) {
    // One statement, so nothing can come between the test of the lock and
    // the write: the lock's holder is the session that holds this
    // installation's own session mark.
    condition += " and IS_USED_LOCK(" + Utf8Literal(held->lockName) + ")=IS_USED_LOCK(" +
                 Utf8Literal(held->sessionMark) + ")";
  }
  if (!db.Execute("update TESSEL_TASK set EXEC_FLAG='0',LAST_EXEC='" + start + "',EXEC_MSG='' where TASK_ID='" +
                  Quoted(db, taskId) + "'" + condition + ";")) {
    return StatusWrite::Failed;
  }
  if (db.MatchedRows() != 0) return StatusWrite::Written;
  return WhyNotWritten(db, taskId, startTime, true, held != nullptr);
}

StatusWrite UpdateTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime, short flag,
                             const std::string& message) {
  if (!db.Execute("update TESSEL_TASK set EXEC_FLAG='" + std::to_string(flag) + "',EXEC_MSG='" + Quoted(db, message) +
                  "' where TASK_ID='" + Quoted(db, taskId) + "' and LAST_EXEC='" + Quoted(db, startTime) + "';")) {
    return StatusWrite::Failed;
  }
  // Matched, not changed: the same end written twice (its first answer was
  // lost) is written.
  if (db.MatchedRows() != 0) return StatusWrite::Written;
  return WhyNotWritten(db, taskId, startTime, false, false);
}

bool RepairTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& message,
                      const std::string& startText) {
  std::string sameRun = startText.empty() ? std::string() : " and LAST_EXEC='" + Quoted(db, startText) + "'";
  return db.Execute("update TESSEL_TASK set EXEC_FLAG='2',EXEC_MSG='" + Quoted(db, message) + "' where TASK_ID='" +
                    Quoted(db, taskId) + "' and EXEC_FLAG='0'" + sameRun + ";");
}

bool ReadTaskStatus(CDbConnection& db, const std::string& taskId, tagTaskRowStatus& status) {
  status = {};
  if (!db.Query("select EXEC_FLAG,LAST_EXEC from TESSEL_TASK where TASK_ID='" + Quoted(db, taskId) + "';")) {
    return false;
  }
  if (MYSQL_ROW row = db.FetchRow(); row != nullptr && db.NumFields() >= 2) {
    status.found = true;
    if (row[0] != nullptr) status.execFlag = row[0];
    if (row[1] != nullptr) status.lastExec = row[1];
  }
  return true;
}

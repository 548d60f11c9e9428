#include "tasks/TaskStatus.h"

#include "db/DbConnection.h"
#include "util/TextConvert.h"

namespace {

std::string Quoted(CDbConnection& db, const std::string& utf8Text) {
  return db.Escape(Utf8ToDbText(utf8Text, db.CodePage()));
}

}  // namespace

bool InitTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime) {
  return db.Execute("update TESSEL_TASK set EXEC_FLAG='0',LAST_EXEC='" + Quoted(db, startTime) +
                    "',EXEC_MSG='' where TASK_ID='" + Quoted(db, taskId) + "';");
}

bool UpdateTaskStatus(CDbConnection& db, const std::string& taskId, short flag, const std::string& message) {
  return db.Execute("update TESSEL_TASK set EXEC_FLAG='" + std::to_string(flag) + "',EXEC_MSG='" +
                    Quoted(db, message) + "' where TASK_ID='" + Quoted(db, taskId) + "';");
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

#pragma once
// The status columns of a task's row: EXEC_FLAG '0' with LAST_EXEC when a
// run starts, '1' (success, EXEC_MSG the end time) or '2' (failure, EXEC_MSG
// the reason) when it ends. The caller holds DbLock. Texts are UTF-8; they
// are converted to the database's character set and escaped, so a quote in
// a message can neither break nor change the statement.

#include <string>

class CDbConnection;

bool InitTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& startTime);
bool UpdateTaskStatus(CDbConnection& db, const std::string& taskId, short flag, const std::string& message);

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

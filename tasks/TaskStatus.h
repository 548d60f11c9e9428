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
// `message`, only while the row is still '0'.
bool RepairTaskStatus(CDbConnection& db, const std::string& taskId, const std::string& message);

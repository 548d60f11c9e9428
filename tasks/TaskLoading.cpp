// Loading of the task lists from the web application's TESSEL_TASK table.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "db/DbConnection.h"
#include "log/FormatString.h"
#include "log/RepeatedLines.h"
#include "log/ServiceLog.h"
#include "monitor/RunHistory.h"
#include "platform/FileSystem.h"
#include "platform/ThreadTimers.h"
#include "tasks/ExceptionLogCall.h"
#include "tasks/InterfaceUser.h"
#include "tasks/TaskThread.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

// Column positions of TESSEL_TASK rows read with "select *".
enum Column : unsigned {
  kTaskId = 0,
  kTaskType = 1,
  kInterval = 2,
  kExecTime = 3,
  kLastExec = 4,
  kExecFlag = 5,
  kExecMsg = 6,
  kScript = 7,
  kTaskName = 8,
  kTaskCode = 10,
  kReportFlag = 14,
};

// One row as UTF-8 texts; NULL reads as the empty text.
class CTaskRow {
 public:
  CTaskRow(MYSQL_ROW row, unsigned long* lengths, unsigned fields, int codePage)
      : row_(row), lengths_(lengths), fields_(fields), codePage_(codePage) {}
  // The whole text, NUL bytes included: a path with a NUL in it is refused
  // as a whole, never cut there.
  std::string Text(unsigned column) const {
    if (column >= fields_ || row_[column] == nullptr) return std::string();
    if (lengths_ == nullptr) return DbTextToUtf8(row_[column], codePage_);
    return DbTextToUtf8(std::string_view(row_[column], lengths_[column]), codePage_);
  }
  int Number(unsigned column) const {
    if (column >= fields_ || row_[column] == nullptr) return 0;
    long long value = LeadingInteger(row_[column]);
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
  }
  short ReportFlag() const { return fields_ >= 15 ? static_cast<short>(Number(kReportFlag)) : 0; }

 private:
  MYSQL_ROW row_;
  unsigned long* lengths_;
  unsigned fields_;
  int codePage_;
};

}  // namespace

int CTaskThread::ReloadAllTask() {
  CTaskBoard& board = *board_;
  CDbConnection& db = *board.environment.db;
  if (ReloadExtUser(db, board.extUser) == 0) return 0;

  tagSqlParts parts;
  parts.columns = "*";
  parts.table = "TESSEL_TASK";
  parts.condition = "USE_FLAG='1'";
  parts.tail1 = "";
  parts.tail2 = "";
  if (!db.Select(parts)) {
    WriteLog(5012, "查询计划任务错误(%s)", db.ErrorText().c_str());
    return 0;
  }
  std::string drawnTime;
  ClearAllTasks();
  loadedRows_.clear();

  // The file of a task must exist for it to be added. Missing files are
  // logged and, when the task asks for it, reported to the web application.
  auto fileExists = [&](const std::string& column, const std::string& fullPath, const std::string& taskName,
                        short reportFlag) {
    // A path holding a NUL names no file (the system would read it only up
    // to the NUL): it is refused whole. The same line on every reload is
    // written once per some minutes.
    if (fullPath.find('\0') == std::string::npos && PathExists(fullPath)) return true;
    WriteLogMessageLimited(1024, "任务(" + column + ")未添加：文件(" + fullPath + ")不存在");
    if (reportFlag != 0) {
      CallExceptionLogScript(FormatString("定时任务（%s）添加失败，原因：文件（%s）不存在。请进行检查确认。",
                                          taskName.c_str(), fullPath.c_str()),
                             board.environment, &board.extUser);
    }
    return false;
  };
  auto fullPathOf = [&](const std::string& type, const std::string& scriptPath) {
    return type == "0" || type == "1" ? board.environment.webRoot + scriptPath
                                      : board.environment.exeDir + "/" + scriptPath;
  };

  {
    std::lock_guard fixedLock(board.FixedTaskLock);
    std::lock_guard cycleLock(board.CycleTaskLock);
    unsigned fields = db.NumFields();
    while (MYSQL_ROW raw = db.FetchRow()) {
      CTaskRow row(raw, db.FetchLengths(), fields, db.CodePage());
      std::string type = row.Text(kTaskType);
      std::string column = row.Text(kScript);
      if (type == "0" || type == "3") {
        tagCycleTask task;
        task.TaskId = row.Text(kTaskId);
        task.TaskType = type;
        task.TaskName = row.Text(kTaskName);
        task.Interval = std::max(1, row.Number(kInterval));
        task.ScriptPath = ReplaceAll(column, '\\', '/');
        task.ReportFlag = row.ReportFlag();
        if (!fileExists(column, fullPathOf(type, task.ScriptPath), task.TaskName, task.ReportFlag)) continue;
        task.TimerId = SetTimer(board.timings.minute * task.Interval);
        task.TimerSetAt = std::chrono::system_clock::now();
        board.CycleTasks.push_back(task);
        loadedRows_.push_back({task.TaskId, task.TaskName, row.Text(kLastExec), row.Text(kExecFlag), row.Text(kExecMsg)});
      } else if (type == "1" || type == "2") {
        std::string taskId = row.Text(kTaskId);
        bool kept = false;
        for (const tagFixedTask& existing : board.FixedTasks) kept = kept || existing.TaskId == taskId;
        if (kept) continue;  // an automatic task survived the clearing with its worker and date
        tagFixedTask task;
        task.TaskId = taskId;
        task.TaskType = type;
        task.TaskName = row.Text(kTaskName);
        task.Interval = std::max(1, row.Number(kInterval));
        task.ExecTime = row.Text(kExecTime);
        task.LastDate = row.Text(kLastExec).substr(0, 10);
        task.ReportFlag = row.ReportFlag();
        std::string code = row.Text(kTaskCode);
        if (EqualsNoCase(code, "tessel_auto") || EqualsNoCase(code, "log_analyse")) task.Removable = 0;
        if (EqualsNoCase(code, "tessel_auto") && task.ExecTime == "00:00:00" && task.LastDate == "0000-00-00") {
          // A start time between 20:00:00 and 03:59:59, drawn once and stored.
          tagLocalDateTime now = board.clock();
          int r = DrawSeededRandom(static_cast<unsigned>(SerialSeconds(now))) % 28800;
          tagLocalDateTime drawn;
          drawn.hour = (20 + r / 3600) % 24;
          drawn.minute = r / 60 % 60;
          drawn.second = r % 60;
          task.ExecTime = FormatTimeOfDay(drawn);
          drawnTime = task.ExecTime;
        }
        if (task.LastDate == "0000-00-00") {
          task.LastDate = FormatDate(AddDays(board.clock(), -task.Interval));
          task.LastDateMadeUp = true;
        }
        task.ScriptPath = ReplaceAll(column, '\\', '/');
        if (!fileExists(column, fullPathOf(type, task.ScriptPath), task.TaskName, task.ReportFlag)) continue;
        board.FixedTasks.push_back(task);
        loadedRows_.push_back({task.TaskId, task.TaskName, row.Text(kLastExec), row.Text(kExecFlag), row.Text(kExecMsg)});
      }
    }
  }

  if (!drawnTime.empty()) {
    if (db.Execute("update TESSEL_TASK set EXEC_TIME='" + db.Escape(drawnTime) + "' where TASK_CODE='tessel_auto'")) {
      WriteLog(5012, "初始化ZideriVodi执行时间成功(%s)", drawnTime.c_str());
    } else {
      WriteLog(5012, "初始化ZideriVodi执行时间失败(%s)", db.ErrorText().c_str());
    }
  }
  return 1;
}

// Loading of the task lists from the web application's TESSEL_TASK table.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    const std::string_view text = lengths_ != nullptr ? std::string_view(row_[column], lengths_[column])
                                                      : std::string_view(row_[column]);
    // ASCII reads the same in either character set, as does valid UTF-8 from
    // a UTF-8 database: no round through the converter.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii || (codePage_ == CP_UTF8 && IsValidUtf8(text))) return std::string(text);
    return DbTextToUtf8(text, codePage_);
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

int CTaskThread::ReloadAllTask(std::uint64_t reload) {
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
  ClearAllTasks(reload);
  loadedRows_.clear();

  // The file of a task must exist for it to be added. Missing files are
  // logged and, when the task asks for it, reported to the web application.
  // Many tasks may name one file: each is looked at once per load.
  std::unordered_map<std::string, bool> existing;
  auto fileExists = [&](const std::string& column, const std::string& fullPath, const std::string& taskName,
                        short reportFlag) {
    // A path holding a NUL names no file (the system would read it only up
    // to the NUL): it is refused whole.
    auto known = existing.find(fullPath);
    if (known == existing.end()) {
      known = existing.emplace(fullPath, fullPath.find('\0') == std::string::npos && PathExists(fullPath)).first;
    }
    if (known->second) return true;
    // The same line on every reload is written once per some minutes.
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

  // The records are made, and their files looked at, before the lists are
  // locked: workers that end meanwhile and readers of the lists do not wait
  // for the rows or the file system. Only this thread adds to or removes
  // from the lists, so what the clearing kept stays as it is until the new
  // records are appended below, in the order of the rows.
  std::unordered_set<std::string> kept;  // ids in FixedTasks: what the clearing kept, then what is added
  {
    std::lock_guard fixedLock(board.FixedTaskLock);
    for (const tagFixedTask& task : board.FixedTasks) kept.insert(task.TaskId);
  }
  std::vector<tagFixedTask> fixedTasks;
  std::vector<tagCycleTask> cycleTasks;
  const unsigned fields = db.NumFields();
  const int codePage = db.CodePage();
  while (MYSQL_ROW raw = db.FetchRow()) {
    CTaskRow row(raw, db.FetchLengths(), fields, codePage);
    std::string type = row.Text(kTaskType);
    if (type == "0" || type == "3") {
      std::string column = row.Text(kScript);
      tagCycleTask task;
      task.TaskId = row.Text(kTaskId);
      task.TaskType = type;
      task.TaskName = row.Text(kTaskName);
      task.Interval = std::max(1, row.Number(kInterval));
      task.ScriptPath = ReplaceAll(column, '\\', '/');
      task.ReportFlag = row.ReportFlag();
      // Every enabled task has its series, also one whose file is missing.
      loadedRows_.push_back({task.TaskId, task.TaskName, row.Text(kLastExec), row.Text(kExecFlag), row.Text(kExecMsg)});
      if (!fileExists(column, fullPathOf(type, task.ScriptPath), task.TaskName, task.ReportFlag)) continue;
      cycleTasks.push_back(std::move(task));
    } else if (type == "1" || type == "2") {
      std::string taskId = row.Text(kTaskId);
      // An automatic task survived the clearing with its worker and date; a
      // later row with the id of a task already added is skipped too.
      if (kept.count(taskId) != 0) continue;
      std::string column = row.Text(kScript);
      tagFixedTask task;
      task.TaskId = std::move(taskId);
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
      // Every enabled task has its series, also one whose file is missing.
      loadedRows_.push_back({task.TaskId, task.TaskName, row.Text(kLastExec), row.Text(kExecFlag), row.Text(kExecMsg)});
      if (!fileExists(column, fullPathOf(type, task.ScriptPath), task.TaskName, task.ReportFlag)) continue;
      kept.insert(task.TaskId);
      fixedTasks.push_back(std::move(task));
    }
  }

  {
    std::lock_guard fixedLock(board.FixedTaskLock);
    std::lock_guard cycleLock(board.CycleTaskLock);
    board.FixedTasks.reserve(board.FixedTasks.size() + fixedTasks.size());
    for (tagFixedTask& task : fixedTasks) board.FixedTasks.push_back(std::move(task));
    board.CycleTasks.reserve(board.CycleTasks.size() + cycleTasks.size());
    const auto setAt = std::chrono::system_clock::now();
    for (tagCycleTask& task : cycleTasks) {
      task.TimerId = SetTimer(board.timings.minute * task.Interval);
      task.TimerSetAt = setAt;
      board.CycleTasks.push_back(std::move(task));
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

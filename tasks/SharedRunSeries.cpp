/*
 * Keeps each shared task's metrics series in line with its database row, so that installations
 * which did not run the task still see its runs. SeedSeriesFromRow turns one row's status into a
 * seed for CMetrics. FollowRowsOfLaggingTasks uses each list lock in turn to collect the tasks
 * that AddIfLagging selects. It then reads their rows in one query and seeds each one that is
 * returned.
 */
#include "tasks/SharedRunSeries.h"

#include <vector>

#include "db/DbConnection.h"
#include "monitor/Metrics.h"
#include "tasks/LocalDateTime.h"
#include "tasks/TaskBoard.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

// Seconds since the epoch as a double, the unit used by the metrics registry's LastSuccessTime.
double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

struct tagLagging {
  std::string taskId;
  std::string taskName;
};

// A task whose series know no success since its last due moment, with no
// run of it going on here.
template <class Task>
void AddIfLagging(const Task& task, const std::optional<Clock::time_point>& lastDue, std::vector<tagLagging>& out) {
  // A task running here, or one with no due moment yet, is never counted as lagging.
  if (task.Worker != nullptr || !lastDue) return;
  std::optional<CMetrics::tagTaskFacts> facts = CMetrics::Instance().TaskFacts(task.TaskId, task.TaskName);
  // A success at or after the last due moment means the task is not lagging. A task the registry
  // does not know counts as lagging.
  if (facts && facts->LastSuccessTime >= Seconds(*lastDue)) return;
  out.push_back({task.TaskId, task.TaskName});
}

}  // namespace

void SeedSeriesFromRow(const std::string& taskId, const std::string& taskName, const tagTaskRowStatus& row) {
  if (!row.found) return;
  CMetrics::tagTaskSeed seed;
  seed.TaskId = taskId;
  seed.TaskName = taskName;
  seed.LastStart = MomentOfDbDateTime(row.lastExec);
  // A LAST_EXEC that is empty or cannot be read as a moment seeds nothing.
  if (!seed.LastStart) return;
  // A flag of "1" gives 1 and "2" gives 2. Any other flag, including an empty one, gives 0.
  seed.LastResult = row.execFlag == "1" ? 1 : row.execFlag == "2" ? 2 : 0;
  // A success writes its end time as the row's message.
  if (row.execFlag == "1") seed.LastSuccess = MomentOfDbDateTime(row.execMsg);
  CMetrics::Instance().SeedTask(seed);
}

void FollowRowsOfLaggingTasks(CTaskBoard& board) {
  if (board.cluster == nullptr) return;
  std::vector<tagLagging> lagging;
  {
    std::lock_guard fixed(board.FixedTaskLock);
    for (const tagFixedTask& task : board.FixedTasks) {
      std::optional<Clock::time_point> lastDue;
      // A fixed task's LastDue is a local date-time and has to be converted. An interval task's
      // LastDue is already a time point.
      if (task.LastDue) lastDue = Clock::from_time_t(MomentOfLocal(*task.LastDue));
      AddIfLagging(task, lastDue, lagging);
    }
  }
  {
    std::lock_guard cycle(board.CycleTaskLock);
    for (const tagCycleTask& task : board.CycleTasks) AddIfLagging(task, task.LastDue, lagging);
  }
  if (lagging.empty()) return;
  CDbConnection& db = *board.environment.db;
  const int codePage = db.CodePage();
  std::string ids;
  for (const tagLagging& task : lagging) {
    // Example: ids a and b give 'a','b'. Each id is converted to the connection's code page and
    // escaped before it goes into the statement.
    ids += (ids.empty() ? "'" : ",'") + db.Escape(Utf8ToDbText(task.taskId, codePage)) + "'";
  }
  if (!db.Query("select TASK_ID,EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID in (" + ids + ");")) {
    return;  // tried again at the next check
  }
  while (MYSQL_ROW row = db.FetchRow()) {
    // Rows with fewer than four columns or a null id are skipped. Null columns leave the matching
    // status field empty.
    if (db.NumFields() < 4 || row[0] == nullptr) continue;
    std::string taskId = DbTextToUtf8(row[0], codePage);
    tagTaskRowStatus status;
    status.found = true;
    if (row[1] != nullptr) status.execFlag = row[1];
    if (row[2] != nullptr) status.lastExec = row[2];
    if (row[3] != nullptr) status.execMsg = row[3];
    // Every lagging entry with this id is seeded from the row.
    for (const tagLagging& task : lagging) {
      if (task.taskId == taskId) SeedSeriesFromRow(task.taskId, task.taskName, status);
    }
  }
}

#include "tasks/ClusterClaim.h"

#include <algorithm>

#include "cluster/ClusterLocks.h"
#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "tasks/TaskBoard.h"

using std::chrono::milliseconds;

milliseconds IntervalTolerance(milliseconds interval) {
  milliseconds tolerance = std::clamp(interval / 10, milliseconds(2000), milliseconds(5000));
  return std::min(tolerance, interval / 2);
}

ClaimVerdict JudgeScheduledRun(const tagTaskRowStatus& row, const tagScheduledRun& run, const tagLocalDateTime& now,
                               bool sessionIsNew) {
  // This installation's own start that landed without its answer: no run
  // happened under it (this installation holds the lock now, so nobody
  // else runs it).
  if (!run.ownAttempt.empty() && row.found && row.execFlag == "0" && row.lastExec == run.ownAttempt) {
    return ClaimVerdict::Run;
  }
  tagLocalDateTime lastStart;
  if (row.found && ParseDateTimeText(row.lastExec, lastStart)) {
    const long long last = SerialSeconds(lastStart);
    if (run.dueMoment) {
      // Every run of the day's due moment records a start at or after it.
      if (last >= SerialSeconds(*run.dueMoment)) return ClaimVerdict::DoneElsewhere;
    } else {
      const long long elapsedMs = (SerialSeconds(now) - last) * 1000;
      const long long period = run.interval.count();
      // A start a little in the future is another machine's clock running
      // ahead; one a whole period ahead is a clock gone wrong and does not
      // hold the task back.
      if (elapsedMs > -period && elapsedMs < period - IntervalTolerance(run.interval).count()) {
        return ClaimVerdict::DoneElsewhere;
      }
    }
  }
  if (row.execFlag == "0" && sessionIsNew) return ClaimVerdict::NotNow;
  return ClaimVerdict::Run;
}

CClusterLocks::Take TakeRunLock(CClusterLocks& cluster, const std::string& name, const std::string& label,
                                const std::string& logName, bool quiet) {
  std::string error;
  CClusterLocks::Take take = cluster.TryTake(name, label, error);
  if (take == CClusterLocks::Take::Unavailable && !quiet) {
    WriteLog(static_cast<unsigned>(error.size() + logName.size() + 128), "集群锁不可用(%s)，任务（%s）暂不启动",
             error.c_str(), logName.c_str());
  }
  return take;
}

ClaimVerdict ClaimScheduledRun(CTaskBoard& board, const std::string& taskId, const std::string& taskName,
                               const tagScheduledRun& run, const tagLocalDateTime& now, std::string& lockName) {
  lockName.clear();
  const std::shared_ptr<CClusterLocks>& cluster = board.cluster;
  if (cluster == nullptr) return ClaimVerdict::Run;
  std::string name = cluster->TaskLock(taskId);
  // Running on another installation (a daily task looks again at the next
  // check: that run may be an earlier one, not the one due now), or no
  // session to tell.
  if (TakeRunLock(*cluster, name, taskId, taskName, run.quiet) != CClusterLocks::Take::Taken) {
    return ClaimVerdict::NotNow;
  }
  tagTaskRowStatus row;
  if (!ReadTaskStatus(*board.environment.db, taskId, row)) {
    std::string failure = board.environment.db->ErrorText();
    if (!run.quiet) {
      WriteLog(static_cast<unsigned>(failure.size() + taskName.size() + 128), "读取任务（%s）的状态失败(%s)，暂不启动",
               taskName.c_str(), failure.c_str());
    }
    cluster->Release(name);
    return ClaimVerdict::NotNow;
  }
  ClaimVerdict verdict = JudgeScheduledRun(row, run, now, cluster->SessionIsNew());
  if (verdict != ClaimVerdict::Run) {
    cluster->Release(name);
    return verdict;
  }
  lockName = std::move(name);
  return ClaimVerdict::Run;
}

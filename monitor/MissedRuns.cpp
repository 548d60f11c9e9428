/*
 * Turns one missed due moment into a service-log line, a metrics count and a run-history record.
 * Each MissedReason maps to the code stored in the history and to the words written in the log.
 */
#include "monitor/MissedRuns.h"

#include <ctime>

#include "log/ServiceLog.h"
#include "monitor/Metrics.h"
#include "monitor/RunRecorder.h"

const char* MissedReasonCode(MissedReason reason) {
  switch (reason) {
    case MissedReason::NotRunning: return "not-running";
    case MissedReason::StillRunning: return "still-running";
    case MissedReason::LateCheck: return "late-check";
    case MissedReason::Undecided: return "undecided";
  }
  // This is reached only for a value outside the enum: the code falls back to late-check, and the
  // words to an empty text.
  return "late-check";
}

const char* MissedReasonText(MissedReason reason) {
  switch (reason) {
    case MissedReason::NotRunning: return "服务未运行";
    case MissedReason::StillRunning: return "上次的执行仍在进行";
    case MissedReason::LateCheck: return "定时检查未能按时进行";
    case MissedReason::Undecided: return "未能判定该任务是否已在其他服务器执行";
  }
  return "";
}

void RecordMissedRun(const tagMissedRun& missed, std::chrono::system_clock::time_point foundAt) {
  std::time_t due = std::chrono::system_clock::to_time_t(missed.Due);
  std::tm parts{};
  // localtime_r puts the logged moment in local time, the same form the history table shows.
  localtime_r(&due, &parts);
  char dueText[32];
  std::strftime(dueText, sizeof dueText, "%Y-%m-%d %H:%M:%S", &parts);
  const char* reasonText = MissedReasonText(missed.Reason);
  WriteLog(static_cast<unsigned>(missed.TaskId.size() + missed.TaskName.size() + 192), "任务%s(%s)错过了%s的执行：%s",
           missed.TaskId.c_str(), missed.TaskName.c_str(), dueText, reasonText);
  CMetrics::Instance().RunMissed(missed.TaskId, missed.TaskName, foundAt);
  tagRunRecord record;
  record.TaskId = missed.TaskId;
  record.TaskName = missed.TaskName;
  record.Trigger = RunTrigger::Schedule;
  record.Due = missed.Due;
  // Only Due and End are set as times, with End as the moment the miss was found; Start is left as
  // constructed because no run took place.
  record.End = foundAt;
  record.Result = kRunMissed;
  record.Reason = MissedReasonCode(missed.Reason);
  AppendToRunHistory(std::move(record));
}

#include "monitor/RunRecorder.h"

#include <memory>
#include <mutex>

#include "monitor/Metrics.h"

namespace {

struct tagRecorderSettings {
  std::mutex lock;
  std::string directory;
  std::unique_ptr<CRunHistoryFile> file;  // of `directory`, kept open between records
  int keepDays = 30;
  std::string installation;
  std::string lastPrunedDay;  // the local date of the last removal of old files
};

tagRecorderSettings& Settings() {
  static tagRecorderSettings settings;
  return settings;
}

}  // namespace

void ConfigureRunHistory(std::string directory, int keepDays, std::string installation) {
  tagRecorderSettings& s = Settings();
  std::lock_guard guard(s.lock);
  s.directory = std::move(directory);
  s.file = s.directory.empty() ? nullptr : std::make_unique<CRunHistoryFile>(s.directory);
  s.keepDays = keepDays < 1 ? 1 : keepDays;
  s.installation = std::move(installation);
  s.lastPrunedDay.clear();
}

void RecordRunStart(const std::string& taskId, const std::string& taskName,
                    std::chrono::system_clock::time_point start) {
  CMetrics::Instance().RunStarted(taskId, taskName, start);
}

void RecordRunEnd(tagRunRecord record) {
  try {
    // In whole milliseconds, as the history keeps them: the figures a
    // restart seeds from the history are the same.
    using std::chrono::floor;
    using std::chrono::milliseconds;
    CMetrics::Instance().RunEnded(record.TaskId, record.TaskName, record.Result == kRunSucceeded,
                                  floor<milliseconds>(record.End) - floor<milliseconds>(record.Start),
                                  floor<milliseconds>(record.End));
  } catch (...) {
  }
  AppendToRunHistory(std::move(record));
}

std::string RunHistoryDirectoryInUse() {
  tagRecorderSettings& s = Settings();
  std::lock_guard guard(s.lock);
  return s.directory;
}

void AppendToRunHistory(tagRunRecord record) {
  try {
    tagRecorderSettings& s = Settings();
    std::lock_guard guard(s.lock);
    if (s.directory.empty()) return;
    if (record.Installation.empty()) record.Installation = s.installation;
    s.file->Append(record);
    if (s.file->LastDay() != s.lastPrunedDay) {
      s.lastPrunedDay = s.file->LastDay();
      RemoveOldRunFiles(s.directory, s.keepDays, record.End);
    }
  } catch (...) {
    // Out of memory while formatting: the run's line is lost, the run is not.
  }
}

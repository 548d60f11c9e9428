#include "monitor/RunHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <json/json.h>

#include "monitor/TextTable.h"
#include "platform/FileSystem.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

long long ToMilliseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromMilliseconds(long long ms) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

std::tm LocalParts(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

std::string DateTimeText(Clock::time_point t) {
  std::tm parts = LocalParts(t);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts));
}

std::string DateText(Clock::time_point t) {
  std::tm parts = LocalParts(t);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &parts));
}

// Keeps valid UTF-8 as it is; anything else gets U+FFFD for its bad bytes,
// so that every line stays valid JSON text. Valid text is taken as it is,
// without a round through the converter.
std::string ValidUtf8(std::string_view text) {
  return IsValidUtf8(text) ? std::string(text) : ConvertCodePage(text, CP_UTF8, CP_UTF8);
}

bool IsDayFileName(const std::string& name) {
  // YYYY-mm-dd.jsonl
  if (name.size() != 16 || name.compare(10, 6, ".jsonl") != 0) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

std::vector<std::string> DayFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (IsDayFileName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line of JSON for `value`, without indentation, UTF-8 kept as it is.
// The writer is made once: making one costs more than writing a record.
std::string CompactJson(const Json::Value& value) {
  static std::mutex lock;
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream text;
  std::lock_guard guard(lock);
  writer->write(value, &text);
  return text.str();
}

}  // namespace

const char* RunTriggerName(RunTrigger trigger) {
  switch (trigger) {
    case RunTrigger::Schedule: return "schedule";
    case RunTrigger::RunNow: return "run-now";
    case RunTrigger::Script: return "script";
  }
  return "schedule";
}

std::string RunRecordToJson(const tagRunRecord& record) {
  Json::Value v(Json::objectValue);
  v["task_id"] = ValidUtf8(record.TaskId);
  v["task_name"] = ValidUtf8(record.TaskName);
  v["trigger"] = RunTriggerName(record.Trigger);
  if (!record.Installation.empty()) v["installation"] = ValidUtf8(record.Installation);
  v["start"] = DateTimeText(record.Start);
  v["end"] = DateTimeText(record.End);
  v["start_ms"] = Json::Int64(ToMilliseconds(record.Start));
  v["end_ms"] = Json::Int64(ToMilliseconds(record.End));
  v["duration_ms"] = Json::Int64(ToMilliseconds(record.End) - ToMilliseconds(record.Start));
  if (record.ExitCode) v["exit_code"] = *record.ExitCode;
  if (record.Signal) v["signal"] = *record.Signal;
  v["result"] = record.Result;
  v["reason"] = ValidUtf8(record.Reason);
  v["output_bytes"] = Json::UInt64(record.OutputBytes);
  v["output_head"] = ValidUtf8(CutUtf8(record.OutputHead, kRunOutputHeadBytes));
  return CompactJson(v);
}

std::optional<tagRunRecord> RunRecordFromJson(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject()) return std::nullopt;
  if (!v["start_ms"].isIntegral() || !v["end_ms"].isIntegral()) return std::nullopt;
  tagRunRecord r;
  r.TaskId = v["task_id"].asString();
  r.TaskName = v["task_name"].asString();
  std::string trigger = v["trigger"].asString();
  r.Trigger = trigger == "run-now" ? RunTrigger::RunNow : trigger == "script" ? RunTrigger::Script : RunTrigger::Schedule;
  r.Installation = v["installation"].asString();
  r.Start = FromMilliseconds(v["start_ms"].asInt64());
  r.End = FromMilliseconds(v["end_ms"].asInt64());
  if (v["exit_code"].isIntegral()) r.ExitCode = v["exit_code"].asInt();
  if (v["signal"].isIntegral()) r.Signal = v["signal"].asInt();
  r.Result = static_cast<short>(v["result"].isIntegral() ? v["result"].asInt() : 0);
  r.Reason = v["reason"].asString();
  r.OutputBytes = v["output_bytes"].isIntegral() ? v["output_bytes"].asUInt64() : 0;
  r.OutputHead = v["output_head"].asString();
  return r;
}

std::string RunHistoryDirectory(const std::string& exeDir) { return ParentPath(exeDir) + "/logs/runs"; }

bool AppendRunRecord(const std::string& directory, const tagRunRecord& record) {
  std::string path = directory + "/" + DateText(record.End) + ".jsonl";
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), kFlags, 0640);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made when the first line finds it missing.
    CreateDirectoryTree(directory);
    fd = ::open(path.c_str(), kFlags, 0640);
  }
  if (fd < 0) return false;
  std::string line = RunRecordToJson(record) + "\n";
  bool ok = ::flock(fd, LOCK_EX) == 0 && WriteAll(fd, line);
  ::close(fd);  // also releases the lock
  return ok;
}

int RemoveOldRunFiles(const std::string& directory, int keepDays, Clock::time_point today) {
  if (keepDays < 1) keepDays = 1;
  // Names sort like dates, so every name before the first kept day goes.
  std::string oldestKept = DateText(today - std::chrono::hours(24) * keepDays) + ".jsonl";
  int removed = 0;
  for (const std::string& name : DayFiles(directory)) {
    if (name < oldestKept && ::unlink((directory + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

std::vector<tagRunRecord> ReadLastRuns(const std::string& directory, const std::string& taskId, std::size_t count) {
  std::vector<tagRunRecord> newestFirst;
  std::vector<std::string> files = DayFiles(directory);
  for (auto file = files.rbegin(); file != files.rend() && newestFirst.size() < count; ++file) {
    std::ifstream in(directory + "/" + *file, std::ios::binary);
    std::vector<tagRunRecord> day;
    std::string line;
    while (std::getline(in, line)) {
      std::optional<tagRunRecord> record = RunRecordFromJson(line);
      if (record && (taskId.empty() || record->TaskId == taskId)) day.push_back(std::move(*record));
    }
    // A day's lines are in the order the runs ended.
    std::stable_sort(day.begin(), day.end(),
                     [](const tagRunRecord& a, const tagRunRecord& b) { return a.End > b.End; });
    for (auto& record : day) {
      if (newestFirst.size() == count) break;
      newestFirst.push_back(std::move(record));
    }
  }
  return newestFirst;
}

std::string FormatRunTable(const std::vector<tagRunRecord>& records) {
  std::vector<std::vector<std::string>> rows = {
      {"START", "TASK", "NAME", "TRIGGER", "SECONDS", "EXIT", "RESULT", "OUTPUT", "REASON"}};
  for (const tagRunRecord& r : records) {
    long long ms = ToMilliseconds(r.End) - ToMilliseconds(r.Start);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string exit = r.Signal ? "sig" + std::to_string(*r.Signal) : r.ExitCode ? std::to_string(*r.ExitCode) : "-";
    std::string result = r.Result == 1 ? "ok" : r.Result == 2 ? "failed" : "-";
    rows.push_back({DateTimeText(r.Start), r.TaskId.empty() ? "-" : TableCell(r.TaskId), TableCell(r.TaskName, 40),
                    RunTriggerName(r.Trigger), seconds, exit, result, std::to_string(r.OutputBytes),
                    TableCell(r.Reason, 60)});
  }
  return FormatTextTable(rows);
}

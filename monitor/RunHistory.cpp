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

#include "log/ServiceLog.h"
#include "log/WholeWrite.h"
#include "monitor/IsoTime.h"
#include "monitor/TextTable.h"
#include "platform/FileSystem.h"
#include "platform/SystemErrors.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

long long ToMilliseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::tm LocalParts(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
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

// The records that could not be written since the last one that could.
CLostWrites& LostRecords() {
  static CLostWrites lost;
  return lost;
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
    case RunTrigger::CatchUp: return "catch-up";
  }
  return "schedule";
}

namespace {

const char* ResultName(short result) {
  switch (result) {
    case kRunSucceeded: return "ok";
    case kRunFailed: return "failed";
    case kRunMissed: return "missed";
  }
  return "unknown";
}

Json::Value TextOrNull(const std::string& text) { return text.empty() ? Json::Value() : Json::Value(ValidUtf8(text)); }

// A time of the record: ISO 8601 when the line has one, else the moment of
// its milliseconds field (lines written before the schema).
std::optional<Clock::time_point> TimeField(const Json::Value& v, const char* iso, const char* ms) {
  if (ms != nullptr && v[ms].isInt64()) return MomentOfMilliseconds(v[ms].asInt64());
  if (iso != nullptr && v[iso].isString()) return ParseIsoTime(v[iso].asString());
  return std::nullopt;
}

}  // namespace

std::string RunRecordToJson(const tagRunRecord& record) {
  const bool missed = record.Result == kRunMissed;
  Json::Value v(Json::objectValue);
  v["schema"] = 1;
  v["task_id"] = TextOrNull(record.TaskId);
  v["task_name"] = ValidUtf8(record.TaskName);
  v["trigger"] = RunTriggerName(record.Trigger);
  v["installation"] = TextOrNull(record.Installation);
  v["due"] = record.Due ? Json::Value(IsoLocalTime(*record.Due)) : Json::Value();
  v["start"] = missed ? Json::Value() : Json::Value(IsoLocalTime(record.Start));
  v["end"] = IsoLocalTime(record.End);
  v["start_ms"] = missed ? Json::Value() : Json::Value(Json::Int64(ToMilliseconds(record.Start)));
  v["end_ms"] = Json::Int64(ToMilliseconds(record.End));
  v["duration_ms"] =
      missed ? Json::Value() : Json::Value(Json::Int64(ToMilliseconds(record.End) - ToMilliseconds(record.Start)));
  v["exit_code"] = record.ExitCode && !missed ? Json::Value(*record.ExitCode) : Json::Value();
  v["signal"] = record.Signal && !missed ? Json::Value(*record.Signal) : Json::Value();
  v["result"] = ResultName(record.Result);
  v["reason"] = record.Result == kRunSucceeded ? Json::Value() : TextOrNull(record.Reason);
  v["output_bytes"] = missed ? Json::Value() : Json::Value(Json::UInt64(record.OutputBytes));
  v["output_head"] = missed ? Json::Value() : Json::Value(ValidUtf8(CutUtf8(record.OutputHead, kRunOutputHeadBytes)));
  return CompactJson(v);
}

std::optional<tagRunRecord> RunRecordFromJson(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject()) return std::nullopt;
  tagRunRecord r;
  // "result": a name since the schema, the row's flag before it.
  const Json::Value& result = v["result"];
  if (result.isString()) {
    std::string name = result.asString();
    r.Result = name == "ok" ? kRunSucceeded : name == "failed" ? kRunFailed : name == "missed" ? kRunMissed : 0;
  } else {
    r.Result = static_cast<short>(result.isInt() ? result.asInt() : 0);
  }
  std::optional<Clock::time_point> end = TimeField(v, "end", "end_ms");
  std::optional<Clock::time_point> start = TimeField(v, "start", "start_ms");
  if (!end || (!start && r.Result != kRunMissed)) return std::nullopt;
  if (v["schema"].isNull() && (!v["start_ms"].isInt64() || !v["end_ms"].isInt64())) return std::nullopt;
  r.End = *end;
  if (start) r.Start = *start;
  r.Due = TimeField(v, "due", nullptr);
  r.TaskId = v["task_id"].isString() ? v["task_id"].asString() : std::string();
  r.TaskName = v["task_name"].isString() ? v["task_name"].asString() : std::string();
  std::string trigger = v["trigger"].isString() ? v["trigger"].asString() : std::string();
  r.Trigger = trigger == "run-now"    ? RunTrigger::RunNow
              : trigger == "script"   ? RunTrigger::Script
              : trigger == "catch-up" ? RunTrigger::CatchUp
                                      : RunTrigger::Schedule;
  r.Installation = v["installation"].isString() ? v["installation"].asString() : std::string();
  if (v["exit_code"].isInt()) r.ExitCode = v["exit_code"].asInt();
  if (v["signal"].isInt()) r.Signal = v["signal"].asInt();
  r.Reason = v["reason"].isString() ? v["reason"].asString() : std::string();
  r.OutputBytes = v["output_bytes"].isUInt64() ? v["output_bytes"].asUInt64() : 0;
  r.OutputHead = v["output_head"].isString() ? v["output_head"].asString() : std::string();
  return r;
}

std::string RunRecordsToJsonArray(const std::vector<tagRunRecord>& records) {
  if (records.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += RunRecordToJson(records[i]);
    out += i + 1 < records.size() ? ",\n" : "\n";
  }
  return out + "]\n";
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
  // One write or none: a full disk never leaves half a record, nor glues
  // the next one to it.
  int err = ::flock(fd, LOCK_EX) == 0 ? AppendWhole(fd, line) : errno;
  ::close(fd);  // also releases the lock
  if (err != 0) {
    LostRecords().Lost(err);
    return false;
  }
  int lostError = 0;
  if (std::uint64_t lost = LostRecords().Take(lostError)) {
    WriteLog(1024, "运行历史中有%llu条记录因写入失败(%s)未能写入", static_cast<unsigned long long>(lost),
             SystemErrorText(lostError).c_str());
  }
  return true;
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
    // A day's lines are in the order the runs ended; of two that ended in
    // the same moment, the later line is the newer.
    std::reverse(day.begin(), day.end());
    std::stable_sort(day.begin(), day.end(),
                     [](const tagRunRecord& a, const tagRunRecord& b) { return a.End > b.End; });
    for (auto& record : day) {
      if (newestFirst.size() == count) break;
      newestFirst.push_back(std::move(record));
    }
  }
  return newestFirst;
}

std::map<std::string, tagTaskHistoryFacts> ReadTaskHistoryFacts(const std::string& directory,
                                                                const std::set<std::string>& taskIds,
                                                                std::uint64_t maxBytes) {
  std::map<std::string, tagTaskHistoryFacts> facts;
  if (taskIds.empty()) return facts;
  std::size_t complete = 0;
  std::uint64_t read = 0;
  std::vector<std::string> files = DayFiles(directory);
  for (auto file = files.rbegin(); file != files.rend() && complete < taskIds.size() && read < maxBytes; ++file) {
    std::ifstream in(directory + "/" + *file, std::ios::binary);
    std::vector<tagRunRecord> day;
    std::string line;
    while (std::getline(in, line)) {
      read += line.size() + 1;
      // Cheap look first: the task id as the writer puts it.
      std::size_t at = line.find("\"task_id\":\"");
      if (at == std::string::npos) continue;
      at += 11;
      std::size_t close = line.find('"', at);
      if (close == std::string::npos || taskIds.count(line.substr(at, close - at)) == 0) continue;
      if (std::optional<tagRunRecord> record = RunRecordFromJson(line)) day.push_back(std::move(*record));
    }
    // Newest of the day first (as ReadLastRuns orders them).
    std::reverse(day.begin(), day.end());
    std::stable_sort(day.begin(), day.end(),
                     [](const tagRunRecord& a, const tagRunRecord& b) { return a.End > b.End; });
    for (tagRunRecord& record : day) {
      if (taskIds.count(record.TaskId) == 0) continue;
      tagTaskHistoryFacts& f = facts[record.TaskId];
      bool wasComplete = f.LastRun && f.LastSuccess && f.LastMissed;
      if (record.Result != kRunMissed && !f.LastRun) f.LastRun = record;
      if (record.Result == kRunSucceeded && !f.LastSuccess) f.LastSuccess = record;
      if (record.Result == kRunMissed && !f.LastMissed) f.LastMissed = record;
      if (!wasComplete && f.LastRun && f.LastSuccess && f.LastMissed) ++complete;
    }
  }
  return facts;
}

std::string FormatRunTable(const std::vector<tagRunRecord>& records) {
  std::vector<std::vector<std::string>> rows = {
      {"START", "TASK", "NAME", "TRIGGER", "SECONDS", "EXIT", "RESULT", "OUTPUT", "REASON"}};
  for (const tagRunRecord& r : records) {
    std::string taskId = r.TaskId.empty() ? "-" : TableCell(r.TaskId);
    if (r.Result == kRunMissed) {
      // No run: the moment it was due stands where a run would have started.
      rows.push_back({r.Due ? DisplayLocalTime(*r.Due) : "-", taskId, TableCell(r.TaskName, 40),
                      RunTriggerName(r.Trigger), "-", "-", "missed", "-", TableCell(r.Reason, 60)});
      continue;
    }
    long long ms = ToMilliseconds(r.End) - ToMilliseconds(r.Start);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string exit = r.Signal ? "sig" + std::to_string(*r.Signal) : r.ExitCode ? std::to_string(*r.ExitCode) : "-";
    std::string result = r.Result == kRunSucceeded ? "ok" : r.Result == kRunFailed ? "failed" : "-";
    rows.push_back({DisplayLocalTime(r.Start), taskId, TableCell(r.TaskName, 40), RunTriggerName(r.Trigger),
                    seconds, exit, result, std::to_string(r.OutputBytes), TableCell(r.Reason, 60)});
  }
  return FormatTextTable(rows);
}

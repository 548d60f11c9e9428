#include "monitor/RunHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include <json/json.h>

#include "log/ServiceLog.h"
#include "log/WholeWrite.h"
#include "monitor/IsoTime.h"
#include "monitor/TextTable.h"
#include "platform/FileSystem.h"
#include "platform/SystemErrors.h"
#include "util/DateTimeText.h"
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
  std::string text;
  AppendDateText(text, LocalParts(t));
  return text;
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


// The records that could not be written since the last one that could.
CLostWrites& LostRecords() {
  static CLostWrites lost;
  return lost;
}

}  // namespace

std::string RunDayFileName(Clock::time_point t) { return DateText(t) + ".jsonl"; }

std::vector<std::string> RunDayFileNames(const std::string& directory) {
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

namespace {

// The end of the JSON string that opens at `open` (the quote after it), or
// npos when it does not end; `escaped` tells whether it holds a backslash.
std::size_t StringEnd(std::string_view line, std::size_t open, bool& escaped) {
  escaped = false;
  for (std::size_t at = open + 1; at < line.size(); ++at) {
    if (line[at] == '\\') {
      escaped = true;
      ++at;
    } else if (line[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

std::size_t SkipBlanks(std::string_view line, std::size_t at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n')) ++at;
  return at;
}

}  // namespace

std::optional<std::string> PeekTaskId(const std::string& line) {
  // Only the keys of the record itself count: the line is walked with its
  // strings and nesting in view, so a "task_id" of a nested object, inside
  // a text, or written twice (the parser keeps the last) is never taken for
  // the record's. Anything this look cannot settle is left to the parser.
  const std::string_view text(line);
  std::optional<std::string> id;
  int depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      bool escaped = false;
      const std::size_t close = StringEnd(text, at, escaped);
      if (close == std::string_view::npos) return std::nullopt;
      const std::size_t after = SkipBlanks(text, close + 1);
      const bool isKey = depth == 1 && after < text.size() && text[after] == ':';
      if (isKey && escaped) return std::nullopt;  // an escaped name may spell task_id
      if (isKey && text.substr(at + 1, close - at - 1) == "task_id") {
        if (id) return std::nullopt;  // written twice
        const std::size_t value = SkipBlanks(text, after + 1);
        if (text.substr(value, 4) == "null") {
          id = std::string();
        } else if (value < text.size() && text[value] == '"') {
          bool valueEscaped = false;
          const std::size_t valueEnd = StringEnd(text, value, valueEscaped);
          if (valueEnd == std::string_view::npos || valueEscaped) return std::nullopt;
          id = std::string(text.substr(value + 1, valueEnd - value - 1));
        } else {
          return std::nullopt;  // not a text: the parser says what it makes of it
        }
      }
      at = close;
    }
  }
  return id;
}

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

// A record's line is written here rather than through a JSON library: it is
// the history's own format, and building it as a tree of values cost more
// than the rest of a trivial run's bookkeeping. The bytes are those of a
// compact writer that keeps UTF-8 as it is: the fields in the order of their
// names, no blanks, and in texts only the quote, the backslash and the
// control bytes escaped (\b \f \n \r \t by name, the others as \u00xx).
class CRecordLine {
 public:
  explicit CRecordLine(std::string& out) : out_(out) { out_.push_back('{'); }
  ~CRecordLine() { out_.push_back('}'); }

  void Null(std::string_view name) {
    Key(name, false);
    out_.append("null", 4);
  }
  void Text(std::string_view name, std::string_view text) {
    Key(name, true);
    QuotedRest(text);
  }
  // Texts that may hold any bytes: those that are not UTF-8 become U+FFFD.
  void AnyText(std::string_view name, std::string_view text) {
    if (IsValidUtf8(text)) {
      Text(name, text);
    } else {
      Text(name, ConvertCodePage(text, CP_UTF8, CP_UTF8));
    }
  }
  // An empty text is null.
  void TextOrNull(std::string_view name, std::string_view text) {
    if (text.empty()) {
      Null(name);
    } else {
      AnyText(name, text);
    }
  }
  void Time(std::string_view name, Clock::time_point t) {
    Key(name, true);
    AppendIsoLocalTime(out_, t);  // digits and signs only
    out_.push_back('"');
  }
  template <class Integer>
  void Number(std::string_view name, Integer value) {
    Key(name, false);
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
  }

 private:
  // `,"name":` (no comma before the first), and the quote that opens a text.
  void Key(std::string_view name, bool text) {
    char key[48];
    std::size_t length = 0;
    if (!first_) key[length++] = ',';
    first_ = false;
    key[length++] = '"';
    name = name.substr(0, sizeof key - 5);
    std::memcpy(key + length, name.data(), name.size());
    length += name.size();
    key[length++] = '"';
    key[length++] = ':';
    if (text) key[length++] = '"';
    out_.append(key, length);
  }
  // The text after its opening quote, and the closing quote.
  void QuotedRest(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t plain = 0;  // the start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.data() + plain, i - plain);
      plain = i + 1;
      char escape[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
      std::size_t length = 2;
      switch (c) {
        case '"': case '\\': break;
        case '\b': escape[1] = 'b'; break;
        case '\f': escape[1] = 'f'; break;
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
          escape[1] = 'u';
          escape[2] = '0';
          escape[3] = '0';
          escape[4] = kHex[c >> 4];
          escape[5] = kHex[c & 15];
          length = 6;
      }
      out_.append(escape, length);
    }
    out_.append(text.data() + plain, text.size() - plain);
    out_.push_back('"');
  }

  std::string& out_;
  bool first_ = true;
};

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
  std::string out;
  out.reserve(400 + record.TaskName.size() + record.Reason.size() + record.OutputHead.size());
  {
    // Fields in the order of their names.
    CRecordLine line(out);
    if (record.Due) {
      line.Time("due", *record.Due);
    } else {
      line.Null("due");
    }
    if (missed) {
      line.Null("duration_ms");
    } else {
      line.Number("duration_ms", ToMilliseconds(record.End) - ToMilliseconds(record.Start));
    }
    line.Time("end", record.End);
    line.Number("end_ms", ToMilliseconds(record.End));
    if (record.ExitCode && !missed) {
      line.Number("exit_code", *record.ExitCode);
    } else {
      line.Null("exit_code");
    }
    line.TextOrNull("installation", record.Installation);
    if (missed) {
      line.Null("output_bytes");
      line.Null("output_head");
    } else {
      line.Number("output_bytes", record.OutputBytes);
      line.AnyText("output_head", CutUtf8(record.OutputHead, kRunOutputHeadBytes));
    }
    if (record.Result == kRunSucceeded) {
      line.Null("reason");
    } else {
      line.TextOrNull("reason", record.Reason);
    }
    line.Text("result", ResultName(record.Result));
    line.Number("schema", 1);
    if (record.Signal && !missed) {
      line.Number("signal", *record.Signal);
    } else {
      line.Null("signal");
    }
    if (missed) {
      line.Null("start");
      line.Null("start_ms");
    } else {
      line.Time("start", record.Start);
      line.Number("start_ms", ToMilliseconds(record.Start));
    }
    line.TextOrNull("task_id", record.TaskId);
    line.AnyText("task_name", record.TaskName);
    line.Text("trigger", RunTriggerName(record.Trigger));
  }
  return out;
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
  CRunHistoryFile file(directory);
  return file.Append(record);
}

CRunHistoryFile::CRunHistoryFile(std::string directory) : directory_(std::move(directory)) {}

CRunHistoryFile::~CRunHistoryFile() { Close(); }

void CRunHistoryFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int CRunHistoryFile::Open() {
  Close();
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path_.c_str(), kFlags, 0640);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made when the first line finds it missing.
    CreateDirectoryTree(directory_);
    fd = ::open(path_.c_str(), kFlags, 0640);
  }
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return err;
  }
  fd_ = fd;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  return 0;
}

bool CRunHistoryFile::Append(const tagRunRecord& record) {
  std::string day = DateText(record.End);
  int err = 0;
  if (day != day_ || fd_ < 0) {
    day_ = std::move(day);
    path_ = directory_ + "/" + day_ + ".jsonl";
    err = Open();
  } else {
    // Still the file of that name? It may have been rotated or removed.
    // Only its identity is asked for: a question for its times would make
    // the next write take a finer time stamp, at a cost.
    struct statx named {};
    if (::statx(AT_FDCWD, path_.c_str(), 0, STATX_INO, &named) != 0 || (named.stx_mask & STATX_INO) == 0 ||
        ::makedev(named.stx_dev_major, named.stx_dev_minor) != device_ || named.stx_ino != inode_) {
      err = Open();
    }
  }
  if (err == 0) {
    std::string line = RunRecordToJson(record);
    line.push_back('\n');
    // One write or none: a full disk never leaves half a record, nor glues
    // the next one to it.
    if (::flock(fd_, LOCK_EX) == 0) {
      err = AppendWhole(fd_, line);
      ::flock(fd_, LOCK_UN);
    } else {
      err = errno;
    }
  }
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
  std::string oldestKept = RunDayFileName(today - std::chrono::hours(24) * keepDays);
  int removed = 0;
  for (const std::string& name : RunDayFileNames(directory)) {
    if (name < oldestKept && ::unlink((directory + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

std::vector<tagRunRecord> ReadLastRuns(const std::string& directory, const std::string& taskId, std::size_t count) {
  std::vector<tagRunRecord> newestFirst;
  std::vector<std::string> files = RunDayFileNames(directory);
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

std::vector<tagRunRecord> ReadRunsEndedSince(const std::string& directory, const std::string& taskId,
                                             Clock::time_point since) {
  std::vector<tagRunRecord> newestFirst;
  const std::string firstFile = RunDayFileName(since - std::chrono::hours(24));
  std::vector<std::string> files = RunDayFileNames(directory);
  for (auto file = files.rbegin(); file != files.rend() && *file >= firstFile; ++file) {
    std::ifstream in(directory + "/" + *file, std::ios::binary);
    std::vector<tagRunRecord> day;
    std::string line;
    while (std::getline(in, line)) {
      // A line of another task is told by a look at its text first.
      std::optional<std::string> id = PeekTaskId(line);
      if (id && *id != taskId) continue;
      std::optional<tagRunRecord> record = RunRecordFromJson(line);
      if (record && record->TaskId == taskId && record->End >= since) day.push_back(std::move(*record));
    }
    // Newest of the day first (as ReadLastRuns orders them).
    std::reverse(day.begin(), day.end());
    std::stable_sort(day.begin(), day.end(),
                     [](const tagRunRecord& a, const tagRunRecord& b) { return a.End > b.End; });
    for (tagRunRecord& record : day) newestFirst.push_back(std::move(record));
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
  std::vector<std::string> files = RunDayFileNames(directory);
  for (auto file = files.rbegin(); file != files.rend() && complete < taskIds.size() && read < maxBytes; ++file) {
    std::ifstream in(directory + "/" + *file, std::ios::binary);
    std::vector<tagRunRecord> day;
    std::string line;
    while (std::getline(in, line)) {
      read += line.size() + 1;
      // Cheap look first: the task id as the writer puts it.
      std::optional<std::string> id = PeekTaskId(line);
      if (id && taskIds.count(*id) == 0) continue;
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

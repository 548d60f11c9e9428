#include "tasks/RunRegistry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/WholeWrite.h"
#include "platform/FileSystem.h"
#include "platform/ProcessInfo.h"

namespace {

// The file is rewritten whole no sooner than at this many lines: a rename
// over the old file makes the file system write it out at once, which costs
// as much as a run's start.
constexpr size_t kLinesBeforeRewrite = 1024;

std::string CurrentBootId() {
  std::string id = ReadWholeFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "-" : id;
}

// Appends `text` in hexadecimal, "-" for an empty text.
void AppendHex(std::string& out, const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  if (text.empty()) {
    out.push_back('-');
    return;
  }
  std::size_t at = out.size();
  out.resize(at + 2 * text.size());
  for (unsigned char c : text) {
    out[at++] = kDigits[c >> 4];
    out[at++] = kDigits[c & 15];
  }
}

void AppendNumber(std::string& out, unsigned long long value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

std::string FromHex(const std::string& hex) {
  if (hex == "-") return std::string();
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return text;
}

// The task field of a line: "*" for a run of no task ("-" would read as a
// struck-out line).
void AppendTaskField(std::string& out, const std::string& taskId) {
  if (taskId.empty()) {
    out.push_back('*');
  } else {
    AppendHex(out, taskId);
  }
}
std::string TaskFromField(const std::string& field) { return field == "*" ? std::string() : FromHex(field); }

// Appends the run's line (with its line end) to `out`: built by hand, as it
// is on the way of every run's start.
void AppendRunLine(std::string& out, const tagListedRun& run) {
  out.reserve(out.size() + 96 + 2 * (run.taskId.size() + run.startText.size()) + run.bootId.size() + run.tag.size());
  AppendTaskField(out, run.taskId);
  out.push_back(' ');
  AppendNumber(out, run.pid);
  out.push_back(' ');
  AppendNumber(out, run.startTicks);
  out.push_back(' ');
  out += run.bootId;
  out.push_back(' ');
  out += run.tag;
  out.push_back(' ');
  AppendHex(out, run.startText);
  out += run.outlives ? " o\n" : " -\n";
}

// "<mark> <task> <pid> <start ticks>": a later line about a listed run.
void AppendMarkLine(std::string& out, char mark, const tagListedRun& run) {
  out.push_back(mark);
  out.push_back(' ');
  AppendTaskField(out, run.taskId);
  out.push_back(' ');
  AppendNumber(out, run.pid);
  out.push_back(' ');
  AppendNumber(out, run.startTicks);
  out.push_back('\n');
}

// Ends every process whose environment gives `name` the value `value`.
void EndProcessesMarked(std::string_view name, std::string_view value) {
  const long self = ::getpid();
  ForEachProcess([&](long id) {
    if (id != self && EnvironmentValue(ReadProcessEnvironment(id), name) == value) {
      ::kill(static_cast<pid_t>(id), SIGKILL);
    }
  });
}

}  // namespace

unsigned long long ProcessStartTicks(std::uint32_t pid) {
  // Read with plain calls: this is on the way of every run's start.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[1024];
  ssize_t length = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (length <= 0) return 0;
  stat[length] = '\0';
  // "pid (name) state ...": the name may hold anything but ends at the last
  // ')'. After it, the state is field 3 and the start time field 22.
  const char* at = std::strrchr(stat, ')');
  if (at == nullptr) return 0;
  ++at;
  for (int number = 3; number <= 22; ++number) {
    while (*at == ' ') ++at;
    if (*at == '\0') return 0;
    if (number == 3 && (*at == 'Z' || *at == 'X')) return 0;  // ended, not yet reaped
    if (number == 22) return std::strtoull(at, nullptr, 10);
    while (*at != ' ' && *at != '\0') ++at;
  }
  return 0;
}

std::vector<tagListedRun> ReadListedRuns(const std::string& whole, size_t* lines) {
  // A last line without its end was cut short: it is not read.
  std::string text = whole.substr(0, whole.rfind('\n') == std::string::npos ? 0 : whole.rfind('\n') + 1);
  std::vector<tagListedRun> runs;
  size_t count = 0;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    ++count;
    std::istringstream fields(line);
    std::string taskField;
    if (line.starts_with("- ") || line.starts_with("r ")) {
      std::string mark;
      std::uint32_t pid = 0;
      unsigned long long ticks = 0;
      if (!(fields >> mark >> taskField >> pid >> ticks)) continue;
      std::string taskId = TaskFromField(taskField);
      auto named = [&](const tagListedRun& run) {
        return run.taskId == taskId && run.pid == pid && run.startTicks == ticks;
      };
      if (mark == "-") {
        std::erase_if(runs, named);
      } else {
        for (tagListedRun& run : runs) run.reaped = run.reaped || named(run);
      }
      continue;
    }
    tagListedRun run;
    if (!(fields >> taskField >> run.pid >> run.startTicks >> run.bootId >> run.tag)) continue;
    run.taskId = TaskFromField(taskField);
    // Files of older versions end after the tag, or after the start.
    std::string startHex;
    std::string flags;
    if (fields >> startHex) run.startText = FromHex(startHex);
    if (fields >> flags) run.outlives = flags == "o";
    runs.push_back(run);
  }
  if (lines != nullptr) *lines = count;
  return runs;
}

CRunRegistry::CRunRegistry(std::string path)
    : path_(std::move(path)), bootId_(CurrentBootId()), tagPrefix_(RunTagPrefix()) {
  for (tagListedRun& listed : ReadListedRuns(ReadWholeFile(path_), &linesInFile_)) {
    tagRun run;
    static_cast<tagListedRun&>(run) = std::move(listed);
    run.earlier = true;
    runs_.push_back(std::move(run));
  }
}

std::string RunTagPrefix() {
  return std::to_string(::getpid()) + "." + std::to_string(ProcessStartTicks(static_cast<std::uint32_t>(::getpid()))) +
         ".";
}

CRunRegistry::~CRunRegistry() {
  if (appendFd_ >= 0) ::close(appendFd_);
}

std::string CRunRegistry::NewTag() {
  std::lock_guard guard(lock_);
  return tagPrefix_ + std::to_string(++nextTag_);
}

bool CRunRegistry::GoesOn(const tagRun& run) const {
  return !run.reaped && run.bootId == bootId_ && run.startTicks != 0 && ProcessStartTicks(run.pid) == run.startTicks;
}

void CRunRegistry::Add(const std::string& taskId, std::uint32_t pid, const std::string& tag,
                       const std::string& startText, unsigned long long startTicks, bool outlives) {
  std::lock_guard guard(lock_);
  tagRun run;
  run.taskId = taskId;
  run.pid = pid;
  run.startTicks = startTicks != 0 ? startTicks : ProcessStartTicks(pid);
  run.bootId = bootId_;
  run.tag = tag.empty() ? "-" : tag;
  run.startText = startText;
  run.outlives = outlives;
  runs_.push_back(run);
  std::string line;
  AppendRunLine(line, run);
  AppendLocked(line);
}

void CRunRegistry::Reaped(const std::string& taskId, std::uint32_t pid) {
  std::lock_guard guard(lock_);
  if (taskId.empty()) {
    StrikeOutLocked(taskId, pid);
    return;
  }
  std::string marks;
  for (tagRun& run : runs_) {
    if (run.earlier || run.reaped || run.taskId != taskId || run.pid != pid) continue;
    run.reaped = true;
    AppendMarkLine(marks, 'r', run);
  }
  if (!marks.empty()) AppendLocked(marks);
}

void CRunRegistry::Remove(const std::string& taskId, std::uint32_t pid) {
  std::lock_guard guard(lock_);
  StrikeOutLocked(taskId, pid);
}

void CRunRegistry::StrikeOutLocked(const std::string& taskId, std::uint32_t pid) {
  std::string struck;
  std::erase_if(runs_, [&](const tagRun& run) {
    if (run.earlier || run.taskId != taskId || run.pid != pid) return false;
    AppendMarkLine(struck, '-', run);
    return true;
  });
  if (!struck.empty()) AppendLocked(struck);
}

bool CRunRegistry::EarlierRunGoesOn(const std::string& taskId) {
  std::lock_guard guard(lock_);
  for (const tagRun& run : runs_) {
    if (run.earlier && run.taskId == taskId && GoesOn(run)) return true;
  }
  return false;
}

std::vector<tagEndedRun> CRunRegistry::TakeEnded() {
  std::lock_guard guard(lock_);
  std::vector<tagEndedRun> ended;
  std::vector<tagRun> kept;
  for (tagRun& run : runs_) {
    if (!run.earlier || GoesOn(run)) {
      kept.push_back(run);
      continue;
    }
    // Whatever the run's child started may still run without it.
    if (run.tag != "-") EndProcessesMarked(kRunTagVariable, run.tag);
    // A run of no task has no row to repair.
    if (!run.taskId.empty()) ended.push_back({run.taskId, run.startText});
  }
  if (kept.size() != runs_.size()) {
    runs_ = std::move(kept);
    SaveLocked();
  }
  return ended;
}

void CRunRegistry::AppendLocked(const std::string& line) {
  if (path_.empty()) return;
  // Rewritten whole once most of its lines are struck out or strike out.
  if (linesInFile_ >= kLinesBeforeRewrite && linesInFile_ > 4 * runs_.size()) {
    SaveLocked();
    return;
  }
  if (appendFd_ < 0) appendFd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (appendFd_ < 0) return;
  // One write: a line is in the file whole or not at all, also on a full
  // disk (a lost line reads as a run that went on, or a run never listed).
  if (AppendWhole(appendFd_, line) == 0) {
    linesInFile_ += static_cast<size_t>(std::count(line.begin(), line.end(), '\n'));
  }
}

void CRunRegistry::SaveLocked() {
  if (path_.empty()) return;
  // The file that was appended to is replaced.
  if (appendFd_ >= 0) {
    ::close(appendFd_);
    appendFd_ = -1;
  }
  std::string text;
  size_t lines = 0;
  for (const tagRun& run : runs_) {
    AppendRunLine(text, run);
    ++lines;
    if (run.reaped) {
      AppendMarkLine(text, 'r', run);
      ++lines;
    }
  }
  std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return;
  }
  if (std::rename(temporary.c_str(), path_.c_str()) == 0) linesInFile_ = lines;
}

#include "tasks/RunRegistry.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string CurrentBootId() {
  std::string id = ReadWhole("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "-" : id;
}

std::string ToHex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex.empty() ? "-" : hex;
}

std::string FromHex(const std::string& hex) {
  if (hex == "-") return std::string();
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return text;
}

// Ends every process whose environment holds `marker` ("NAME=value").
void EndProcessesMarked(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0' || id == ::getpid()) continue;
    std::string environ = ReadWhole(std::string("/proc/") + entry->d_name + "/environ");
    for (size_t at = 0; at < environ.size();) {
      size_t stop = environ.find('\0', at);
      if (stop == std::string::npos) stop = environ.size();
      if (environ.compare(at, stop - at, marker) == 0) {
        ::kill(static_cast<pid_t>(id), SIGKILL);
        break;
      }
      at = stop + 1;
    }
  }
  ::closedir(proc);
}

}  // namespace

unsigned long long ProcessStartTicks(std::uint32_t pid) {
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3, the start time field 22.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3 && (field == "Z" || field == "X")) return 0;  // ended, not yet reaped
    if (number == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

CRunRegistry::CRunRegistry(std::string path)
    : path_(std::move(path)), bootId_(CurrentBootId()), tagPrefix_(RunTagPrefix()) {
  std::istringstream lines(ReadWhole(path_));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    tagRun run;
    std::string taskHex;
    if (!(fields >> taskHex >> run.pid >> run.startTicks >> run.bootId >> run.tag)) continue;
    run.taskId = FromHex(taskHex);
    // Files of older versions end after the tag.
    std::string startHex;
    if (fields >> startHex) run.startText = FromHex(startHex);
    run.earlier = true;
    runs_.push_back(run);
  }
}

std::string RunTagPrefix() {
  return std::to_string(::getpid()) + "." + std::to_string(ProcessStartTicks(static_cast<std::uint32_t>(::getpid()))) +
         ".";
}

std::string CRunRegistry::NewTag() {
  std::lock_guard guard(lock_);
  return tagPrefix_ + std::to_string(++nextTag_);
}

bool CRunRegistry::GoesOn(const tagRun& run) const {
  return run.bootId == bootId_ && run.startTicks != 0 && ProcessStartTicks(run.pid) == run.startTicks;
}

void CRunRegistry::Add(const std::string& taskId, std::uint32_t pid, const std::string& tag,
                       const std::string& startText) {
  std::lock_guard guard(lock_);
  tagRun run;
  run.taskId = taskId;
  run.pid = pid;
  run.startTicks = ProcessStartTicks(pid);
  run.bootId = bootId_;
  run.tag = tag.empty() ? "-" : tag;
  run.startText = startText;
  runs_.push_back(run);
  SaveLocked();
}

void CRunRegistry::Remove(const std::string& taskId, std::uint32_t pid) {
  std::lock_guard guard(lock_);
  std::erase_if(runs_, [&](const tagRun& run) { return !run.earlier && run.taskId == taskId && run.pid == pid; });
  SaveLocked();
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
    if (run.tag != "-") EndProcessesMarked(std::string(kRunTagVariable) + "=" + run.tag);
    ended.push_back({run.taskId, run.startText});
  }
  if (kept.size() != runs_.size()) {
    runs_ = std::move(kept);
    SaveLocked();
  }
  return ended;
}

void CRunRegistry::SaveLocked() {
  if (path_.empty()) return;
  std::string text;
  for (const tagRun& run : runs_) {
    text += ToHex(run.taskId) + " " + std::to_string(run.pid) + " " + std::to_string(run.startTicks) + " " +
            run.bootId + " " + run.tag + " " + ToHex(run.startText) + "\n";
  }
  std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return;
  }
  std::rename(temporary.c_str(), path_.c_str());
}

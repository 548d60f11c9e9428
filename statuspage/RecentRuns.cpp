#include "statuspage/RecentRuns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>

#include "statuspage/StatusPageData.h"
#include "util/StringUtil.h"

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point MomentOf(const tagRunRecord& r) { return r.Result == kRunMissed ? r.Due.value_or(r.End) : r.End; }

bool SameStart(Clock::time_point a, Clock::time_point b) { return std::chrono::abs(a - b) <= std::chrono::seconds(2); }

// Newest first, as -history orders them: by end, and of two that ended in
// the same moment the later line first.
void NewestFirst(std::vector<tagRunRecord>& records) {
  std::reverse(records.begin(), records.end());
  std::stable_sort(records.begin(), records.end(),
                   [](const tagRunRecord& a, const tagRunRecord& b) { return a.End > b.End; });
}

// Calls `take` with each record of the day file whose task id is one that
// `wanted` accepts; other lines are not parsed when their id can be seen.
template <typename Wanted, typename Take>
void ReadMatching(const std::string& path, Wanted wanted, Take take) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<std::string> id = PeekTaskId(line);
    if (id && !wanted(*id)) continue;
    std::optional<tagRunRecord> record = RunRecordFromJson(line);
    if (record && wanted(record->TaskId)) take(std::move(*record));
  }
}

}  // namespace

void CRecentRuns::Refresh(const std::string& name, tagDay& day) {
  std::string path = directory_ + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (info.st_dev != day.Device || info.st_ino != day.Inode || size < day.Offset) {
    day = tagDay{};
    day.Device = info.st_dev;
    day.Inode = info.st_ino;
  }
  std::string bytes;
  if (size > day.Offset) {
    bytes.resize(size - day.Offset);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(day.Offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  // Whole lines only: a line still being written is read next time.
  std::size_t end = bytes.rfind('\n');
  if (end == std::string::npos) return;
  std::size_t begin = 0;
  while (begin <= end) {
    std::size_t next = bytes.find('\n', begin);
    std::string line = bytes.substr(begin, next - begin);
    begin = next + 1;
    std::optional<tagRunRecord> record = RunRecordFromJson(line);
    if (!record) continue;
    // A few bytes more than shown, so that the page can tell it was cut.
    if (record->OutputHead.size() > kTimelineOutputBytes + 4) {
      record->OutputHead = std::string(CutUtf8(record->OutputHead, kTimelineOutputBytes + 4));
    }
    day.Records.push_back(std::move(*record));
  }
  day.Offset += end + 1;
}

std::vector<tagRunRecord> CRecentRuns::Since(Clock::time_point since) {
  std::lock_guard guard(lock_);
  // A day later than since's local date can hold nothing older; one day
  // before it is read too, for a writer in another zone.
  const std::string first = RunDayFileName(since - std::chrono::hours(24));
  std::vector<std::string> names = RunDayFileNames(directory_);
  std::set<std::string> wanted;
  for (const std::string& name : names) {
    if (name >= first) wanted.insert(name);
  }
  std::erase_if(days_, [&](const auto& entry) { return wanted.count(entry.first) == 0; });
  std::vector<tagRunRecord> records;
  for (const std::string& name : wanted) {
    tagDay& day = days_[name];
    Refresh(name, day);
    for (const tagRunRecord& r : day.Records) {
      if (MomentOf(r) >= since) records.push_back(r);
    }
  }
  return records;
}

std::map<std::string, tagRunRecord> CRecentRuns::LastRuns(const std::map<std::string, Clock::time_point>& wanted,
                                                          Clock::time_point since) {
  std::lock_guard guard(lock_);
  std::map<std::string, tagRunRecord> found;
  // From the kept days, newest last.
  for (const auto& [name, day] : days_) {
    for (const tagRunRecord& r : day.Records) {
      if (r.Result == kRunMissed) continue;
      auto asked = wanted.find(r.TaskId);
      if (asked != wanted.end() && SameStart(r.Start, asked->second)) found[r.TaskId] = r;
    }
  }
  // Runs that started before the kept span: remembered, or looked up.
  std::set<std::string> lookUp;
  for (const auto& [id, start] : wanted) {
    if (found.count(id) != 0 || start >= since) continue;
    auto remembered = older_.find(id);
    if (remembered != older_.end() && remembered->second.first == start) {
      if (remembered->second.second) found[id] = *remembered->second.second;
      continue;
    }
    lookUp.insert(id);
    older_[id] = {start, std::nullopt};
  }
  if (lookUp.empty()) return found;
  std::vector<std::string> names = RunDayFileNames(directory_);
  for (auto name = names.rbegin(); name != names.rend() && !lookUp.empty(); ++name) {
    std::vector<tagRunRecord> day;
    ReadMatching(
        directory_ + "/" + *name, [&](const std::string& id) { return lookUp.count(id) != 0; },
        [&](tagRunRecord record) {
          if (record.Result != kRunMissed && SameStart(record.Start, wanted.at(record.TaskId))) {
            day.push_back(std::move(record));
          }
        });
    for (tagRunRecord& record : day) {
      if (lookUp.erase(record.TaskId) == 0) continue;
      older_[record.TaskId].second = record;
      found[record.TaskId] = std::move(record);
    }
  }
  return found;
}

std::vector<tagRunRecord> CRecentRuns::LastRunsOf(const std::string& taskId, std::size_t count) {
  std::vector<tagRunRecord> newestFirst;
  std::vector<std::string> names = RunDayFileNames(directory_);
  for (auto name = names.rbegin(); name != names.rend() && newestFirst.size() < count; ++name) {
    std::vector<tagRunRecord> day;
    ReadMatching(
        directory_ + "/" + *name, [&](const std::string& id) { return id == taskId; },
        [&](tagRunRecord record) { day.push_back(std::move(record)); });
    NewestFirst(day);
    for (tagRunRecord& record : day) {
      if (newestFirst.size() == count) break;
      newestFirst.push_back(std::move(record));
    }
  }
  return newestFirst;
}

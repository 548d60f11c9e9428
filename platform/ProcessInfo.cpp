/*
 * Reads per-process facts from /proc through one helper, ReadSmallFile, which loads a whole file.
 * ReadProcessStat parses the stat line from the last ')' onward, ReadProcessEnvironment returns
 * the raw environ bytes, and EnvironmentValue looks a name up in those bytes. ForEachProcess lists
 * the numeric entries of /proc.
 */
#include "platform/ProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the whole file at `path` into `text`; false when it cannot be opened.
bool ReadSmallFile(const char* path, std::string& text) {
  // Cleared first, so a file that cannot be opened leaves the text empty.
  text.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // EINTR is retried; any other error ends the loop, keeping what was read so far.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // True once the file was opened, even if a read error cut the text short.
  return true;
}

}  // namespace

bool ReadProcessStat(long pid, tagProcessStat& stat) {
  // Reset first, so a false return leaves every field at its default.
  stat = tagProcessStat();
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::string text;
  if (!ReadSmallFile(path, text)) return false;
  // "pid (name) state ppid pgrp ...": the name may hold anything but ends
  // at the last ')'. After it, the state is field 3, the start time field 22.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* at = text.c_str() + close + 1;
  // Each pass skips blanks, reads the field if it is wanted, then skips to the next blank.
  for (int number = 3; number <= 22; ++number) {
    while (*at == ' ') ++at;
    // A line that ends before field 22 gives false.
    if (*at == '\0') return false;
    char* end = nullptr;
    switch (number) {
      case 3:
        stat.state = *at;
        break;
      case 4:
        stat.parent = std::strtol(at, &end, 10);
        break;
      case 5:
        stat.group = std::strtol(at, &end, 10);
        break;
      case 22:
        stat.startTicks = std::strtoull(at, &end, 10);
        // Field 22 is the last one needed, so parsing stops here with success.
        return true;
      default:
        break;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return false;
}

std::string ReadProcessEnvironment(long pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/environ", pid);
  std::string text;
  // An open failure is ignored: the empty text is the result.
  ReadSmallFile(path, text);
  return text;
}

std::optional<std::string_view> EnvironmentValue(std::string_view environment, std::string_view name) {
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    // The last entry may lack its trailing NUL.
    if (end == std::string_view::npos) end = environment.size();
    std::string_view entry = environment.substr(at, end - at);
    // The entry must be longer than the name with '=' right after it, so "PATHX=1" does not match
    // "PATH". The first match wins, and the view points into `environment`.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

void ForEachProcess(const std::function<void(long pid)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only wholly decimal, positive names are taken; ".", ".." and "self" are skipped.
    if (pid <= 0 || *end != '\0') continue;
    visit(pid);
  }
  ::closedir(proc);
}

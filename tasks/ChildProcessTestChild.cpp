// A child program for the child-process tests. Modes:
//   pattern N   writes the first N bytes of the test pattern, in pieces of
//               varying length, alternately to standard output and
//               standard error
//   fds         lists its open descriptors, one "number target" line each
//   signals     prints the SigBlk and SigIgn lines of /proc/self/status
//   args        prints each argument after the mode as "[argument]"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tasks/ChildProcessTestChild.h"

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int WritePattern(size_t size) {
  std::string pattern = TestPattern(size);
  size_t done = 0;
  int fd = STDOUT_FILENO;
  for (size_t piece = 1; done < size; piece = piece % 97 + 1) {
    size_t length = std::min(piece * 13, size - done);
    if (!WriteAll(fd, pattern.data() + done, length)) return 1;
    done += length;
    fd = fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
  }
  return 0;
}

int ListDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::string text;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    text += std::to_string(fd) + " " + target + "\n";
  }
  ::closedir(dir);
  return WriteAll(STDOUT_FILENO, text.data(), text.size()) ? 0 : 1;
}

int PrintSignalMasks() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string text;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) text += line + "\n";
  }
  return WriteAll(STDOUT_FILENO, text.data(), text.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "pattern" && argc == 3) return WritePattern(std::strtoul(argv[2], nullptr, 10));
  if (mode == "fds") return ListDescriptors();
  if (mode == "signals") return PrintSignalMasks();
  if (mode == "args") {
    std::string text;
    for (int i = 2; i < argc; ++i) text += std::string("[") + argv[i] + "]\n";
    return WriteAll(STDOUT_FILENO, text.data(), text.size()) ? 0 : 1;
  }
  return 2;
}

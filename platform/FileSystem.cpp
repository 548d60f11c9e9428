/*
 * Thin wrappers over stat, readlink, mkdir and ifstream for path checks, the executable's own
 * path, parent directories and reading a whole file.
 */
#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string GetModuleFileName() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink does not add a terminator; a result that fills the whole buffer may be cut off, so it
  // counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ParentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash);
}

void CreateDirectoryTree(const std::string& path) {
  if (path.empty()) return;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string parent = path.substr(0, slash);
    // Recurses to the deepest missing ancestor first so parents are made before children; for "/a"
    // the parent "" returns at once.
    if (!PathExists(parent)) CreateDirectoryTree(parent);
  }
  mkdir(path.c_str(), 0755);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration; a file that cannot be
  // opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

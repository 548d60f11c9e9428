/*
 * Keeps the list of dumps that a stopped start left unsent. Saving writes their folder-relative
 * names one per line. Taking reads the list, removes it, and returns only those entries that the
 * dump search still finds in the folder. The two public functions meet only through the list file.
 */
#include "bugreport/UnsentDumps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>

#include "bugreport/DumpScan.h"
#include "platform/SystemDirectory.h"

namespace {

std::string ListPath(const std::string& folder) { return folder + "/" + kUnsentDumpsFile; }

}  // namespace

int SaveUnsentDumps(const std::string& folder, const std::vector<std::string>& paths) {
  const std::string prefix = folder + "/";
  std::string list;
  for (const std::string& path : paths) {
    // A path must start with "folder/" and name something after it. For folder "/d", "/d/x.dmp" is
    // kept as "x.dmp", while "/dx.dmp" and "/d/" are dropped.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    // A line break would split one entry into two when the list is read back.
    if (path.find('\n') != std::string::npos) continue;
    list += path.substr(prefix.size()) + "\n";
  }
  if (list.empty()) {
    // An empty list is expressed by having no file, so a missing file counts as success.
    if (::unlink(ListPath(folder).c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  return ReplaceFileContent(ListPath(folder), list);
}

std::vector<std::string> TakeUnsentDumps(const std::string& folder) {
  std::vector<std::string> taken;
  std::string list;
  if (ReadFileContent(ListPath(folder), list) != 0) return taken;
  ::unlink(ListPath(folder).c_str());
  // The entries are checked against what the search finds: only dumps of
  // this folder are ever sent, whatever the list says.
  const std::vector<std::string> dumps = FindNewDumps(folder, 0, std::numeric_limits<std::uint32_t>::max());
  const std::set<std::string> known(dumps.begin(), dumps.end());
  std::set<std::string> seen;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string path = folder + "/" + list.substr(start, end - start);
    if (known.count(path) != 0 && seen.insert(path).second) taken.push_back(path);
    start = end + 1;
  }
  return taken;
}

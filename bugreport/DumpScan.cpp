/*
 * Finds crash dumps for one scan by walking the dump folder and the matching directories below it.
 * FindNewDumps checks that the folder is a directory, records its device and inode, then Search
 * takes each directory's entries in sorted order. Search recurses through one shared set of
 * directory keys, so a link back up stops the walk.
 */
#include "bugreport/DumpScan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "bugreport/DumpTime.h"
#include "util/StringUtil.h"

namespace {

using DirectoryKey = std::pair<dev_t, ino_t>;

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names in `directory` matching "*.dmp" in any letter case, sorted; empty when
// it cannot be read.
std::vector<std::string> MatchingNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Case-insensitive here, so directories named like "x.DMP" are searched; files still need the
    // exact lower-case check below.
    if (name.size() < 4 || !EqualsNoCase(name.substr(name.size() - 4), ".dmp")) continue;
    names.emplace_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

void Search(const std::string& directory, std::uint32_t last, std::uint32_t now, std::set<DirectoryKey>& searched,
            std::vector<std::string>& found) {
  for (const std::string& name : MatchingNames(directory)) {
    const std::string path = directory + "/" + name;
    struct stat info {};
    // stat follows links; a dangling link fails and is skipped.
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // insert reports false for a device and inode already seen, such as a link to "..", so each
      // directory is searched once.
      if (searched.insert({info.st_dev, info.st_ino}).second) Search(path, last, now, searched, found);
      continue;
    }
    if (!S_ISREG(info.st_mode) || !EndsWith(path, ".dmp")) continue;
    const std::optional<std::uint32_t> time = DumpTimeFromName(path);
    // The window excludes `last` and includes `now`. With last=1700000000, a dump at that second
    // was sent before; one at 1700000001 is chosen.
    if (time && *time > last && *time <= now) found.push_back(path);
  }
}

}  // namespace

std::vector<std::string> FindNewDumps(const std::string& folder, std::uint32_t last, std::uint32_t now) {
  std::vector<std::string> found;
  std::set<DirectoryKey> searched;
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return found;
  searched.insert({info.st_dev, info.st_ino});
  Search(folder, last, now, searched, found);
  return found;
}

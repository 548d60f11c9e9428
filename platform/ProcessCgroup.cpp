/*
 * Gives the service a cgroup v2 group of its own and ends whole groups at once. CurrentCgroupPath
 * turns this process's unified-hierarchy path into a directory under the cgroup2 mount.
 * EnterOwnCgroup makes a child group there, moves the process into it and keeps the parent's
 * cgroup.procs open in g_leaveFd. LeaveServiceCgroup and ServiceCgroupLeaveFd only have an effect
 * after EnterOwnCgroup has succeeded. KillCgroup writes cgroup.kill, polls until the group is
 * empty or time runs out, then removes the directory.
 */
#include "platform/ProcessCgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/FileSystem.h"

namespace {

// cgroup.procs of the group the service was started in, open for writing;
// -1 when the service has no group of its own.
int g_leaveFd = -1;

// Opens without O_CREAT, so a missing control file fails; true only when a single write takes the
// whole text.
bool WriteText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Only a "populated 0" line counts as empty, so an empty or unreadable cgroup.events makes
// KillCgroup wait until its deadline.
bool Populated(const std::string& path) {
  std::string events = ReadWholeFile(path + "/cgroup.events");
  return events.empty() || events.find("populated 0") == std::string::npos;
}

}  // namespace

// Each "0::" line overwrites the last, so the last one wins.
std::string CurrentCgroupPath() {
  // "0::<path>" is the line of the unified hierarchy.
  std::string own;
  std::istringstream groups(ReadWholeFile("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
  }
  // A missing "0::" line or a path not starting with '/' yields the empty result.
  if (own.empty() || own[0] != '/') return std::string();
  // "<id> <parent> <dev> <root> <mount point> <options> ... - cgroup2 ..."
  std::istringstream mounts(ReadWholeFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    std::string relative;
    if (root == "/") {
      relative = own == "/" ? std::string() : own;
    } else if (own == root || own.compare(0, root.size() + 1, root + "/") == 0) {
      relative = own.substr(root.size());
    } else {
      continue;
    }
    // The first cgroup2 mount that covers the path wins. For root "/" at "/sys/fs/cgroup" and own
    // "/x.slice", the result is "/sys/fs/cgroup/x.slice".
    return mountPoint + relative;
  }
  return std::string();
}

bool EnterOwnCgroup(std::string& path) {
  path.clear();
  const std::string current = CurrentCgroupPath();
  if (current.empty()) return false;
  const std::string own = current + "/vovoderoza-" + std::to_string(::getpid());
  if (::mkdir(own.c_str(), 0755) != 0) return false;
  // Without cgroup.kill the group could not be ended in one step.
  struct stat info;
  // Opened before the move, while the path still names the parent, so a later leave needs nothing
  // but a write on this descriptor.
  int leaveFd = ::open((current + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  // Any failure here happens before or instead of the move, so the new group is still empty and
  // rmdir can remove it.
  if (::stat((own + "/cgroup.kill").c_str(), &info) != 0 || leaveFd < 0 ||
      !WriteText(own + "/cgroup.procs", std::to_string(::getpid()))) {
    if (leaveFd >= 0) ::close(leaveFd);
    ::rmdir(own.c_str());
    return false;
  }
  // Set only on success; otherwise it stays -1 and LeaveServiceCgroup returns at once.
  g_leaveFd = leaveFd;
  path = own;
  return true;
}

void LeaveServiceCgroup() noexcept {
  if (g_leaveFd < 0) return;
  // "0" is the writing process itself.
  ssize_t ignored = ::write(g_leaveFd, "0", 1);
  (void)ignored;
}

int ServiceCgroupLeaveFd() noexcept { return g_leaveFd; }

int KillCgroup(const std::string& path, int waitMs, int ignoredPid) {
  std::istringstream procs(ReadWholeFile(path + "/cgroup.procs"));
  int count = 0;
  // Counts the listed pids before the kill, skipping any equal to ignoredPid; processes that join
  // after this read are not counted.
  for (int pid = 0; procs >> pid;) count += pid != ignoredPid ? 1 : 0;
  // On failure the group is neither waited for nor removed.
  if (!WriteText(path + "/cgroup.kill", "1")) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Polls every 20 ms; a waitMs of zero or less means no wait at all.
  while (Populated(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::rmdir(path.c_str());
  return count;
}

#include "service/AccountFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "log/ServiceLog.h"
#include "platform/FileSystem.h"
#include "platform/SystemDirectory.h"

namespace {

struct tagAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::string AccountName(const std::string& account) {
  return account.compare(0, 2, ".\\") == 0 ? account.substr(2) : account;
}

bool LookUp(const std::string& account, tagAccount& found) {
  found.name = AccountName(account);
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(found.name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return false;
  }
  found.uid = result->pw_uid;
  found.gid = result->pw_gid;
  return true;
}

// Walking what the account may already write (logs/ is its own after the
// first install): it can put a symbolic link, or another directory, in the
// place of anything there at any moment. So nothing is reached by a path
// through such a directory: each step opens the next with O_NOFOLLOW from
// the descriptor of the one before, and ownership is changed on what was
// opened. A link is never followed and never changed; a file with more than
// one name (a hard link to a file elsewhere) is left as it is.

// Gives the object `name` in the directory open at `dirFd` (and, for a
// directory with `tree`, everything in it) to the account. `shown` is its
// path for the failure message. Missing, a link or a file of several names:
// nothing done.
int GiveAwayAt(int dirFd, const std::string& name, const std::string& shown, bool tree, const tagAccount& account,
               std::string& failedPath);

int GiveAwayOpened(int fd, const std::string& shown, bool tree, const tagAccount& account, std::string& failedPath) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return (failedPath = shown, errno);
  if (S_ISLNK(info.st_mode)) return 0;
  if (!S_ISDIR(info.st_mode) && (!S_ISREG(info.st_mode) || info.st_nlink > 1)) return 0;
  if ((info.st_uid != account.uid || info.st_gid != account.gid) &&
      ::fchownat(fd, "", account.uid, account.gid, AT_EMPTY_PATH) != 0) {
    failedPath = shown;
    return errno;
  }
  if (!S_ISDIR(info.st_mode) || !tree) return 0;
  // The directory that was opened, read through its own descriptor.
  int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return (failedPath = shown, errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return (failedPath = shown, errno);
  }
  int err = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    err = GiveAwayAt(listFd, child, shown + "/" + child, true, account, failedPath);
    if (err != 0) break;
  }
  ::closedir(dir);
  return err;
}

int GiveAwayAt(int dirFd, const std::string& name, const std::string& shown, bool tree, const tagAccount& account,
               std::string& failedPath) {
  // O_PATH opens a link itself (O_NOFOLLOW), any file without reading it.
  int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : (failedPath = shown, errno);
  struct stat info;
  int err = 0;
  if (::fstat(fd, &info) != 0) {
    err = errno;
    failedPath = shown;
  } else if (S_ISDIR(info.st_mode)) {
    // A directory is opened for reading from the same parent, never through
    // a link; it must be the one just looked at.
    int dir = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again;
    if (dir >= 0 && ::fstat(dir, &again) == 0 && again.st_dev == info.st_dev && again.st_ino == info.st_ino) {
      err = GiveAwayOpened(dir, shown, tree, account, failedPath);
    }
    if (dir >= 0) ::close(dir);
  } else {
    err = GiveAwayOpened(fd, shown, tree, account, failedPath);
  }
  ::close(fd);
  return err;
}

// Gives one path to the account (its last component is never followed); a
// missing one is no failure.
int GiveAway(const std::string& path, const tagAccount& account, std::string& failedPath) {
  return GiveAwayAt(AT_FDCWD, path, path, false, account, failedPath);
}

// The same for a directory and everything in it.
int GiveAwayTree(const std::string& path, const tagAccount& account, std::string& failedPath) {
  return GiveAwayAt(AT_FDCWD, path, path, true, account, failedPath);
}

// A directory made with `mode` when missing.
int MadeDirectory(const std::string& path, mode_t mode, std::string& failedPath) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    failedPath = path;
    return errno;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    failedPath = path;
    return ENOTDIR;
  }
  return 0;
}

// A directory the account owns: made (with `mode`) when missing.
int OwnedDirectory(const std::string& path, mode_t mode, const tagAccount& account, std::string& failedPath) {
  if (int err = MadeDirectory(path, mode, failedPath)) return err;
  return GiveAway(path, account, failedPath);
}

// A file the account owns and appends to: made empty when missing.
int OwnedFile(const std::string& path, const tagAccount& account, std::string& failedPath) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    failedPath = path;
    return errno;
  }
  int err = ::fchown(fd, account.uid, account.gid) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) failedPath = path;
  return err;
}

// Service.ini is read by the service: its group becomes the account's, with
// read access for the group; others get nothing they did not have.
int ReadableProfile(const std::string& path, const tagAccount& account, std::string& failedPath) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  if (info.st_uid == account.uid) return 0;
  if ((info.st_gid != account.gid && ::chown(path.c_str(), static_cast<uid_t>(-1), account.gid) != 0) ||
      ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRGRP) != 0) {
    failedPath = path;
    return errno;
  }
  return 0;
}

// The run-time directory of the service manager is written by root only
// (an earlier install made it writable for an account's group: that is
// taken back); each service has a directory of its own in it, and an
// account of its own owns its service's directory. Root's commands never
// follow what the account puts there.
int RunDirectories(const std::string& systemDir, const std::string& key, const tagAccount& account,
                   std::string& failedPath) {
  const std::string run = systemDir + "/run";
  struct stat info;
  if (::lstat(run.c_str(), &info) != 0) {
    failedPath = run;
    return errno;
  }
  if (!S_ISDIR(info.st_mode)) {
    failedPath = run;
    return ENOTDIR;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (::chmod(run.c_str(), 0755) != 0 || ::chown(run.c_str(), static_cast<uid_t>(-1), 0) != 0)) {
    failedPath = run;
    return errno;
  }
  if (int err = PrepareServiceRunDirectory(systemDir, key, account.uid, account.gid)) {
    failedPath = ServiceRunDirectory(systemDir, key);
    return err;
  }
  return 0;
}

}  // namespace

int PrepareServiceFiles(const std::string& modulePath, const std::string& serviceName, std::string& failedPath) {
  failedPath.clear();
  const std::string exeDir = ParentPath(modulePath);
  const std::string root = ParentPath(exeDir);
  // An executable in a top folder (/bin) has no installation root: its
  // service writes no log.
  if (!root.empty()) {
    if (int err = MadeDirectory(root + "/logs", 0750, failedPath)) return err;
  }
  if (int err = MadeDirectory(exeDir + "/dmp", 0750, failedPath)) return err;
  const std::string exceptionLog = exeDir + "/" + kExceptionLogName;
  int fd = ::open(exceptionLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0 && errno != EEXIST) {
    failedPath = exceptionLog;
    return errno;
  }
  if (fd >= 0) ::close(fd);
  const std::string systemDir = SystemDirectoryPath();
  const std::string key = ServiceKey(serviceName);
  if (int err = PrepareServiceRunDirectory(systemDir, key)) {
    failedPath = ServiceRunDirectory(systemDir, key);
    return err;
  }
  return 0;
}

int PrepareAccountFiles(const std::string& account, const std::string& modulePath, const std::string& serviceName,
                        std::string& failedPath) {
  failedPath.clear();
  tagAccount target;
  if (!LookUp(account, target)) {
    failedPath = AccountName(account);
    return EINVAL;
  }
  if (target.uid == ::geteuid()) return 0;  // the installer's own files are its already

  const std::string exeDir = ParentPath(modulePath);
  const std::string root = ParentPath(exeDir);
  const std::string logs = root + "/logs";
  if (int err = OwnedDirectory(logs, 0750, target, failedPath)) return err;
  for (const char* suffix : {".log", ".runs"}) {
    if (int err = GiveAway(logs + "/" + serviceName + suffix, target, failedPath)) return err;
  }
  if (int err = OwnedDirectory(logs + "/runs", 0750, target, failedPath)) return err;
  if (int err = GiveAwayTree(logs + "/runs", target, failedPath)) return err;
  if (int err = GiveAwayTree(logs + "/bak", target, failedPath)) return err;
  if (int err = OwnedDirectory(exeDir + "/dmp", 0750, target, failedPath)) return err;
  if (int err = GiveAwayTree(exeDir + "/dmp", target, failedPath)) return err;
  if (int err = OwnedFile(exeDir + "/" + kExceptionLogName, target, failedPath)) return err;
  if (int err = ReadableProfile(exeDir + "/Service.ini", target, failedPath)) return err;

  const std::string systemDir = SystemDirectoryPath();
  const std::string key = ServiceKey(serviceName);
  if (int err = RunDirectories(systemDir, key, target, failedPath)) return err;
  for (const char* suffix : {".lock", ".status", ".pid", ".ctl", ".failed"}) {
    if (int err = GiveAway(ServiceRunPath(systemDir, key, suffix), target, failedPath)) return err;
  }
  return 0;
}

void AccountUnitNames(const std::string& account, std::string& user, std::string& group) {
  user.clear();
  group.clear();
  if (account.empty() || account == "LocalSystem") return;
  tagAccount found;
  if (!LookUp(account, found)) {
    user = AccountName(account);  // systemd says so when the unit starts
    return;
  }
  if (found.uid == 0) return;
  user = found.name;
  group = std::to_string(found.gid);
  std::vector<char> buffer(16384);
  ::group entry;
  ::group* result = nullptr;
  if (getgrgid_r(found.gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    group = result->gr_name;
  }
}

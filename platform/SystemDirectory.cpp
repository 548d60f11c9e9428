/*
 * Derives every path under the system directory and does the file work on them: it creates the
 * directory tree and its event log registry key, finds a part this process cannot write, builds
 * service keys and run paths, and replaces or reads whole files. The directory comes from the
 * environment on each call rather than being stored. The path helpers only join strings.
 * PrepareServiceRunDirectory, ReplaceFileContent and ReadFileContent open with O_NOFOLLOW and then
 * work on the descriptor, so a link put in a path's place is not followed. Each step that touches
 * the file system returns 0 or an errno value.
 */
#include "platform/SystemDirectory.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/Registry.h"

// An empty VR_SYSTEM_DIR counts as unset and gives the default.
std::string SystemDirectoryPath() {
  const char* dir = std::getenv(kSystemDirEnv);
  if (dir != nullptr && *dir != '\0') return dir;
  return kDefaultSystemDir;
}

bool SystemDirectoryOverridden() {
  const char* dir = std::getenv(kSystemDirEnv);
  return dir != nullptr && *dir != '\0';
}

namespace {

// Mode 0755 is further narrowed by the umask. An entry that is already there counts as success.
int MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Starts the search at index 1 so a leading '/' gives no empty prefix. For example, "/a/b/c" makes
// "/a", then "/a/b", then "/a/b/c", and stops at the first error.
int MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (int err = MakeDir(path.substr(0, slash))) return err;
  }
  return MakeDir(path);
}

}  // namespace

int PrepareSystemDirectory(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  // The "" part comes first, so the directory itself exists before its children.
  for (const char* part : {"", "/services", "/run", "/registry"}) {
    if (int err = MakeDirs(dir + part)) return err;
  }
  std::unique_ptr<CRegistryKey> key;
  // When the first Open, with false, succeeds, the key is left as it is. Only otherwise is it
  // opened with true and given an empty Sources list, so an existing list of sources is kept.
  if (CRegistryKey::Open(dir, kEventLogKey + std::string("\\Application"), false, key) == 0) return 0;
  if (int err = CRegistryKey::Open(dir, kEventLogKey + std::string("\\Application"), true, key)) return err;
  return key->SetValue("Sources", REG_MULTI_SZ, EncodeMultiString({}));
}

std::string ServiceKey(const std::string& serviceName) {
  // These names are rejected because the key becomes a file and directory name under services/ and
  // run/.
  if (serviceName.empty() || serviceName.size() > 256 || serviceName == "." || serviceName == "..") return {};
  std::string key;
  for (char c : serviceName) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    // Lower-cases ASCII only, and bytes above 0x7f pass unchanged, so "MySvc" and "MYSVC" both
    // give "mysvc".
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

std::string UnwritableSystemPath(const std::string& dir) {
  auto exists = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
  };
  std::string existing = dir;
  // Walks up to the nearest existing ancestor. For example, with only "/x" existing, "/x/y/z"
  // becomes "/x/y" and then "/x". A path with no '/' after its first byte ends at "/".
  while (existing.size() > 1 && !exists(existing)) {
    size_t slash = existing.rfind('/');
    existing = slash == 0 || slash == std::string::npos ? "/" : existing.substr(0, slash);
  }
  // While `dir` is missing, only that ancestor is checked, since everything else would be created
  // under it.
  if (existing != dir) return ::access(existing.c_str(), W_OK) == 0 ? std::string() : existing;
  for (const char* part : {"", "/services", "/run", "/registry", "/services.lock"}) {
    std::string path = dir + part;
    // A part that does not exist yet is not reported, since it will be created.
    if (exists(path) && ::access(path.c_str(), W_OK) != 0) return path;
  }
  return std::string();
}

std::string ServiceRecordPath(const std::string& dir, const std::string& key) {
  return dir + "/services/" + key + ".service";
}

std::string ServiceRunDirectory(const std::string& dir, const std::string& key) { return dir + "/run/" + key; }

std::string ServiceRunPath(const std::string& dir, const std::string& key, const char* suffix) {
  return ServiceRunDirectory(dir, key) + "/" + key + suffix;
}

// Creates the directory first, then opens it. O_DIRECTORY rejects a non-directory, and O_NOFOLLOW
// turns a symlink into ELOOP, which is reported as ENOTDIR.
int PrepareServiceRunDirectory(const std::string& dir, const std::string& key, uid_t owner, gid_t group) {
  const std::string path = ServiceRunDirectory(dir, key);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  // Changed through what was opened: never through a link put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  struct stat info;
  int err = ::fstat(fd, &info) == 0 ? 0 : errno;
  // fchown runs only when an owner was given and the current owner or group differs, so a
  // directory that is already right is not touched.
  if (err == 0 && owner != static_cast<uid_t>(-1) && (info.st_uid != owner || info.st_gid != group) &&
      ::fchown(fd, owner, group) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

std::string WinIniPath() { return SystemDirectoryPath() + "/win.ini"; }

int ReplaceFileContent(const std::string& path, const std::string& data) {
  int fd = -1;
  std::string temp;
  // Tries up to 16 random names. Only EEXIST leads to another try; any other open error or a short
  // getrandom ends at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return EIO;
    char suffix[32];
    // The suffix is ".tmp." plus 16 hex digits, 21 characters, which fits in 32 with its NUL.
    std::snprintf(suffix, sizeof suffix, ".tmp.%016llx", static_cast<unsigned long long>(random));
    temp = path + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  // Closes and removes the temporary file on every failure after it was created.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  size_t done = 0;
  // write may take only part of the data, so the loop resumes at `done`, and EINTR retries.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The temporary file is in the same directory as `path`, so rename replaces it in one step. A
  // failed close also abandons the temporary file.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  return 0;
}

int ReadFileContent(const std::string& path, std::string& data) {
  // Cleared first, so a failure before the first read leaves `data` empty.
  data.clear();
  // Not blocking: a pipe put in a file's place must not hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info;
  // The type is checked on the opened descriptor, so a FIFO, device or directory gives EINVAL
  // without being read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    // A read of 0 bytes is end of file.
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

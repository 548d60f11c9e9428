#include "platform/SystemDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/Registry.h"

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

int MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return errno;
}

int MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (int err = MakeDir(path.substr(0, slash))) return err;
  }
  return MakeDir(path);
}

}  // namespace

int PrepareSystemDirectory(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  for (const char* part : {"", "/services", "/run", "/registry"}) {
    if (int err = MakeDirs(dir + part)) return err;
  }
  std::unique_ptr<CRegistryKey> key;
  if (CRegistryKey::Open(dir, kEventLogKey + std::string("\\Application"), false, key) == 0) return 0;
  if (int err = CRegistryKey::Open(dir, kEventLogKey + std::string("\\Application"), true, key)) return err;
  return key->SetValue("Sources", REG_MULTI_SZ, EncodeMultiString({}));
}

std::string ServiceKey(const std::string& serviceName) {
  if (serviceName.empty() || serviceName.size() > 256 || serviceName == "." || serviceName == "..") return {};
  std::string key;
  for (char c : serviceName) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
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
  while (existing.size() > 1 && !exists(existing)) {
    size_t slash = existing.rfind('/');
    existing = slash == 0 || slash == std::string::npos ? "/" : existing.substr(0, slash);
  }
  if (existing != dir) return ::access(existing.c_str(), W_OK) == 0 ? std::string() : existing;
  for (const char* part : {"", "/services", "/run", "/registry", "/services.lock"}) {
    std::string path = dir + part;
    if (exists(path) && ::access(path.c_str(), W_OK) != 0) return path;
  }
  return std::string();
}

std::string ServiceRecordPath(const std::string& dir, const std::string& key) {
  return dir + "/services/" + key + ".service";
}

std::string ServiceRunPath(const std::string& dir, const std::string& key, const char* suffix) {
  return dir + "/run/" + key + suffix;
}

std::string WinIniPath() { return SystemDirectoryPath() + "/win.ini"; }

int ReplaceFileContent(const std::string& path, const std::string& data) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  return 0;
}

int ReadFileContent(const std::string& path, std::string& data) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

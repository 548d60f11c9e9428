/*
 * Keeps each installed service's configuration as a text record of Name=value lines in
 * <dir>/services/<key>.service. SerializeServiceRecord writes the fields in a fixed order, with
 * one Dependency line per entry. ParseServiceRecord reads them back through ForEachKeyValueLine
 * and ignores names it does not know. CreateServiceRecord claims a key with an exclusive create
 * before writing, while UpdateServiceRecord simply overwrites; both write the text through
 * ReplaceFileContent. CServiceDatabaseLock serializes installers with flock on services.lock,
 * retrying until a deadline.
 */
#include "platform/ServiceDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/KeyValueLines.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"

namespace {

// Escaping CR and LF keeps every value on one line, and doubling backslashes lets Unescape tell
// escapes from literal ones; for example C:\x followed by a newline is written as C:\\x\n.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash before any other character yields that character, and a lone trailing backslash
    // is kept.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Reads leading decimal digits and stops at the first other character, so "12x" gives 12 and "" or
// "x" gives 0; larger numbers wrap modulo 2^32.
uint32_t Number(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string SerializeServiceRecord(const tagServiceConfig& c) {
  std::string text;
  auto line = [&text](const char* name, const std::string& value) { text += std::string(name) + "=" + Escape(value) + "\n"; };
  line("Name", c.serviceName);
  line("DisplayName", c.displayName);
  line("ImagePath", c.imagePath);
  line("Type", std::to_string(c.serviceType));
  line("StartType", std::to_string(c.startType));
  line("ErrorControl", std::to_string(c.errorControl));
  line("LoadOrderGroup", c.loadOrderGroup);
  for (const std::string& d : c.dependencies) line("Dependency", d);
  line("Account", c.account);
  line("Description", c.description);
  line("DeletePending", c.deletePending ? "1" : "0");
  return text;
}

bool ParseServiceRecord(const std::string& text, tagServiceConfig& c) {
  // Starting from a default config means missing fields keep their defaults, Dependency lines
  // accumulate in order, and a repeated single field keeps its last value.
  c = tagServiceConfig();
  ForEachKeyValueLine(text, [&c](std::string_view name, std::string_view escaped) {
    std::string value = Unescape(std::string(escaped));
    if (name == "Name") c.serviceName = value;
    else if (name == "DisplayName") c.displayName = value;
    else if (name == "ImagePath") c.imagePath = value;
    else if (name == "Type") c.serviceType = Number(value);
    else if (name == "StartType") c.startType = Number(value);
    else if (name == "ErrorControl") c.errorControl = Number(value);
    else if (name == "LoadOrderGroup") c.loadOrderGroup = value;
    else if (name == "Dependency") c.dependencies.push_back(value);
    else if (name == "Account") c.account = value;
    else if (name == "Description") c.description = value;
    else if (name == "DeletePending") c.deletePending = value == "1";
  });
  // Only a record with a non-empty Name is accepted; ReadServiceRecord turns a rejected one into
  // EIO.
  return !c.serviceName.empty();
}

int ReadServiceRecord(const std::string& dir, const std::string& key, tagServiceConfig& config) {
  std::string text;
  if (int err = ReadFileContent(ServiceRecordPath(dir, key), text)) return err;
  return ParseServiceRecord(text, config) ? 0 : EIO;
}

int CreateServiceRecord(const std::string& dir, const std::string& key, const tagServiceConfig& config) {
  std::string path = ServiceRecordPath(dir, key);
  // The exclusive creation claims the key; the content follows by rename.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EEXIST) return errno;
    tagServiceConfig existing;
    // When the existing record can't be read, the key is still reported as taken.
    if (ReadServiceRecord(dir, key, existing) == 0 && existing.deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
    return ERROR_SERVICE_EXISTS;
  }
  ::close(fd);
  int err = ReplaceFileContent(path, SerializeServiceRecord(config));
  // Removing the claimed file on failure frees the key, since an empty file left there would keep
  // making CreateServiceRecord report ERROR_SERVICE_EXISTS.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

int UpdateServiceRecord(const std::string& dir, const std::string& key, const tagServiceConfig& config) {
  // No existence check is made, so this also writes a record for a key that has none.
  return ReplaceFileContent(ServiceRecordPath(dir, key), SerializeServiceRecord(config));
}

int RemoveServiceRecord(const std::string& dir, const std::string& key) {
  return ::unlink(ServiceRecordPath(dir, key).c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> ListServiceKeys(const std::string& dir) {
  std::vector<std::string> keys;
  DIR* d = ::opendir((dir + "/services").c_str());
  if (d == nullptr) return keys;
  const std::string suffix = ".service";
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    // Only names longer than ".service" that end in it count, so a file named just ".service" and
    // all other files are skipped.
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      keys.push_back(file.substr(0, file.size() - suffix.size()));
    }
  }
  ::closedir(d);
  // Sorted by key, which is the file name, in std::string byte order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

int CServiceDatabaseLock::Acquire(const std::string& dir, int waitMs) {
  Release();
  int fd = ::open((dir + "/services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // With waitMs of 0 or less, flock is still tried once before EAGAIN.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return EAGAIN;
    }
    // flock has no timed wait, so a non-blocking attempt is repeated every 20 ms until the
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
  return 0;
}

void CServiceDatabaseLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

/*
 * Keeps a service's run-time state in two files under its run directory: a "Name=value" status
 * record and a lock file whose open-file-description write lock marks the service's process as
 * alive. SerializeServiceStatus writes one line per status field and ParseServiceStatus reads them
 * back through ForEachKeyValueLine; the Read and Write functions pair these with the ".status"
 * path. TakeLivenessLock and ServiceProcessAlive both open the ".lock" file through OpenLockFile:
 * the first sets the lock, the second only tests for it.
 */
#include "platform/ServiceRunState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/KeyValueLines.h"
#include "platform/SystemDirectory.h"

namespace {

// Reads an optional '-' and then leading digits, stopping at the first non-digit, so "12x" gives
// 12 and "" or "abc" gives 0. Adding digits stops once the value passes 0xFFFFFFFF, so an overlong
// run of digits cannot overflow long long.
long long Number(const std::string& text) {
  long long value = 0;
  bool negative = !text.empty() && text[0] == '-';
  for (size_t i = negative ? 1 : 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 0xFFFFFFFFLL) break;
  }
  return negative ? -value : value;
}

// A zero start and length from SEEK_SET cover the whole file however far it grows; the same record
// serves as the probe for F_OFD_GETLK and the request for F_OFD_SETLK.
struct flock WholeFileWriteLock() {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

std::string SerializeServiceStatus(const tagServiceStatus& s) {
  return "Type=" + std::to_string(s.serviceType) + "\nState=" + std::to_string(s.currentState) +
         "\nControlsAccepted=" + std::to_string(s.controlsAccepted) + "\nWin32ExitCode=" +
         std::to_string(s.win32ExitCode) + "\nSpecificExitCode=" + std::to_string(s.serviceSpecificExitCode) +
         "\nCheckPoint=" + std::to_string(s.checkPoint) + "\nWaitHint=" + std::to_string(s.waitHint) +
         "\nProcessId=" + std::to_string(s.processId) + "\n";
}

bool ParseServiceStatus(const std::string& text, tagServiceStatus& s) {
  // Resetting first leaves every field missing from the text at its default instead of the
  // caller's old value.
  s = tagServiceStatus();
  bool sawState = false;
  ForEachKeyValueLine(text, [&](std::string_view name, std::string_view value) {
    // Unknown names are ignored and a repeated name keeps its last value; the uint32_t cast turns
    // "-1" into 0xFFFFFFFF.
    long long v = Number(std::string(value));
    uint32_t u = static_cast<uint32_t>(v);
    if (name == "Type") s.serviceType = u;
    else if (name == "State") { s.currentState = u; sawState = true; }
    else if (name == "ControlsAccepted") s.controlsAccepted = u;
    else if (name == "Win32ExitCode") s.win32ExitCode = u;
    else if (name == "SpecificExitCode") s.serviceSpecificExitCode = u;
    else if (name == "CheckPoint") s.checkPoint = u;
    else if (name == "WaitHint") s.waitHint = u;
    else if (name == "ProcessId") s.processId = static_cast<int>(v);
  });
  // Text with no State line, or a State outside 1 to 7, is refused.
  return sawState && s.currentState >= SERVICE_STOPPED && s.currentState <= SERVICE_PAUSED;
}

int ReadStatusFile(const std::string& dir, const std::string& key, tagServiceStatus& status) {
  std::string text;
  if (int err = ReadFileContent(ServiceRunPath(dir, key, ".status"), text)) return err;
  // A file that reads but does not parse comes back as EIO, apart from the read's own errors such
  // as ENOENT.
  return ParseServiceStatus(text, status) ? 0 : EIO;
}

int WriteStatusFile(const std::string& dir, const std::string& key, const tagServiceStatus& status) {
  return ReplaceFileContent(ServiceRunPath(dir, key, ".status"), SerializeServiceStatus(status));
}

namespace {

// Opens the liveness lock file: never through a link, only a regular file
// (the run directory may be another account's).
int OpenLockFile(const std::string& dir, const std::string& key, int flags) {
  int fd = ::open(ServiceRunPath(dir, key, ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

bool ServiceProcessAlive(const std::string& dir, const std::string& key) {
  int fd = OpenLockFile(dir, key, 0);
  if (fd < 0) return false;
  struct flock lock = WholeFileWriteLock();
  // F_OFD_GETLK leaves l_type at F_UNLCK only when the write lock could be placed; any other value
  // means some open description holds a conflicting lock. A missing lock file already returned
  // false above.
  bool alive = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return alive;
}

int TakeLivenessLock(const std::string& dir, const std::string& key, int& error) {
  error = 0;
  int fd = OpenLockFile(dir, key, O_CREAT);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    // EAGAIN and EACCES both mean another holder, folded into one value for callers. On success
    // the caller owns the descriptor, and the lock stays until that description is closed.
    error = (errno == EAGAIN || errno == EACCES) ? EWOULDBLOCK : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

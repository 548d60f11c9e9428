#include "log/ServiceLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <new>

#include "log/FormatString.h"
#include "platform/FileSystem.h"
#include "platform/SystemErrors.h"

namespace {

// Guards the appending of a line to the service log: opening, writing and
// closing the file. Nothing else runs under it.
std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// Guards the two location settings below.
struct LogLocation {
  std::mutex lock;
  std::string exeDir;
  std::string serviceName = "Tessel_Task";
};

LogLocation& Location() {
  static LogLocation location;
  return location;
}

// Opens `path` for appending, created when missing, never truncated, and
// takes an exclusive lock on it without waiting: a file that another process
// holds locked counts as a file that cannot be opened. Returns -1 with errno
// set on failure.
int OpenExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes all of `data`; false with errno set when the system refuses.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FailureDescription(const std::string& path, int err) {
  std::string cause = err == EWOULDBLOCK ? "the file is locked by another process" : SystemErrorText(err);
  return FitCapacity(path + ": " + cause, 1024);
}

}  // namespace

void SetLogExecutableDir(const std::string& exeDir) {
  std::lock_guard guard(Location().lock);
  Location().exeDir = exeDir;
}

void SetLogServiceName(const std::string& serviceName) {
  std::lock_guard guard(Location().lock);
  Location().serviceName = serviceName;
}

std::string ServiceLogPath() {
  std::string exeDir;
  std::string serviceName;
  {
    std::lock_guard guard(Location().lock);
    exeDir = Location().exeDir;
    serviceName = Location().serviceName;
  }
  std::string root = ParentPath(exeDir);
  if (root.size() <= 1) return std::string();
  std::string logsDir = root + "/logs";
  if (PathExists(logsDir)) return logsDir + "/" + serviceName + ".log";
  return exeDir + "/" + serviceName + ".log";
}

std::string ExceptionLogPath() {
  std::lock_guard guard(Location().lock);
  return Location().exeDir + "/VovodeRozaException.log";
}

void WriteExceptionLog(std::string text) {
  std::string path = ExceptionLogPath();
  int fd = OpenExclusive(path);
  if (fd < 0) return;
  std::string line = LocalTimeText() + " " + text + "\r\n";
  WriteAll(fd, line);
  ::close(fd);
}

void WriteLog(unsigned capacity, const char* format, ...) {
  try {
    if (capacity == 0) capacity = 1024;
    va_list args;
    va_start(args, format);
    std::string message = FormatStringV(format, args);
    va_end(args);

    std::string line = LocalTimeText() + " " + FitCapacity(std::move(message), capacity);
    if (line.back() != '\n') line += "\r\n";
    std::string path = ServiceLogPath();
    if (path.empty()) return;

    std::lock_guard guard(LogLock());
    int fd = OpenExclusive(path);
    if (fd < 0) {
      WriteExceptionLog(FormatString("Open Log File Failed: %s", FailureDescription(path, errno).c_str()));
      return;
    }
    bool written = WriteAll(fd, line);
    int err = errno;
    ::close(fd);
    if (!written) WriteExceptionLog(FormatString("Write Log File Failed: %s", FailureDescription(path, err).c_str()));
  } catch (const std::bad_alloc&) {
    try {
      WriteExceptionLog("CMemoryException Happened");
    } catch (const std::bad_alloc&) {
      // Nothing is left to report with.
    }
  }
}

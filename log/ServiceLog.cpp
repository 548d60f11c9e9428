#include "log/ServiceLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>

#include "log/FormatString.h"
#include "log/WholeWrite.h"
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
  // Readable by the owner's group (administrators), not by every user: lines
  // carry task names, command lines and database errors.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The lines of the service log that could not be written.
CLostWrites& LostLines() {
  static CLostWrites lost;
  return lost;
}

// `text` with every control character written visibly: CR as "\\r", LF as
// "\\n", tab as "\\t", the others (and DEL) as "\\xHH". Messages embed texts
// from outside (database error texts that quote a value, a child's output,
// datagrams, file names); written raw, a CR LF in them would start a line
// that looks like one of the service's own. Bytes from 0x80 on (UTF-8 or GBK
// characters) stay as they are.
std::string EscapeControls(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The message as one line: control characters inside it escaped, and a line
// end of its own ("\n" or "\r\n" at its very end) kept as it is.
std::string OneLine(std::string_view message) {
  size_t end = message.size();
  if (end > 0 && message[end - 1] == '\n') {
    --end;
    if (end > 0 && message[end - 1] == '\r') --end;
  }
  return EscapeControls(message.substr(0, end)) + std::string(message.substr(end));
}

std::string FailureDescription(const std::string& path, int err) {
  std::string cause = err == EWOULDBLOCK ? "the file is locked by another process" : SystemErrorText(err);
  return FitCapacity(path + ": " + cause, 1024);
}

// Where the lines of this thread are noted (CLastLogMessage), or nowhere.
thread_local std::string* t_lastMessage = nullptr;

}  // namespace

CLastLogMessage::CLastLogMessage() : previous_(t_lastMessage) { t_lastMessage = &text_; }
CLastLogMessage::~CLastLogMessage() { t_lastMessage = previous_; }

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
  return Location().exeDir + "/" + kExceptionLogName;
}

void WriteExceptionLog(std::string text) {
  std::string path = ExceptionLogPath();
  int fd = OpenExclusive(path);
  if (fd < 0) return;
  std::string line = LocalTimeText() + " " + EscapeControls(text) + "\r\n";
  AppendWhole(fd, line);
  ::close(fd);
}

void WriteLog(unsigned capacity, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    std::string message = FormatStringV(format, args);
    va_end(args);
    WriteLogMessage(capacity, std::move(message));
  } catch (const std::bad_alloc&) {
    try {
      WriteExceptionLog("CMemoryException Happened");
    } catch (const std::bad_alloc&) {
      // Nothing is left to report with.
    }
  }
}

void WriteLogMessage(unsigned capacity, std::string message) {
  try {
    if (capacity == 0) capacity = 1024;
    std::string line = LocalTimeText() + " " + OneLine(FitCapacity(std::move(message), capacity));
    if (t_lastMessage != nullptr) {
      size_t end = line.size();
      while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
      const size_t stamp = line.find(' ', line.find(' ') + 1) + 1;  // after "date time "
      t_lastMessage->assign(line, stamp, end - stamp);
    }
    if (line.back() != '\n') line += "\r\n";
    std::string path = ServiceLogPath();
    if (path.empty()) return;

    std::lock_guard guard(LogLock());
    int fd = OpenExclusive(path);
    if (fd < 0) {
      WriteExceptionLog(FormatString("Open Log File Failed: %s", FailureDescription(path, errno).c_str()));
      return;
    }
    // Lines lost to a full disk are said once writing works again, before
    // the line that found it working.
    int lostError = 0;
    std::uint64_t lost = LostLines().Take(lostError);
    if (lost != 0) {
      std::string notice = LocalTimeText() + " " +
                           FormatString("此前有%llu行日志因写入失败(%s)未能写入", static_cast<unsigned long long>(lost),
                                        SystemErrorText(lostError).c_str()) +
                           "\r\n";
      if (AppendWhole(fd, notice) != 0) LostLines().Restore(lost, lostError);
    }
    int err = AppendWhole(fd, line);
    ::close(fd);
    // The first line of a series that cannot be written says so in the
    // exception log (elsewhere, beside the executable); the rest are counted.
    if (err != 0 && LostLines().Lost(err)) {
      WriteExceptionLog(FormatString("Write Log File Failed: %s", FailureDescription(path, err).c_str()));
    }
  } catch (const std::bad_alloc&) {
    try {
      WriteExceptionLog("CMemoryException Happened");
    } catch (const std::bad_alloc&) {
      // Nothing is left to report with.
    }
  }
}

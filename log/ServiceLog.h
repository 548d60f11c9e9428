#pragma once
// The service log and the exception log.
//
// The service log is one file per service name, appended line by line for
// the life of the installation and never rotated: <root>/logs/<name>.log when
// <root>/logs exists, else <exeDir>/<name>.log, where <root> is the parent of
// the executable's directory. When <root> would be empty or one character
// long (an executable in a top-level directory) nothing is written.
//
// Each line is the local time "%Y-%m-%d %H:%M:%S", a blank and the message,
// ending in CR LF unless the message already ends in LF. The file is opened,
// appended to and closed for every line under the log lock, so lines from
// concurrent threads (and from cooperating processes, which take the same
// advisory lock on the file) never interleave.
//
// When the service log cannot be opened, the failure is written to the
// exception log <exeDir>/VovodeRozaException.log. No logging failure is ever
// reported to the caller.
//
// A line is written whole by one write, or not at all (log/WholeWrite.h):
// on a full disk no line is cut or glued to the next. Lines that could not
// be written are counted; the first line written after them says how many
// ("此前有N行日志因写入失败(<cause>)未能写入"), and the first of a series
// is noted in the exception log.

#include <string>

// The exception log's file name, beside the executable.
inline constexpr char kExceptionLogName[] = "VovodeRozaException.log";

// Where the files are: the executable's directory (no trailing "/") and the
// service name that names the log file. Safe to call from any thread; later
// lines follow the new values.
void SetLogExecutableDir(const std::string& exeDir);
void SetLogServiceName(const std::string& serviceName);

// The service log's path for the current settings, or empty when nothing is
// written.
std::string ServiceLogPath();
std::string ExceptionLogPath();

// Formats the printf-style message into a buffer of `capacity` bytes (NUL
// included; 0 means 1024), cutting a longer message at a character boundary,
// and appends it as one line to the service log.
void WriteLog(unsigned capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// While it lives, keeps the message (without the time stamp) of the last
// line the creating thread wrote: the start routine reports with it why the
// service could not start. Lines of other threads are not seen.
class CLastLogMessage {
 public:
  CLastLogMessage();
  ~CLastLogMessage();
  CLastLogMessage(const CLastLogMessage&) = delete;
  CLastLogMessage& operator=(const CLastLogMessage&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* previous_;
};

// The same for a message formatted already (bytes as they are, NUL
// included: a NUL is written as "\x00" like other control characters).
void WriteLogMessage(unsigned capacity, std::string message);

// Appends `text` unchanged, with time stamp and CR LF, to the exception log.
// Silently does nothing when that file cannot be opened.
void WriteExceptionLog(std::string text);

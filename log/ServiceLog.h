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

#include <string>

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

// Appends `text` unchanged, with time stamp and CR LF, to the exception log.
// Silently does nothing when that file cannot be opened.
void WriteExceptionLog(std::string text);

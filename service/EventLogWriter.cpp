/*
 * Reports each event twice: once to the system log, with the message-table text in the locale's
 * language, and once as a mirror line in the service log. The mirror line is written even when the
 * system log refused the event. The two error helpers only build a one- or two-string insertion
 * list for Report.
 */
#include "service/EventLogWriter.h"

#include "log/ServiceLog.h"
#include "platform/SystemLog.h"
#include "service/MessageTable.h"

bool CEventLogWriter::Report(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings) {
  std::lock_guard guard(lock_);
  // Any type other than error or warning becomes information, including an unknown value.
  int severity = type == EVENTLOG_ERROR_TYPE     ? kSystemLogError
                 : type == EVENTLOG_WARNING_TYPE ? kSystemLogWarning
                                                 : kSystemLogInformation;
  // An empty source name falls back to the log name, "Application" by default.
  std::string source = sourceName.empty() ? logName : sourceName;
  bool written = WriteSystemLog(source, severity, FormatEventMessage(eventId, strings, SelectMessageLanguage())) == 0;

  std::string mirror = EventMirrorText(eventId);
  // Only the first insertion string is mirrored. ReportErrorTextNumber(id, "open", 5) logs the
  // mirror text followed by "(open)"; for an id without mirror text the line is just "(open)".
  if (!strings.empty()) mirror += "(" + strings[0] + ")";
  WriteLog(1024, "%s", mirror.c_str());
  return written;
}

bool CEventLogWriter::ReportErrorNumber(uint32_t eventId, int number) {
  return Report(EVENTLOG_ERROR_TYPE, eventId, {std::to_string(number)});
}

bool CEventLogWriter::ReportErrorTextNumber(uint32_t eventId, const std::string& text, int number) {
  return Report(EVENTLOG_ERROR_TYPE, eventId, {text, std::to_string(number)});
}

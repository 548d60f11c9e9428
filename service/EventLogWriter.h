#pragma once
// Reports events: each into the system log (platform/SystemLog.h) with its
// message-table text in the language of the locale, and each mirrored into
// the service log as its mirror text followed by "(first insertion string)",
// also when the system log refuses it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

class CEventLogWriter {
 public:
  explicit CEventLogWriter(std::string source, std::string log = "Application")
      : sourceName(std::move(source)), logName(std::move(log)) {}

  // Writes one event; true when the system log took it. One report at a time
  // proceeds, from whichever thread.
  bool Report(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings);
  // An error event with `number` formatted "%d" as its one insertion string.
  bool ReportErrorNumber(uint32_t eventId, int number);
  // An error event with `text` and `number` ("%d") as its insertion strings.
  bool ReportErrorTextNumber(uint32_t eventId, const std::string& text, int number);

  std::string serverName;  // empty: this machine (the only one reachable)
  std::string sourceName;  // the system log's tag of the entries
  std::string logName;

 private:
  std::mutex lock_;  // one report at a time
};

#pragma once
// Lines that events from outside may repeat without end (the same missing
// script on every reload the web application asks for) are written once per
// window (10 minutes) instead of every time: a message met again within the
// window is only counted, and when it comes again after the window it is
// written with the count of the times it was left out:
// "<message>（此前10分钟内另有N次相同记录未写入）".
//
// Thread-safe: one lock guards the table of recent messages; it is never
// held while a line is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class CRepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CRepeatedLines(std::chrono::seconds window = std::chrono::minutes(10),
                          std::function<Clock::time_point()> clock = Clock::now);

  // The text to write for `message` now: empty when it is left out.
  std::string Admit(const std::string& message);

 private:
  struct tagSeen {
    Clock::time_point written;
    std::uint64_t leftOut = 0;
  };
  const std::chrono::seconds window_;
  const std::function<Clock::time_point()> clock_;
  std::mutex lock_;
  std::unordered_map<std::string, tagSeen> seen_;  // guarded by lock_
};

// Formats the message as WriteLog does and writes it through the process's
// one CRepeatedLines.
void WriteLogLimited(unsigned capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a message formatted already.
void WriteLogMessageLimited(unsigned capacity, std::string message);

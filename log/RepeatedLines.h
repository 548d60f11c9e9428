#pragma once
// Lines that events from outside may repeat without end (the same missing
// script on every reload the web application asks for) are written once per
// window (10 minutes) instead of every time: a message met again within the
// window is only counted, and when it comes again after the window it is
// written with the count of the times it was left out since it was last
// written, M minutes before: "<message>（此前M分钟内另有N次相同记录未写入）".
// A count whose message does not come back is written all the same, once its
// window has passed (Due: with the next limited line of any message, and at
// the service's end).
//
// Thread-safe: one lock guards the table of recent messages; it is never
// held while a line is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CRepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CRepeatedLines(std::chrono::seconds window = std::chrono::minutes(10),
                          std::function<Clock::time_point()> clock = Clock::now);

  // The text to write for `message` now: empty when it is left out.
  std::string Admit(const std::string& message);
  // The lines for the messages left out whose window has passed without
  // their coming back (all left-out counts with `all`, at the end); their
  // counts start again.
  std::vector<std::string> Due(bool all = false);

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
// Writes every count still left out (the service's end).
void WriteRepeatedLinesLeftOut();

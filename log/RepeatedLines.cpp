#include "log/RepeatedLines.h"

#include <algorithm>
#include <cstdarg>
#include <new>

#include "log/FormatString.h"
#include "log/ServiceLog.h"

namespace {

// More different messages than this within one window: the oldest are
// forgotten (and may be written again early).
constexpr std::size_t kMostMessages = 1000;

CRepeatedLines& ProcessLines() {
  static CRepeatedLines* lines = new CRepeatedLines;  // used until the process ends
  return *lines;
}

// "<message>（此前M分钟内另有N次相同记录未写入）": M the whole minutes since
// the message was last written (at least one).
std::string WithCount(const std::string& message, std::chrono::steady_clock::duration since, std::uint64_t leftOut) {
  const long long minutes = std::max<long long>(1, std::chrono::duration_cast<std::chrono::minutes>(since).count());
  return message + FormatString("（此前%lld分钟内另有%llu次相同记录未写入）", minutes,
                                static_cast<unsigned long long>(leftOut));
}

// Writes `line` uncut. Its length is taken before the text is moved into
// the call: the order in which a call's arguments are made is not fixed.
void WriteWhole(std::string line) {
  const unsigned capacity = static_cast<unsigned>(line.size()) + 1;
  WriteLogMessage(capacity, std::move(line));
}

}  // namespace

CRepeatedLines::CRepeatedLines(std::chrono::seconds window, std::function<Clock::time_point()> clock)
    : window_(window), clock_(std::move(clock)) {}

std::string CRepeatedLines::Admit(const std::string& message) {
  const Clock::time_point now = clock_();
  std::lock_guard guard(lock_);
  if (seen_.size() >= kMostMessages) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = now - it->second.written >= window_ ? seen_.erase(it) : std::next(it);
    }
    if (seen_.size() >= kMostMessages) seen_.clear();
  }
  auto found = seen_.find(message);
  if (found == seen_.end()) {
    seen_.emplace(message, tagSeen{now, 0});
    return message;
  }
  tagSeen& seen = found->second;
  if (now - seen.written < window_) {
    ++seen.leftOut;
    return std::string();
  }
  std::string text = seen.leftOut != 0 ? WithCount(message, now - seen.written, seen.leftOut) : message;
  seen = tagSeen{now, 0};
  return text;
}

std::vector<std::string> CRepeatedLines::Due(bool all) {
  const Clock::time_point now = clock_();
  std::vector<std::string> lines;
  std::lock_guard guard(lock_);
  for (auto& [message, seen] : seen_) {
    if (seen.leftOut == 0 || (!all && now - seen.written < window_)) continue;
    lines.push_back(WithCount(message, now - seen.written, seen.leftOut));
    seen = tagSeen{now, 0};
  }
  return lines;
}

void WriteLogMessageLimited(unsigned capacity, std::string message) {
  try {
    for (std::string& due : ProcessLines().Due()) WriteWhole(std::move(due));
    std::string text = ProcessLines().Admit(message);
    if (!text.empty()) WriteLogMessage(capacity + 128, std::move(text));
  } catch (const std::bad_alloc&) {
    WriteExceptionLog("CMemoryException Happened");
  }
}

void WriteRepeatedLinesLeftOut() {
  try {
    for (std::string& due : ProcessLines().Due(true)) WriteWhole(std::move(due));
  } catch (const std::bad_alloc&) {
    WriteExceptionLog("CMemoryException Happened");
  }
}

void WriteLogLimited(unsigned capacity, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    std::string message = FormatStringV(format, args);
    va_end(args);
    WriteLogMessageLimited(capacity, std::move(message));
  } catch (const std::bad_alloc&) {
    WriteExceptionLog("CMemoryException Happened");
  }
}

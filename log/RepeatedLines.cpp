#include "log/RepeatedLines.h"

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
  std::string text = message;
  if (seen.leftOut != 0) {
    text += FormatString("（此前%lld分钟内另有%llu次相同记录未写入）",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(window_).count()),
                         static_cast<unsigned long long>(seen.leftOut));
  }
  seen = tagSeen{now, 0};
  return text;
}

void WriteLogMessageLimited(unsigned capacity, std::string message) {
  try {
    std::string text = ProcessLines().Admit(message);
    if (!text.empty()) WriteLogMessage(capacity + 128, std::move(text));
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

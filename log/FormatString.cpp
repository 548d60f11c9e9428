/*
 * Formats printf-style text into strings and cuts text to a buffer size without splitting a UTF-8
 * character. FormatString formats unbounded through FormatStringV, then cuts with FitCapacity.
 */
#include "log/FormatString.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "util/DateTimeText.h"
#include "util/StringUtil.h"

std::string FormatStringV(const char* format, va_list args) {
  va_list copy;
  // The measuring vsnprintf consumes its list; the copy keeps args usable for the second pass.
  va_copy(copy, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::vector<char> big(static_cast<size_t>(needed) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(needed));
}

std::string FitCapacity(std::string text, size_t capacity) {
  // The NUL takes one byte: capacity 4096 keeps 4095 bytes, and capacity 0 keeps none.
  size_t limit = capacity == 0 ? 0 : capacity - 1;
  if (text.size() > limit) text.resize(CutUtf8(text, limit).size());
  return text;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return FitCapacity(std::move(text), 4096);
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text;
  AppendDateTimeText(text, local, ' ');
  return text;
}

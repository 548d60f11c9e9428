/*
 * Splits text at newlines and passes each line's name and value, cut at its first "=", to the
 * callback.
 */
#include "platform/KeyValueLines.h"

void ForEachKeyValueLine(std::string_view text,
                         const std::function<void(std::string_view name, std::string_view value)>& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline, start passes text.size() and the loop ends.
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    visit(line.substr(0, eq), line.substr(eq + 1));
  }
}

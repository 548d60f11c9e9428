/*
 * Finds the program part of a command line, allowing a quoted program path that holds blanks.
 */
#include "app/CommandProgram.h"

#include "util/StringUtil.h"

bool GetCommandProgram(const std::string& command, std::string& program) {
  std::string_view text = TrimView(command);
  if (text.empty()) return false;
  if (text.front() == '"') {
    size_t close = text.find('"', 1);
    // close == 1 means the two quotes are adjacent, as in "" -n, so nothing names the program.
    if (close == std::string_view::npos || close == 1) return false;
    program = std::string(text.substr(1, close - 1));
    return true;
  }
  size_t blank = text.find(' ');
  program = std::string(blank == std::string_view::npos ? text : text.substr(0, blank));
  return true;
}

#include "platform/CommandLineSplit.h"

namespace {

bool IsArgumentBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the program token starting at `pos` (which is not a blank) and
// leaves `pos` after it.
std::string ReadProgram(std::string_view text, size_t& pos) {
  if (text[pos] == '"') {
    size_t end = text.find('"', pos + 1);
    if (end == std::string_view::npos) end = text.size();
    std::string program(text.substr(pos + 1, end - pos - 1));
    pos = end < text.size() ? end + 1 : end;
    return program;
  }
  size_t end = pos;
  while (end < text.size() && !IsArgumentBlank(text[end])) ++end;
  std::string program(text.substr(pos, end - pos));
  pos = end;
  return program;
}

// Reads one argument starting at `pos` (which is not a blank) and leaves
// `pos` at the blank or the end that closed it.
std::string ReadArgument(std::string_view text, size_t& pos) {
  std::string argument;
  bool quoted = false;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '\\') {
      size_t slashes = 0;
      while (pos < text.size() && text[pos] == '\\') {
        ++slashes;
        ++pos;
      }
      if (pos < text.size() && text[pos] == '"') {
        argument.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          argument += '"';
          ++pos;
        }
        // With an even count the quote is handled on the next turn.
      } else {
        argument.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && pos + 1 < text.size() && text[pos + 1] == '"') {
        argument += '"';
        pos += 2;
        continue;
      }
      quoted = !quoted;
      ++pos;
      continue;
    }
    if (!quoted && IsArgumentBlank(c)) break;
    argument += c;
    ++pos;
  }
  return argument;
}

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsArgumentBlank(text[pos])) ++pos;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  size_t pos = 0;
  SkipBlanks(commandLine, pos);
  if (pos == commandLine.size()) return arguments;
  arguments.push_back(ReadProgram(commandLine, pos));
  for (;;) {
    SkipBlanks(commandLine, pos);
    if (pos == commandLine.size()) break;
    arguments.push_back(ReadArgument(commandLine, pos));
  }
  return arguments;
}

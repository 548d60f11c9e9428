/*
 * Builds the machine description sent with a bug report. uname's machine field is mapped to an
 * architecture name. The PRETTY_NAME value is read from an os-release file with shell-style
 * quoting undone. MachineDescriptionJson writes whatever two strings the caller passes as a
 * two-member JSON object. The functions share no state, so they can be called in any order.
 */
#include "bugreport/MachineDescription.h"

#include <sys/utsname.h>

#include <fstream>

#include <json/json.h>

#include "util/StringUtil.h"

std::string ArchitectureName(std::string_view machine) {
  if (machine == "x86_64") return "x64";
  // Matches exactly four characters: 'i', a digit from 3 to 6, then "86". So i386 to i686 match,
  // while "i786" and "i86" fall through.
  if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
      machine.substr(2) == "86") {
    return "x86";
  }
  // substr(0, 3) clamps on names shorter than three characters, so those fail the compare. Any
  // name starting with "arm", such as armv7l, counts as ARM.
  if (machine == "aarch64" || machine.substr(0, 3) == "arm") return "ARM";
  if (machine == "ia64") return "Intel Itanium-based";
  return "Unknown architecture";
}

std::string MachineArchitecture() {
  struct utsname names {};
  // When uname fails, the empty name falls through every test and gives "Unknown architecture".
  if (uname(&names) != 0) return ArchitectureName("");
  return ArchitectureName(names.machine);
}

namespace {

// The value of a shell-style assignment: unquoted, or in double quotes with
// backslash escapes of $ " \ and `, or in single quotes taken as written.
std::string ShellValue(std::string_view text) {
  text = TrimView(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return std::string(text.substr(1, text.size() - 2));
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string value;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char next = inner[i + 1];
        if (next == '$' || next == '"' || next == '\\' || next == '`') {
          value.push_back(next);
          ++i;
          continue;
        }
      }
      value.push_back(inner[i]);
    }
    return value;
  }
  return std::string(text);
}

}  // namespace

std::string ReadOsPrettyName(const std::string& osReleasePath) {
  std::ifstream file(osReleasePath, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    std::string_view text = TrimView(line);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // Only the first PRETTY_NAME line counts. The line is trimmed first, so a key with leading
    // spaces still matches. A file that cannot be opened makes getline fail at once, which gives
    // the empty result.
    if (text.substr(0, kKey.size()) == kKey) return ShellValue(text.substr(kKey.size()));
  }
  return "";
}

std::string MachineDescriptionJson(const std::string& bit, const std::string& os) {
  Json::Value description(Json::objectValue);
  description["bit"] = bit;
  description["os"] = os;
  Json::StyledWriter writer;
  return writer.write(description);
}

/*
 * Looks keys up in INI text. FindProfileValue scans a stream line by line for the first section of
 * the given name. FindValue feeds it a file read through ReadConfigFile. The two public functions
 * then apply the default, either cutting the text or parsing an integer.
 */
#include "platform/ProfileReader.h"

#include <optional>
#include <sstream>

#include "platform/ConfigFile.h"
#include "util/StringUtil.h"

namespace {

std::optional<std::string> FindValue(const std::string& section, const std::string& key,
                                     const std::string& fileName) {
  // Anything but a regular file of at most kConfigFileLimit bytes reads as
  // a missing file.
  std::string content;
  // Any outcome other than Read, such as a missing or oversized file, becomes "no value".
  if (ReadConfigFile(fileName, content) != ConfigFileRead::Read) return std::nullopt;
  std::istringstream in(content);
  return FindProfileValue(section, key, in);
}

}  // namespace

std::optional<std::string> FindProfileValue(const std::string& section, const std::string& key, std::istream& in) {
  std::string line;
  bool inSection = false;
  bool sectionSeen = false;
  while (std::getline(in, line)) {
    std::string_view text = TrimView(line);
    if (text.empty() || text.front() == ';') continue;
    if (text.front() == '[') {
      size_t close = text.find(']');
      // A header without ']' takes the rest of the line as its name, so "[mysql]" gives "mysql".
      std::string_view name = TrimView(text.substr(1, close == std::string_view::npos ? text.size() - 1 : close - 1));
      // Reaching any header inside the matched section ends the search: a key missing there is
      // missing, even if a later section of the same name has it.
      if (inSection) return std::nullopt;  // the first section of that name has ended
      // sectionSeen keeps a second section of the same name from being entered.
      inSection = !sectionSeen && EqualsNoCase(name, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    if (!inSection) continue;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualsNoCase(TrimView(text.substr(0, eq)), key)) continue;
    std::string_view value = TrimView(text.substr(eq + 1));
    // Quotes are stripped only when both ends hold the same quote character, so "\"/usr/bin/php\"
    // -n" keeps its quotes; a lone quote character is left as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& fileName) {
  std::string value = FindValue(section, key, fileName).value_or(defaultValue);
  // The cut comes after the default is chosen, so a long default is cut too.
  if (value.size() > kProfileTextLimit) value.resize(kProfileTextLimit);
  return value;
}

long long GetPrivateProfileInt(const std::string& section, const std::string& key, long long defaultValue,
                               const std::string& fileName) {
  std::optional<std::string> value = FindValue(section, key, fileName);
  if (!value) return defaultValue;
  // An existing key whose value has no leading integer gives the parsed 0, not the default.
  return LeadingInteger(*value);
}

// The INI reader of Service.ini: any content, read for every key the
// service reads, the [Control] address list included.

#include <sstream>

#include "control/IpAddress.h"
#include "fuzz/FuzzSupport.h"
#include "platform/ProfileReader.h"

// Looks up every key that the service reads in the same content. A value must be no longer than
// the content and must lie on one line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string content(InputText(data, size));
  static const std::pair<const char*, const char*> kKeys[] = {
      {"MySQL", "HOST"},    {"MySQL", "USER"},      {"MySQL", "PASSWORD"},      {"MySQL", "DBNAME"},
      {"MySQL", "PORT"},    {"PHP", "PhpCmd"},      {"BugReport", "URL"},       {"Control", "Bind"},
      {"Control", "AllowFrom"}, {"Control", "MaxScriptRuns"}, {"Control", "MaxDatagramsPerSecond"},
  };
  for (const auto& [section, key] : kKeys) {
    // A new stream for each key, because a lookup reads the stream onward.
    std::istringstream in(content);
    const std::optional<std::string> value = FindProfileValue(section, key, in);
    if (!value) continue;
    FuzzCheck(value->size() <= content.size(), "a value comes from the content");
    FuzzCheck(value->find('\n') == std::string::npos, "a value is on one line");
    if (std::string_view(key) == "AllowFrom") {
      std::vector<tagAddressRange> ranges;
      std::string badEntry;
      // The AllowFrom value also goes through the address parser; only the parsing runs here, and
      // its verdict is not checked.
      ParseAddressRanges(*value, ranges, badEntry);
    }
  }
  return 0;
}

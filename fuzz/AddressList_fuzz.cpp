// The AllowFrom list of the control port ([Control] of Service.ini).

#include "control/IpAddress.h"
#include "fuzz/FuzzSupport.h"

// Parses any text as an AllowFrom list. A list counts as valid exactly when no bad entry is named.
// Each range must keep a prefix within 32 bits for IPv4 and 128 otherwise, and must contain its
// own base. The base's text must parse back to an equal address.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<tagAddressRange> ranges;
  std::string badEntry;
  const bool valid = ParseAddressRanges(InputText(data, size), ranges, badEntry);
  FuzzCheck(valid == badEntry.empty(), "an invalid list names its bad entry");
  for (const tagAddressRange& range : ranges) {
    FuzzCheck(range.prefixLength >= 0 && range.prefixLength <= (range.base.family == AF_INET ? 32 : 128),
              "a prefix fits its family");
    FuzzCheck(range.Contains(range.base), "a range holds its base");
    const std::optional<tagIpAddress> again = ParseIpAddress(IpAddressText(range.base));
    FuzzCheck(again && *again == range.base, "an address reads back from its text");
  }
  return 0;
}

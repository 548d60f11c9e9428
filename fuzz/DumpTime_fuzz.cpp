// The crash moment read from a dump file's name.

#include "bugreport/DumpTime.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view name = InputText(data, size);
  const std::optional<std::uint32_t> time = DumpTimeFromName(name);
  if (!time) return 0;
  // A name that is read holds 14 digits somewhere in it.
  size_t digits = 0;
  for (char c : name) digits += c >= '0' && c <= '9';
  FuzzCheck(digits >= 14, "a time comes from 14 digits");
  return 0;
}

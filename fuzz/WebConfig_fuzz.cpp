// The scanner of the web application's qx_config.php: any content gives
// settings, each from one line, and the scan ends.

#include <sstream>

#include "app/Configuration.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::istringstream in{std::string(InputText(data, size))};
  CWebConfigReader reader("qx_config.php");
  reader.Scan(in);
  FuzzCheck(reader.loaded, "the content is scanned to its end");
  for (const std::string* item : {&reader.host, &reader.user, &reader.password, &reader.database}) {
    FuzzCheck(item->size() <= CWebConfigReader::kLineLimit, "a value comes from one line");
    FuzzCheck(item->find('\n') == std::string::npos, "a value has no line end");
  }
  return 0;
}

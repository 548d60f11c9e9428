#include "cluster/MultiPrimary.h"

#include "util/StringUtil.h"

bool IsMultiPrimaryNode(const std::optional<std::string_view>& wsrepOn) {
  if (!wsrepOn) return false;
  // A boolean server variable reads ON or OFF; 1 and TRUE are taken too.
  for (const char* on : {"ON", "1", "TRUE"}) {
    if (EqualsNoCase(*wsrepOn, on)) return true;
  }
  return false;
}

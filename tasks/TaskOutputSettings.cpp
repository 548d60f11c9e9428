/*
 * Reads the [Task] section's output limits and catch-up settings from a profile file; each field
 * starts from its struct's default and is then bounded.
 */
#include "tasks/TaskOutputSettings.h"

#include <algorithm>

#include "platform/ProfileReader.h"

namespace {

// A negative value is lifted to 0 before the cast to size_t, so it cannot wrap to a huge size; the
// result is then raised to `least`, so -5 with least 256 gives 256.
std::size_t ReadBytes(const char* key, std::size_t byDefault, std::size_t least, const std::string& profileFile) {
  long long value = GetPrivateProfileInt("Task", key, static_cast<long long>(byDefault), profileFile);
  return std::max(least, static_cast<std::size_t>(std::max(0LL, value)));
}

}  // namespace

tagTaskOutputLimits ReadTaskOutputLimits(const std::string& profileFile) {
  tagTaskOutputLimits limits;
  limits.keptBytes = ReadBytes("OutputLimit", limits.keptBytes, 4096, profileFile);
  limits.loggedBytes = ReadBytes("LogOutputLimit", limits.loggedBytes, 256, profileFile);
  return limits;
}

tagCatchUpSettings ReadCatchUpSettings(const std::string& profileFile) {
  tagCatchUpSettings settings;
  settings.enabled = GetPrivateProfileInt("Task", "CatchUp", 0, profileFile) == 1;
  long long hours = GetPrivateProfileInt("Task", "CatchUpHours", settings.hours, profileFile);
  // Clamping in long long before narrowing to int keeps huge values from overflowing: 99999 gives
  // 8760 and 0 gives 1.
  settings.hours = static_cast<int>(std::clamp(hours, 1LL, 8760LL));
  return settings;
}

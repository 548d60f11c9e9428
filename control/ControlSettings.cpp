/*
 * Reads the [Control] section of the profile into a tagControlSettings that starts from its
 * defaults. A bad value is logged, not refused: it is kept, left to the parser or replaced by its
 * default.
 */
#include "control/ControlSettings.h"

#include "log/ServiceLog.h"
#include "platform/ProfileReader.h"
#include "util/StringUtil.h"

namespace {

// Keeps a value from 1 to 1000000; zero, negative or larger values are logged and give the
// default, so MaxScriptRuns=0 yields 8.
int PositiveOrDefault(const std::string& profileFile, const char* key, int defaultValue) {
  const long long value = GetPrivateProfileInt("Control", key, defaultValue, profileFile);
  if (value >= 1 && value <= 1000000) return static_cast<int>(value);
  WriteLog(1024, "Service.ini中[Control] %s=%lld不正确，使用默认值%d", key, value, defaultValue);
  return defaultValue;
}

}  // namespace

tagControlSettings ReadControlSettings(const std::string& profileFile) {
  tagControlSettings settings;
  settings.bindAddress = Trim(GetPrivateProfileString("Control", "Bind", "", profileFile));
  // A Bind that is not an address stays in bindAddress and is only logged here.
  if (!settings.bindAddress.empty() && !ParseIpAddress(settings.bindAddress)) {
    WriteLog(1024, "Service.ini中[Control] Bind=%s不是IP地址，控制端口不会打开", settings.bindAddress.c_str());
  }
  const std::string allowFrom = Trim(GetPrivateProfileString("Control", "AllowFrom", "", profileFile));
  if (!allowFrom.empty()) {
    // Any non-empty AllowFrom turns off allowEveryone, whatever ParseAddressRanges puts into
    // allowFrom.
    settings.allowEveryone = false;
    std::string badEntry;
    if (!ParseAddressRanges(allowFrom, settings.allowFrom, badEntry)) {
      WriteLog(1024, "Service.ini中[Control] AllowFrom含有无效的地址：%s", badEntry.c_str());
    }
  }
  settings.maxScriptRuns = PositiveOrDefault(profileFile, "MaxScriptRuns", tagControlSettings::kDefaultMaxScriptRuns);
  settings.maxDatagramsPerSecond =
      PositiveOrDefault(profileFile, "MaxDatagramsPerSecond", tagControlSettings::kDefaultMaxDatagramsPerSecond);
  return settings;
}

#include "cluster/ClusterSettings.h"

#include <unistd.h>

#include "platform/ProfileReader.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

std::string MachineHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

tagClusterSettings ReadClusterSettings(const std::string& profileFile) {
  tagClusterSettings settings;
  settings.enabled = GetPrivateProfileInt("Cluster", "Enabled", 0, profileFile) != 0;
  std::string name = GetPrivateProfileString("Cluster", "Name", "", profileFile);
  if (name.empty()) name = MachineHostName();
  // The name goes into the log and into JSON records: valid UTF-8 of a
  // bounded length.
  settings.name = std::string(CutUtf8(ConvertCodePage(name, CP_UTF8, CP_UTF8), kClusterNameLimit));
  return settings;
}

#pragma once
// Start at boot: where the machine runs systemd, an automatic-start service
// gets a unit that starts and stops it through the service manager, enabled
// for multi-user.target. The unit directory is /etc/systemd/system unless the
// environment variable VR_SYSTEMD_UNIT_DIR names another one.
//
// Units are written only where they can take effect or were asked for: when
// the unit directory is overridden, or when systemd runs and the system
// directory is the default one (a private system directory never puts a unit
// into the machine's configuration).

#include <string>
#include <utility>
#include <vector>

inline constexpr const char* kUnitDirEnv = "VR_SYSTEMD_UNIT_DIR";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct tagBootStartUnit {
  std::string unitName;  // "<escaped service name>.service"
  std::string description;
  std::vector<std::string> execStart;  // program and arguments
  std::vector<std::string> execStop;
  std::string pidFile;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> after;  // units to start first
  bool enable = true;              // wanted by multi-user.target
};

std::string UnitDirectoryPath();
bool SystemdRunning();
bool BootStartUnitsWanted();

// The unit name of a service: characters other than ASCII letters, digits,
// ":", "_", "." and "-" written as \xNN, then ".service".
std::string BootStartUnitName(const std::string& serviceName);

// The unit file's text.
std::string RenderBootStartUnit(const tagBootStartUnit& unit);

// Writes the unit into the unit directory and enables it (the link in
// multi-user.target.wants); tells a running systemd to reload. 0 or errno.
int InstallBootStartUnit(const tagBootStartUnit& unit);
// Removes the unit and its link (missing ones are no failure). 0 or errno.
int RemoveBootStartUnit(const std::string& unitName);

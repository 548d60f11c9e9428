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

// The unit runs the service as Debian runs its daemons:
//
// - Type=forking with the PID file: ExecStart (-start) ends once the service
//   runs, and systemd watches the service's own process from then on, so a
//   crash or a kill -9 is seen and the unit restarts it (Restart=on-failure,
//   RestartSec=30s, no start limit: a database that comes up late, or is
//   down for a while, is waited for by retrying, not by giving up).
// - After= the database units (ordering only: the database may be on
//   another host, and its absence must not keep the service from starting).
// - KillMode=process: a stop ends the service's own process only (its stop
//   ends its task runs itself), so the automatic tasks go on through a stop
//   as the service promises; Delegate=yes hands the service its control
//   group, in which it keeps its runs apart from the automatic tasks and has
//   them all ended when it dies (guard/).
// - Hardening the service's work allows: the file system read-only but for
//   the paths it and its task scripts write, no new privileges, a private
//   /tmp and /dev, kernel and clock out of reach, the address families it
//   uses (UNIX, IPv4/6, netlink for the socket snapshot), the system calls
//   of an ordinary service plus ptrace (crash dumps stop the other threads
//   with it), UMask=0027. Not MemoryDenyWriteExecute=: PHP's regular
//   expressions compile to machine code and would print a warning into
//   every task's output.
struct tagBootStartUnit {
  std::string unitName;  // "<escaped service name>.service"
  std::string description;
  std::string documentation;           // a URI (file:, man:, http(s):)
  std::vector<std::string> execStart;  // program and arguments
  std::vector<std::string> execStop;
  std::string pidFile;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> after;  // units to start first (ordering only)
  std::string user;                // User=/Group=; empty: root
  std::string group;
  // Paths the service writes (missing ones are skipped by systemd).
  std::vector<std::string> readWritePaths;
  // Where the installation lies decides two protections: one under /home,
  // /root or /run/user sees home directories read-only instead of not at
  // all; one under /tmp or /var/tmp keeps the machine's /tmp.
  std::string installationRoot;
  bool enable = true;  // wanted by multi-user.target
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

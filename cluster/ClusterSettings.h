#pragma once
// Whether this installation shares its tasks with the other installations
// on the same database, and the name it goes by among them.
//
// Service.ini:
//   [Cluster]
//   Enabled=1      ; 0 or missing: every task runs here, as on a single server
//   Name=web-1     ; optional; the host name when missing or empty

#include <string>

struct tagClusterSettings {
  bool enabled = false;
  std::string name;  // never empty when enabled; at most kClusterNameLimit bytes of UTF-8
};

inline constexpr size_t kClusterNameLimit = 64;

tagClusterSettings ReadClusterSettings(const std::string& profileFile);

// The name of this machine, "localhost" when the system has none.
std::string MachineHostName();

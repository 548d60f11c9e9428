#pragma once
// Values and records of the service manager layer. The numbers are those the
// service framework was written against (service types, start types, states,
// control codes, accepted controls, access rights), so that code written for
// it reads the same here.

#include <cstdint>
#include <string>
#include <vector>

// Service types.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;

// Start types.
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

// Error control.
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Which states an enumeration lists.
inline constexpr uint32_t SERVICE_ACTIVE = 1;
inline constexpr uint32_t SERVICE_INACTIVE = 2;
inline constexpr uint32_t SERVICE_STATE_ALL = 3;

// Control codes. 128 to 255 are the service's own.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr uint32_t SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr uint32_t SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr uint32_t SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr uint32_t SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr uint32_t SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr uint32_t SERVICE_CONTROL_USER_FIRST = 128;
inline constexpr uint32_t SERVICE_CONTROL_USER_LAST = 255;

// Controls a service announces that it accepts.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr uint32_t SERVICE_ACCEPT_NETBINDCHANGE = 0x10;

// Access rights on the manager.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x1;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x8;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights on a service.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x1;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x4;
inline constexpr uint32_t SERVICE_START = 0x10;
inline constexpr uint32_t SERVICE_STOP = 0x20;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x80;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// One installed service as the database records it.
struct tagServiceConfig {
  std::string serviceName;
  std::string displayName;
  std::string imagePath;  // the command line the manager runs, as registered
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_DEMAND_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string account;  // empty: the account the manager runs under
  std::string description;
  bool deletePending = false;  // deleted while running: goes when it stops
};

// The status a service last reported, as the manager answers it.
struct tagServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  int processId = 0;  // the service's process while it is alive, else 0
};

struct tagServiceEntry {
  std::string serviceName;
  std::string displayName;
  tagServiceStatus status;
};

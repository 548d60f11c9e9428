#pragma once
// Thrown by a service's main routine to end the service with these exit
// codes; the framework catches it (the service run and the foreground run).

#include <cstdint>

class CNTServiceTerminateException {
 public:
  CNTServiceTerminateException(uint32_t win32, uint32_t specific) : win32ExitCode(win32), specificExitCode(specific) {}
  uint32_t win32ExitCode;
  uint32_t specificExitCode;
};

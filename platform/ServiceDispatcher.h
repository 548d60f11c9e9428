#pragma once
// The running service's side of the service manager: a process that the
// manager launched (ServiceManager.h) finds in its environment which service
// it is, connects its main thread to the manager as the control dispatcher,
// runs the service's main routine on a thread of its own, receives control
// requests on the main thread and reports its status.
//
// Control requests reach the registered handler on the thread that called
// StartServiceCtrlDispatcher, one at a time. The dispatcher enforces the
// accepted controls of the last status report: a control the service does
// not accept is answered ERROR_INVALID_SERVICE_CONTROL; any control while it
// starts or stops ERROR_SERVICE_CANNOT_ACCEPT_CTRL. SIGTERM while the
// dispatcher runs is a stop request, delivered as soon as the service
// accepts one.

#include <cstdint>
#include <string>

#include "platform/ServiceTypes.h"

// What the manager told a process it launched.
struct tagManagerLaunch {
  bool present = false;
  std::string systemDir;
  std::string serviceName;
  int livenessFd = -1;
};

// Reads (and removes from the environment, so that the service's own child
// processes do not see it) how the manager launched this process. The first
// call does the work and must come before any other thread starts; later
// calls return the same.
const tagManagerLaunch& AdoptManagerLaunch();

// A process the manager launched whose own start routine ends before it
// connects as the dispatcher tells the manager why, in one line: -start shows
// that text instead of a bare "not active". Nothing when the manager did not
// launch this process. 0 or errno.
int ReportStartFailure(const std::string& text);

using ServiceMainFunction = void (*)(int argc, char** argv);
using HandlerFunction = void (*)(uint32_t control);
using HandlerExFunction = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);
using ServiceStatusHandle = uintptr_t;  // 0: none

// Connects to the manager and runs `serviceMain` (argv[0] the service name)
// on a new thread; returns 0 once it has ended and reported stopped, or
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the manager did not launch
// this process, or another error number.
int StartServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain);

// Registers the control handler of the running service; 0 with `error` set
// when no dispatcher runs.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& serviceName, HandlerFunction handler, int& error);
ServiceStatusHandle RegisterServiceCtrlHandlerEx(const std::string& serviceName, HandlerExFunction handler,
                                                 void* context, int& error);

// Reports the service's status to the manager; 0 or an error number.
int SetServiceStatus(ServiceStatusHandle handle, const tagServiceStatus& status);

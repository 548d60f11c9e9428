/*
 * Implements the service object's status, control dispatch and error-text parts. The constructor
 * makes the object s_instance, so the plain trampoline functions handed to the system reach it.
 * RunServiceMain registers the control handler, runs ServiceMain and then reports STOPPED, with
 * exit codes taken from a termination exception if one ends it. Each control request goes to its
 * virtual handler and is followed by a fresh status report. ReportStatusToSCM updates every status
 * field under `lock` and stores the snapshot for LastReportedStatus, then hands it to the manager
 * outside the lock.
 */
#include "service/NTService.h"

#include <cerrno>

#include "log/ServiceLog.h"
#include "platform/SystemErrors.h"
#include "service/MessageTable.h"
#include "service/NTServiceTerminateException.h"
#include "service/ServiceTexts.h"

CNTService* CNTService::s_instance = nullptr;

CNTService::CNTService(const char* name, const char* display, uint32_t controls, const char* desc)
    : controlsAccepted(controls),
      serviceName(name != nullptr ? name : ""),
      displayName(display != nullptr ? display : ""),
      description(desc != nullptr ? desc : ""),
      eventLog(displayName),
      pRegisterServiceCtrlHandlerEx(&RegisterServiceCtrlHandlerEx) {
  // A process the manager launched learns it before any thread exists.
  AdoptManagerLaunch();
  // The last constructed object replaces any earlier one as the trampolines' target.
  s_instance = this;
}

CNTService::~CNTService() {
  // The pointer is cleared only while this object is still the target, so destroying an older
  // object leaves a newer one reachable.
  if (s_instance == this) s_instance = nullptr;
}

bool CNTService::ReportStatus(uint32_t state, uint32_t cp, uint32_t hint, uint32_t controls) {
  return ReportStatusToSCM(state, cp, hint, controls, 0, 0);
}

bool CNTService::ReportCurrentStatus() {
  uint32_t state;
  {
    std::lock_guard guard(lock);
    state = currentState;
  }
  // All-ones values keep the stored check point, wait hint and accepted controls.
  return ReportStatus(state, UINT32_MAX, UINT32_MAX, UINT32_MAX);
}

bool CNTService::RegisterCtrlHandler() {
  std::lock_guard guard(lock);
  int error = 0;
  // Without the extended registration function, the plain handler is registered; it passes event
  // type 0 and null data.
  if (pRegisterServiceCtrlHandlerEx != nullptr) {
    statusHandle = pRegisterServiceCtrlHandlerEx(serviceName, &HandlerExTrampoline, nullptr, error);
  } else {
    statusHandle = RegisterServiceCtrlHandler(serviceName, &HandlerTrampoline, error);
  }
  return statusHandle != 0;
}

uint32_t CNTService::ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData) {
  uint32_t result = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: OnStop(); break;
    case SERVICE_CONTROL_PAUSE: OnPause(); break;
    case SERVICE_CONTROL_CONTINUE: OnContinue(); break;
    case SERVICE_CONTROL_INTERROGATE: OnInterrogate(); break;
    case SERVICE_CONTROL_SHUTDOWN: OnShutdown(); break;
    case SERVICE_CONTROL_PARAMCHANGE: OnParamChange(); break;
    case SERVICE_CONTROL_NETBINDADD: OnNetBindAdd(); break;
    case SERVICE_CONTROL_NETBINDREMOVE: OnNetBindRemove(); break;
    case SERVICE_CONTROL_NETBINDENABLE: OnNetBindEnable(); break;
    case SERVICE_CONTROL_NETBINDDISABLE: OnNetBindDisable(); break;
    case SERVICE_CONTROL_DEVICEEVENT: result = OnDeviceEvent(eventType, eventData); break;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: result = OnHardwareProfileChange(eventType, eventData); break;
    case SERVICE_CONTROL_POWEREVENT: result = OnPowerEvent(eventType, eventData); break;
    default: OnUserDefinedRequest(control); break;
  }
  // Every request, unknown ones included, is followed by a report, so the manager sees any state a
  // handler changed. An interrogate is therefore reported twice: once in OnInterrogate and once
  // here.
  ReportCurrentStatus();
  return result;
}

void CNTService::ServiceMain(int, char**) {}

void CNTService::OnStop() {
  if (useEventLog) eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_STOPPED), {displayName});
}

void CNTService::OnPause() {
  if (useEventLog) eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_PAUSED), {displayName});
}

void CNTService::OnContinue() {
  if (useEventLog) eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_CONTINUED), {displayName});
}

void CNTService::OnInterrogate() { ReportCurrentStatus(); }

void CNTService::OnShutdown() {
  if (useEventLog) eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_SHUTDOWN), {displayName});
}

void CNTService::OnParamChange() {}
uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) { return 0; }
uint32_t CNTService::OnPowerEvent(uint32_t, void*) { return 0; }
void CNTService::OnNetBindAdd() {}
void CNTService::OnNetBindRemove() {}
void CNTService::OnNetBindEnable() {}
void CNTService::OnNetBindDisable() {}
uint32_t CNTService::OnDeviceEvent(uint32_t, void*) { return 0; }
void CNTService::OnUserDefinedRequest(uint32_t) {}

bool CNTService::StartDispatcher() {
  // Names are limited as the manager's table entry was (256 bytes).
  std::string name = serviceName.substr(0, 255);
  int err = StartServiceCtrlDispatcher(name, &ServiceMainTrampoline);
  if (err != 0) {
    // The dispatcher's error number is passed out through errno.
    errno = err;
    return false;
  }
  return true;
}

void CNTService::ShowHelp() {}

void CNTService::RunServiceMain(int argc, char** argv) {
  RegisterCtrlHandler();
  uint32_t win32 = 0;
  uint32_t specific = 0;
  try {
    ServiceMain(argc, argv);
  } catch (const CNTServiceTerminateException& e) {
    win32 = e.win32ExitCode;
    specific = e.specificExitCode;
  }
  // If handler registration failed, statusHandle is 0 and nothing reaches the manager, though the
  // status is still stored.
  ReportStatusToSCM(SERVICE_STOPPED, 0, 0, 0, win32, specific);
}

std::string CNTService::FormatErrorText(int resourceId, int errorCode, bool forEventLog) {
  // n is the number and m the system text with failurePath appended. p is the IDS_ERROR_PART text
  // with %1 set to n and %2 set to m.
  std::string n = std::to_string(errorCode);
  std::string m = GetErrorMessage(errorCode);
  if (!failurePath.empty()) m += ": " + failurePath;
  std::string p = InsertStrings(ServiceUserText(MapResourceId(IDS_ERROR_PART)), {n, m});
  if (forEventLog) {
    // Event-log formats outside 0 to 2 give an empty string, and this path writes nothing to the
    // service log.
    switch (eventLogErrorFormat) {
      case 0: return n;
      case 1: return p;
      case 2: return m;
      default: return std::string();
    }
  }
  std::string resource = ServiceUserText(MapResourceId(resourceId));
  std::string text;
  // Formats 3 to 5 put n, p or m into the resource text's %1. Any other value leaves the text
  // empty, and the empty text is still logged.
  switch (uiErrorFormat) {
    case 0: text = n; break;
    case 1: text = p; break;
    case 2: text = m; break;
    case 3: text = InsertStrings(resource, {n}); break;
    case 4: text = InsertStrings(resource, {p}); break;
    case 5: text = InsertStrings(resource, {m}); break;
    default: break;
  }
  WriteLog(5012, "%s", text.c_str());
  return text;
}

int CNTService::MapResourceId(int id) { return id; }
uint32_t CNTService::MapMessageId(uint32_t id) { return id; }
std::string CNTService::GetErrorMessage(int errorCode) { return SystemErrorText(errorCode); }

bool CNTService::ReportStatusToSCM(uint32_t state, uint32_t cp, uint32_t hint, uint32_t controls, uint32_t win32,
                                   uint32_t specific) {
  tagServiceStatus status;
  ServiceStatusHandle handle;
  {
    std::lock_guard guard(lock);
    currentState = state;
    // STOPPED keeps the exit codes it was given. RUNNING and PAUSED clear the counters and the
    // exit codes, and the pending states keep stored counters unless new ones are passed.
    if (state == SERVICE_STOPPED) {
      checkPoint = 0;
      waitHint = 0;
    } else if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
      checkPoint = 0;
      waitHint = 0;
      win32 = 0;
      specific = 0;
    } else {
      if (cp != UINT32_MAX) checkPoint = cp;
      if (hint != UINT32_MAX) waitHint = hint;
      win32 = 0;
      specific = 0;
    }
    if (controls != UINT32_MAX) controlsAccepted = controls;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                   state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
    status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status.currentState = state;
    // While a state is pending, no controls are offered, but the accepted set stays stored for the
    // next report.
    status.controlsAccepted = pending ? 0 : controlsAccepted;
    status.win32ExitCode = win32;
    status.serviceSpecificExitCode = specific;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    status_ = status;
    handle = statusHandle;
  }
  if (handle == 0) return false;
  // A zero result from SetServiceStatus counts as success.
  return SetServiceStatus(handle, status) == 0;
}

tagServiceStatus CNTService::LastReportedStatus() {
  std::lock_guard guard(lock);
  return status_;
}

std::string CNTService::GetDependencies() {
  std::string list;
  for (const std::string& d : dependencies) {
    list += d;
    // {"a","bc"} gives "a\0bc\0\0", and an empty list gives a single "\0".
    list += '\0';
  }
  list += '\0';
  return list;
}

bool CNTService::ConsoleCtrlHandler(uint32_t ctrlType) {
  // Control types 0, 1 and 2 all stop the service; any other type is left to the next handler by
  // returning false.
  if (ctrlType == 0 || ctrlType == 1 || ctrlType == 2) {
    OnStop();
    return true;
  }
  return false;
}

void ServiceMainTrampoline(int argc, char** argv) {
  // Each trampoline does nothing, returning 0 or false, when no service object exists.
  if (CNTService::s_instance != nullptr) CNTService::s_instance->RunServiceMain(argc, argv);
}

void HandlerTrampoline(uint32_t control) {
  if (CNTService::s_instance != nullptr) CNTService::s_instance->ServiceCtrlHandler(control, 0, nullptr);
}

uint32_t HandlerExTrampoline(uint32_t control, uint32_t eventType, void* eventData, void*) {
  if (CNTService::s_instance == nullptr) return 0;
  return CNTService::s_instance->ServiceCtrlHandler(control, eventType, eventData);
}

bool ConsoleCtrlTrampoline(uint32_t ctrlType) {
  return CNTService::s_instance != nullptr && CNTService::s_instance->ConsoleCtrlHandler(ctrlType);
}

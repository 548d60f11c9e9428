// Installing, removing and controlling the service through the service
// manager; recording it as an event source; starting it at boot.
#include <cerrno>
#include <chrono>
#include <thread>

#include "log/ServiceLog.h"
#include "platform/BootStartUnit.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"
#include "service/AccountFiles.h"
#include "service/MessageTable.h"
#include "service/NTService.h"
#include "service/ServiceTexts.h"

namespace {

// These errors mean a write was refused, whether by permission or by a read-only file system.
bool IsAccessError(int err) { return err == EACCES || err == EPERM || err == EROFS; }

void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

// The executable's path with its extension replaced by "DLL" (added when it
// has none).
std::string DefaultMessageFile() {
  std::string path = GetModuleFileName();
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot counts only after the last slash: "/opt/bin/svc.exe" gives "/opt/bin/svc.DLL", while
  // "/opt/a.b/svc" gives "/opt/a.b/svc.DLL".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot + 1) + "DLL";
  return path + ".DLL";
}

}  // namespace

// Creates the service from the fields set by ProcessShellCommand. It then registers the event
// source, sets the description, prepares the service's files and adds the boot-start unit. It
// stops at the first failure with errorText and errorCode set.
bool CNTService::Install(std::string& errorText, int& errorCode) {
  errorText.clear();
  errorCode = 0;
  std::unique_ptr<CServiceManager> manager;
  // A refusal names what could not be written (an install without root
  // into the machine's system directory).
  auto failWith = [&](int text, int err) {
    // failurePath is set only for the FormatErrorText call and cleared at once, so it never
    // carries into a later message.
    errorCode = err;
    if (IsAccessError(err)) failurePath = UnwritableSystemPath(SystemDirectoryPath());
    errorText = FormatErrorText(text, err, false);
    failurePath.clear();
    return false;
  };
  // Opens the manager with rights to create services and to lock its database, and locks it before
  // anything is created.
  if (int err = CServiceManager::Open(SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK, manager)) {
    return failWith(IDS_CANNOT_OPEN_SCM_INSTALL, err);
  }
  if (int err = manager->Lock()) return failWith(IDS_CANNOT_LOCK_SCM, err);

  tagServiceConfig config;
  config.serviceName = serviceName;
  config.displayName = displayName;
  config.imagePath = imagePath;
  config.serviceType = serviceType;
  config.startType = startType;
  config.errorControl = errorControl;
  config.loadOrderGroup = loadOrderGroup;
  DecodeMultiString(GetDependencies(), config.dependencies);
  config.account = userName;
  // The account's name (not its password) is still needed for its files
  // and the unit.
  const std::string account = userName;
  std::unique_ptr<CServiceHandle> service;
  int err = manager->CreateService(config, SERVICE_CHANGE_CONFIG, service);
  // The account's password is never kept, whatever the outcome.
  Wipe(userName);
  Wipe(password);
  // config.account holds a copy of the name and is zeroed as well.
  Wipe(config.account);
  // The create error is checked only after the wipes, so they happen on both paths.
  if (err != 0) return failWith(IDS_CANNOT_CREATE_SERVICE, err);

  if (useEventLog) {
    // With no message file set, one named after the executable is used and kept in messageFile.
    if (messageFile.empty()) messageFile = DefaultMessageFile();
    if (!RegisterEventSource("Application", eventLog.sourceName, messageFile)) {
      return failWith(IDS_CANNOT_REGISTER_EVENT_SOURCE, errno);
    }
  }
  if (!description.empty()) service->ChangeDescription(description);
  {
    // What the service writes must exist before it runs in a unit that
    // lets it write only there; an account of its own must own it.
    std::string failedPath;
    // The service's files are prepared first. An account's own files follow only when an account
    // was named and the first step succeeded. failedPath names the path that failed.
    int prepared = PrepareServiceFiles(GetModuleFileName(), serviceName, failedPath);
    if (prepared == 0 && !account.empty()) {
      prepared = PrepareAccountFiles(account, GetModuleFileName(), serviceName, failedPath);
    }
    if (prepared != 0) {
      errorCode = prepared;
      failurePath = failedPath;
      errorText = FormatErrorText(IDS_CANNOT_PREPARE_ACCOUNT, prepared, false);
      failurePath.clear();
      return false;
    }
  }
  // Only auto-start services get a boot-start unit, and a failure there is logged without failing
  // the install.
  if (startType == SERVICE_AUTO_START) InstallBootStart(account);
  if (useEventLog) eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_INSTALLED), {displayName});
  return true;
}

// Stops the service if it runs, deletes it, removes its boot-start unit and unregisters its event
// source, in that order. Each failure sets errorText and errorCode and returns false.
bool CNTService::Uninstall(std::string& errorText, int& errorCode, int timeout) {
  errorText.clear();
  errorCode = 0;
  std::unique_ptr<CServiceManager> manager;
  if (int err = CServiceManager::Open(SC_MANAGER_CONNECT, manager)) {
    errorCode = err;
    errorText = FormatErrorText(IDS_CANNOT_OPEN_SCM_UNINSTALL, err, false);
    if (useEventLog) {
      eventLog.Report(EVENTLOG_ERROR_TYPE, MapMessageId(EVMSG_FAILED_CONNECT_SCM), {FormatErrorText(0, err, true)});
    }
    return false;
  }
  std::unique_ptr<CServiceHandle> service;
  if (int err = manager->OpenService(serviceName, SERVICE_DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, service)) {
    errorCode = err;
    errorText = FormatErrorText(IDS_CANNOT_OPEN_SERVICE_UNINSTALL, err, false);
    if (useEventLog) {
      eventLog.Report(EVENTLOG_ERROR_TYPE, MapMessageId(EVMSG_FAILED_OPEN_SERVICE), {FormatErrorText(0, err, true)});
    }
    return false;
  }
  tagServiceStatus status;
  // When the state cannot be queried, the stop is skipped and the delete below is tried directly.
  if (service->QueryStatus(status) == 0 && status.currentState != SERVICE_STOPPED) {
    // A refused stop only sets the text; the wait below decides whether removal goes on.
    if (int err = service->Control(SERVICE_CONTROL_STOP, status)) {
      errorText = FormatErrorText(IDS_CANNOT_STOP_UNINSTALL, err, false);
    }
    // Waits up to timeout milliseconds, polling every 250 ms; WaitForState reports its error
    // through errno.
    if (!WaitForState(*service, timeout, SERVICE_STOPPED, 250)) {
      errorCode = errno;
      errorText = FormatErrorText(IDS_CANNOT_WAIT_FOR_STOP, errorCode, false);
      return false;
    }
  }
  if (int err = service->Delete()) {
    errorCode = err;
    errorText = FormatErrorText(IDS_CANNOT_DELETE_SERVICE, err, false);
    if (useEventLog) {
      eventLog.Report(EVENTLOG_ERROR_TYPE, MapMessageId(EVMSG_FAILED_DELETE_SERVICE), {FormatErrorText(0, err, true)});
    }
    return false;
  }
  // Removing the boot-start unit only logs its failures.
  RemoveBootStart();
  if (useEventLog) {
    if (!UnregisterEventSource("Application", eventLog.sourceName)) {
      errorCode = errno;
      errorText = FormatErrorText(IDS_CANNOT_UNREGISTER_EVENT_SOURCE, errorCode, false);
      return false;
    }
    eventLog.Report(EVENTLOG_INFORMATION_TYPE, MapMessageId(EVMSG_REMOVED), {displayName});
  }
  return true;
}

// Brings the service to the state of its request: 0 is running after a start, 1 is paused, 2 is
// running after a continue and 3 is stopped. The request is sent only when the service is not
// already there, then the method waits for the state. Each failure sets errorCode, logs the stage
// and, with the event log on, reports an event.
bool CNTService::SetServiceState(int request, int& errorCode, int timeout, int pollStep) {
  struct tagRequest {
    uint32_t desired;
    uint32_t access;
    int text;
    uint32_t event;
  };
  // Row order must follow the request numbers. Each row holds the desired state, the access the
  // request needs, the stage's text and its event.
  static const tagRequest kRequests[] = {
      {SERVICE_RUNNING, SERVICE_START, IDS_STATE_CANNOT_START, EVMSG_FAILED_START},
      {SERVICE_PAUSED, SERVICE_PAUSE_CONTINUE, IDS_STATE_CANNOT_PAUSE, EVMSG_FAILED_PAUSE},
      {SERVICE_RUNNING, SERVICE_PAUSE_CONTINUE, IDS_STATE_CANNOT_CONTINUE, EVMSG_FAILED_CONTINUE},
      {SERVICE_STOPPED, SERVICE_STOP, IDS_STATE_CANNOT_STOP, EVMSG_FAILED_STOP},
  };
  errorCode = 0;
  if (request < 0 || request > 3) {
    errorCode = EINVAL;
    return false;
  }
  const tagRequest& r = kRequests[request];
  auto fail = [&](int err, int text, uint32_t event, std::vector<std::string> strings) {
    errorCode = err;
    FormatErrorText(text, err, false);  // logs the stage that failed
    if (useEventLog) eventLog.Report(EVENTLOG_ERROR_TYPE, MapMessageId(event), strings);
    return false;
  };

  std::unique_ptr<CServiceManager> manager;
  if (int err = CServiceManager::Open(SC_MANAGER_CONNECT, manager)) {
    return fail(err, IDS_STATE_CANNOT_OPEN_SCM, EVMSG_FAILED_CONNECT_SCM, {FormatErrorText(0, err, true)});
  }
  std::unique_ptr<CServiceHandle> service;
  if (int err = manager->OpenService(serviceName, r.access | SERVICE_QUERY_STATUS, service)) {
    return fail(err, IDS_STATE_CANNOT_OPEN_SERVICE, EVMSG_FAILED_OPEN_SERVICE, {FormatErrorText(0, err, true)});
  }
  tagServiceStatus status;
  if (int err = service->QueryStatus(status)) {
    return fail(err, IDS_STATE_QUERY_FAILED, EVMSG_FAILED_QUERY_STATUS, {FormatErrorText(0, err, true)});
  }
  // A service already in the desired state gets no request, and the wait below then succeeds on
  // its first query.
  if (status.currentState != r.desired) {
    int err = 0;
    switch (request) {
      case 0: err = service->Start(); break;
      case 1: err = service->Control(SERVICE_CONTROL_PAUSE, status); break;
      case 2: err = service->Control(SERVICE_CONTROL_CONTINUE, status); break;
      default: err = service->Control(SERVICE_CONTROL_STOP, status); break;
    }
    if (err != 0) {
      // For a failed stop, the event gets the bare error number; the other requests pass the
      // error's text.
      std::string part = request == 3 ? std::to_string(err) : FormatErrorText(0, err, true);
      return fail(err, r.text, r.event, {part});
    }
  }
  // This is cleared before each start's wait, so ProcessShellCommand only shows a reason from this
  // attempt.
  if (request == 0) startFailureText.clear();
  if (!WaitForState(*service, timeout, r.desired, pollStep)) {
    int err = errno;
    // A service that ended in its start routine said why.
    if (request == 0 && err == ERROR_SERVICE_NOT_ACTIVE) service->StartFailureText(startFailureText);
    return fail(err, IDS_STATE_WAIT_FAILED, EVMSG_FAILED_WAIT_STATE,
                {std::to_string(r.desired), FormatErrorText(0, err, true)});
  }
  return true;
}

// Polls the status until it equals desiredState, then returns true. It returns false and sets
// errno on a query error, on a stop while waiting for another state, or on a timeout. A timeout of
// -1 waits without limit; with pollStep 250, a 5000 ms timeout allows about 20 polls.
bool CNTService::WaitForState(CServiceHandle& service, int timeout, uint32_t desiredState, int pollStep) {
  auto start = std::chrono::steady_clock::now();
  tagServiceStatus status;
  if (int err = service.QueryStatus(status)) {
    errno = err;
    return false;
  }
  while (status.currentState != desiredState) {
    // A service that has stopped will not reach running or paused by
    // itself: its start failed or it ended. Waiting on would only time out.
    if (desiredState != SERVICE_STOPPED && status.currentState == SERVICE_STOPPED) {
      errno = ERROR_SERVICE_NOT_ACTIVE;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollStep > 0 ? pollStep : 0));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The timeout is compared as an unsigned 32-bit value, so a negative timeout other than -1
    // becomes a very long one: -2 gives 4294967294 ms.
    if (timeout != -1 && static_cast<uint64_t>(elapsed.count()) > static_cast<uint32_t>(timeout)) {
      errno = ETIMEDOUT;
      return false;
    }
    if (int err = service.QueryStatus(status)) {
      errno = err;
      return false;
    }
  }
  return true;
}

// Opens the log's key, opens the source's subkey under it and writes the message file and
// supported types there. The source is then added to the log's Sources list when it is absent.
bool CNTService::RegisterEventSource(const std::string& logName, const std::string& sourceName,
                                     const std::string& messageFile) {
  std::unique_ptr<CRegistryKey> log;
  if (int err = CRegistryKey::Open(std::string(kEventLogKey) + "\\" + logName, false, log)) {
    errno = err;
    return false;
  }
  std::unique_ptr<CRegistryKey> source;
  int err = log->OpenSubKey(sourceName, true, source);
  // The string value keeps a terminating NUL; each write runs only when the one before it
  // succeeded.
  if (err == 0) err = source->SetValue("EventMessageFile", REG_SZ, messageFile + '\0');
  if (err == 0) err = source->SetValue("TypesSupported", REG_DWORD, EncodeDword(7));

  uint32_t type = 0;
  std::string data;
  std::vector<std::string> sources;
  // The Sources list is only updated when it exists as a multi-string and decodes. That update's
  // outcome does not affect the result, which reflects only the writes to the source's key.
  if (log->QueryValue("Sources", type, data) == 0 && type == REG_MULTI_SZ && DecodeMultiString(data, sources)) {
    bool present = false;
    for (const std::string& s : sources) present = present || s == sourceName;
    if (!present) {
      sources.push_back(sourceName);
      log->SetValue("Sources", REG_MULTI_SZ, EncodeMultiString(sources));
    }
  }
  if (err != 0) errno = err;
  return err == 0;
}

// Deletes the source's key, then removes the first matching name from the log's Sources list. Only
// opening the log key and the delete can make it fail.
bool CNTService::UnregisterEventSource(const std::string& logName, const std::string& sourceName) {
  std::unique_ptr<CRegistryKey> log;
  int err = CRegistryKey::Open(std::string(kEventLogKey) + "\\" + logName, false, log);
  if (err == 0) err = log->DeleteSubKey(sourceName);
  if (err != 0) {
    errno = err;
    return false;
  }
  uint32_t type = 0;
  std::string data;
  std::vector<std::string> sources;
  if (log->QueryValue("Sources", type, data) == 0 && type == REG_MULTI_SZ && DecodeMultiString(data, sources)) {
    for (auto it = sources.begin(); it != sources.end(); ++it) {
      if (*it == sourceName) {
        sources.erase(it);
        log->SetValue("Sources", REG_MULTI_SZ, EncodeMultiString(sources));
        break;
      }
    }
  }
  return true;
}

// Collects every service whose image path contains this executable's path. Services that cannot be
// opened or queried are skipped, and an empty executable path matches none.
bool CNTService::EnumerateInstances(std::vector<std::string>& serviceNames) {
  serviceNames.clear();
  std::unique_ptr<CServiceManager> manager;
  if (CServiceManager::Open(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, manager) != 0) return false;
  std::vector<tagServiceEntry> services;
  if (manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, services) != 0) return false;
  std::string self = GetModuleFileName();
  for (const tagServiceEntry& e : services) {
    std::unique_ptr<CServiceHandle> service;
    tagServiceConfig config;
    if (manager->OpenService(e.serviceName, SERVICE_QUERY_CONFIG, service) != 0) continue;
    if (service->QueryConfig(config) != 0) continue;
    if (!self.empty() && config.imagePath.find(self) != std::string::npos) serviceNames.push_back(e.serviceName);
  }
  return true;
}

// Builds a boot-start unit that starts and stops the service through this executable's own command
// line, waiting up to 120000 ms. The unit gets write access only to the listed paths and is
// ordered after the units of its dependencies. Does nothing unless boot-start units are wanted,
// and an install failure is only logged.
void CNTService::InstallBootStart(const std::string& account) {
  if (!BootStartUnitsWanted()) return;
  std::string exe = GetModuleFileName();
  std::string exeDir = ParentPath(exe);
  std::string root = ParentPath(exeDir);
  tagBootStartUnit unit;
  unit.unitName = BootStartUnitName(serviceName);
  // In English for every administrator, then in the service's own words.
  std::string own = description.empty() ? displayName : description;
  // For display name "Tasks" and no description, the text ends without a parenthesis; with
  // description "Runs jobs", it ends with " (Runs jobs)".
  unit.description = displayName + " scheduled-task service of the web application" +
                     (own.empty() || own == displayName ? std::string() : " (" + own + ")");
  unit.documentation = "file:" + exeDir + "/README.md";
  AccountUnitNames(account, unit.user, unit.group);
  // The installation root is the directory above the one holding the executable.
  unit.installationRoot = root;
  unit.readWritePaths = {root + "/logs", exeDir + "/dmp", exeDir + "/" + kExceptionLogName,
                         ServiceRunDirectory(SystemDirectoryPath(), ServiceKey(serviceName)), root + "/webroot"};
  unit.execStart = {exe, "-n", serviceName, "-start", "-s", "-T:120000"};
  unit.execStop = {exe, "-n", serviceName, "-stop", "-s", "-T:120000"};
  unit.pidFile = ServiceRunPath(SystemDirectoryPath(), ServiceKey(serviceName), ".pid");
  if (SystemDirectoryOverridden()) unit.environment.push_back({kSystemDirEnv, SystemDirectoryPath()});
  for (const std::string& d : dependencies) unit.after.push_back(BootStartUnitName(d));
  if (int err = InstallBootStartUnit(unit)) {
    WriteLog(1024, "写入开机启动单元失败(%s)：%s", unit.unitName.c_str(), SystemErrorText(err).c_str());
  }
}

// Removes the unit named after the service; as with install, a failure is only logged.
void CNTService::RemoveBootStart() {
  if (!BootStartUnitsWanted()) return;
  std::string unitName = BootStartUnitName(serviceName);
  if (int err = RemoveBootStartUnit(unitName)) {
    WriteLog(1024, "删除开机启动单元失败(%s)：%s", unitName.c_str(), SystemErrorText(err).c_str());
  }
}

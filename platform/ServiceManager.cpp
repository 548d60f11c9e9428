/*
 * Implements the controlling side of the service manager: manager and service handles that read
 * and write per-service records and run files (.status, .pid, .failed) under the system directory,
 * launch a service's image as a detached process, and forward control requests over a control
 * channel. Answers about a service's state go through CurrentServiceStatus, which merges the
 * status the service last wrote with whether its process is still alive. Start takes the liveness
 * lock, writes a start-pending status, launches the child with the lock's descriptor inherited,
 * then closes its own copy. Delete only marks a running service; any later stopped answer from
 * CurrentServiceStatus completes the removal.
 */
#include "platform/ServiceManager.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "platform/CommandLineSplit.h"
#include "platform/DetachedProcess.h"
#include "platform/Registry.h"
#include "platform/ServiceControlChannel.h"
#include "platform/ServiceRunState.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"

// Needed so ServiceEnvironment can copy the caller's whole environment into the launched
// service's.
extern char** environ;

namespace {

// The 30 seconds that the header promises Control will wait for the service's answer, handed to
// SendControlRequest.
constexpr int kControlAnswerMs = 30000;
// How long a start waits for a stopped service's process to finish its exit.
constexpr int kPreviousProcessWaitMs = 30000;

// Unlink failures such as ENOENT are ignored, so this may be called for a service that never ran
// or whose files are partly gone.
void RemoveRunFiles(const std::string& dir, const std::string& key) {
  ::unlink(ServiceRunPath(dir, key, ".status").c_str());
  ::unlink(ServiceRunPath(dir, key, ".pid").c_str());
  ::unlink(ServiceRunPath(dir, key, ".failed").c_str());
}

// If the services key cannot be opened there is nothing to remove; the result of DeleteSubTree is
// ignored too.
void RemoveParameters(const std::string& dir, const std::string& serviceName) {
  std::unique_ptr<CRegistryKey> services;
  if (CRegistryKey::Open(dir, kServicesKey, false, services) == 0) services->DeleteSubTree(serviceName);
}

// Three accepted ranges: STOP through INTERROGATE, PARAMCHANGE through NETBINDDISABLE, and the
// user range; a code in any gap is turned away by Control with EINVAL before access is checked.
bool IsKnownControl(uint32_t control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_INTERROGATE) ||
         (control >= SERVICE_CONTROL_PARAMCHANGE && control <= SERVICE_CONTROL_NETBINDDISABLE) ||
         (control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST);
}

// Only called after IsKnownControl, so a code at or above USER_FIRST is a user code; pause,
// continue, parameter and binding controls all need SERVICE_PAUSE_CONTINUE.
uint32_t AccessForControl(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) return SERVICE_STOP;
  if (control == SERVICE_CONTROL_INTERROGATE) return SERVICE_INTERROGATE;
  if (control >= SERVICE_CONTROL_USER_FIRST) return SERVICE_USER_DEFINED_CONTROL;
  return SERVICE_PAUSE_CONTINUE;
}

// Any inherited system-directory or start variable is dropped and re-added for this manager, so
// the child sees exactly one of each even when the caller was itself launched by a manager. For
// descriptor 7 and service "Alpha" the start value is "7:Alpha".
std::vector<std::string> ServiceEnvironment(const std::string& dir, int lockFd, const std::string& name) {
  std::vector<std::string> env;
  std::string systemDirPrefix = std::string(kSystemDirEnv) + "=";
  std::string startPrefix = std::string(kServiceStartEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.compare(0, systemDirPrefix.size(), systemDirPrefix) == 0) continue;
    if (entry.compare(0, startPrefix.size(), startPrefix) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(systemDirPrefix + dir);
  env.push_back(startPrefix + std::to_string(lockFd) + ":" + name);
  return env;
}

// Who the service runs as: nobody else for an empty account or the caller's
// own; another account only when the manager runs as root.
int ResolveAccount(const std::string& account, tagDetachedLaunch& launch) {
  if (account.empty() || account == "LocalSystem") return 0;
  // A leading ".\" marks a local account and is stripped, so ".\www-data" is looked up as
  // "www-data".
  std::string name = account.compare(0, 2, ".\\") == 0 ? account.substr(2) : account;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown account, or a failed lookup, is EINVAL; Start then records it as the exit code of a
  // stopped service.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return EINVAL;
  // Running as the account already: no switch, and no need to be root.
  if (found->pw_uid == ::geteuid()) return 0;
  if (::geteuid() != 0) return EPERM;
  launch.switchUser = true;
  launch.uid = found->pw_uid;
  launch.gid = found->pw_gid;
  return 0;
}

}  // namespace

// An unreadable status file counts as a default status. With no live process the state becomes
// stopped and the counters and pid are cleared, but win32ExitCode is kept, so a failed start's
// error stays visible; controlsAccepted is cleared only when the report was not already stopped.
tagServiceStatus CurrentServiceStatus(const std::string& dir, const std::string& key) {
  tagServiceStatus status;
  bool alive = ServiceProcessAlive(dir, key);
  if (ReadStatusFile(dir, key, status) != 0) status = tagServiceStatus();
  if (!alive) {
    if (status.currentState != SERVICE_STOPPED) {
      status.currentState = SERVICE_STOPPED;
      status.controlsAccepted = 0;
    }
    status.checkPoint = 0;
    status.waitHint = 0;
    status.processId = 0;
  } else if (status.processId == 0) {
    std::string pid;
    if (ReadFileContent(ServiceRunPath(dir, key, ".pid"), pid) == 0) status.processId = std::atoi(pid.c_str());
  }
  // Every stopped answer is a chance to finish a delete that was marked while the service ran.
  if (status.currentState == SERVICE_STOPPED) FinishPendingDelete(dir, key);
  return status;
}

// Nothing happens for an unreadable or unmarked record. The record goes first, then the registry
// parameters under the stored name, then the run files.
void FinishPendingDelete(const std::string& dir, const std::string& key) {
  tagServiceConfig config;
  if (ReadServiceRecord(dir, key, config) != 0 || !config.deletePending) return;
  if (ServiceProcessAlive(dir, key)) {
    tagServiceStatus reported;
    // A live process holds the removal back only while its status file reads a state other than
    // stopped.
    if (ReadStatusFile(dir, key, reported) == 0 && reported.currentState != SERVICE_STOPPED) return;
  }
  RemoveServiceRecord(dir, key);
  RemoveParameters(dir, config.serviceName);
  RemoveRunFiles(dir, key);
}

int CServiceManager::Open(uint32_t access, std::unique_ptr<CServiceManager>& manager) {
  return OpenAt(SystemDirectoryPath(), access, manager);
}

int CServiceManager::OpenAt(const std::string& dir, uint32_t access, std::unique_ptr<CServiceManager>& manager) {
  // Cleared first so any failure leaves the caller with no manager.
  manager.reset();
  // Only those who change the database need it to exist; to everyone else
  // a missing directory is a manager without services.
  if ((access & (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK)) != 0) {
    if (int err = PrepareSystemDirectory(dir)) return err;
  }
  // No access bit is checked here; each operation tests its own bit against access_.
  manager.reset(new CServiceManager(dir, access));
  return 0;
}

int CServiceManager::Lock() {
  // Only a handle opened with SC_MANAGER_LOCK may take the database lock.
  if ((access_ & SC_MANAGER_LOCK) == 0) return EACCES;
  return lock_.Acquire(dir_, 5000);
}

void CServiceManager::Unlock() { lock_.Release(); }

int CServiceManager::CreateService(const tagServiceConfig& config, uint32_t access,
                                   std::unique_ptr<CServiceHandle>& service) {
  service.reset();
  if ((access_ & SC_MANAGER_CREATE_SERVICE) == 0) return EACCES;
  std::string key = ServiceKey(config.serviceName);
  // An empty key means ServiceKey rejected the name; the test shows "", "a/b", "a\b", ".." and a
  // tab all end here.
  if (key.empty() || config.imagePath.empty()) return EINVAL;
  // A copy, so the caller's config is not changed by filling the display name or clearing the
  // delete mark.
  tagServiceConfig record = config;
  if (record.displayName.empty()) record.displayName = record.serviceName;
  record.deletePending = false;
  if (int err = CreateServiceRecord(dir_, key, record)) return err;
  // Leftover run files from an earlier service under the same key are removed unless a process of
  // it is alive, so the new record does not inherit an old status or failure text.
  if (!ServiceProcessAlive(dir_, key)) RemoveRunFiles(dir_, key);
  service.reset(new CServiceHandle(dir_, key, record.serviceName, access));
  return 0;
}

int CServiceManager::OpenService(const std::string& name, uint32_t access, std::unique_ptr<CServiceHandle>& service) {
  service.reset();
  if ((access_ & SC_MANAGER_CONNECT) == 0) return EACCES;
  std::string key = ServiceKey(name);
  if (key.empty()) return EINVAL;
  tagServiceConfig config;
  int err = ReadServiceRecord(dir_, key, config);
  if (err == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (err != 0) return err;
  // The handle takes the stored spelling of the name, so opening "alpha" yields a handle named
  // "Alpha".
  service.reset(new CServiceHandle(dir_, key, config.serviceName, access));
  return 0;
}

int CServiceManager::EnumServicesStatus(uint32_t serviceType, uint32_t state, std::vector<tagServiceEntry>& services) {
  services.clear();
  if ((access_ & SC_MANAGER_ENUMERATE_SERVICE) == 0) return EACCES;
  for (const std::string& key : ListServiceKeys(dir_)) {
    tagServiceConfig config;
    if (ReadServiceRecord(dir_, key, config) != 0) continue;
    if ((config.serviceType & serviceType) == 0) continue;
    // Computing the status may finish a pending delete and remove the record, hence the second
    // read below.
    tagServiceStatus status = CurrentServiceStatus(dir_, key);
    bool active = status.currentState != SERVICE_STOPPED;
    // A service counts as active in any state but stopped.
    if ((active && (state & SERVICE_ACTIVE) == 0) || (!active && (state & SERVICE_INACTIVE) == 0)) continue;
    if (ReadServiceRecord(dir_, key, config) != 0) continue;  // deleted meanwhile
    services.push_back({config.serviceName, config.displayName, status});
  }
  return 0;
}

int CServiceHandle::QueryConfig(tagServiceConfig& config) const {
  if ((access_ & SERVICE_QUERY_CONFIG) == 0) return EACCES;
  int err = ReadServiceRecord(dir_, key_, config);
  // A missing record is reported with the manager's own error rather than ENOENT.
  return err == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : err;
}

int CServiceHandle::QueryStatus(tagServiceStatus& status) const {
  if ((access_ & SERVICE_QUERY_STATUS) == 0) return EACCES;
  status = CurrentServiceStatus(dir_, key_);
  return 0;
}

int CServiceHandle::Start(const std::vector<std::string>& args) {
  if ((access_ & SERVICE_START) == 0) return EACCES;
  tagServiceConfig config;
  int err = ReadServiceRecord(dir_, key_, config);
  if (err == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (err != 0) return err;
  if (config.deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.startType == SERVICE_DISABLED) return EPERM;

  // The service's run directory, made by its first start (an install for an
  // account of its own makes it and gives it to that account).
  err = PrepareServiceRunDirectory(dir_, key_);
  // EACCES is tolerated: the run directory may already belong to another account, and the start
  // continues with it as it is.
  if (err != 0 && err != EACCES) return err;

  // A stopped service whose process is still finishing is waited for; a
  // service that is starting, running or stopping is already running.
  int lockFd = TakeLivenessLock(dir_, key_, err);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPreviousProcessWaitMs);
  // EWOULDBLOCK means a live process still holds the lock. The start polls every 50 ms while the
  // status reads stopped, for at most kPreviousProcessWaitMs; any other state, or the deadline,
  // means already running.
  while (lockFd < 0 && err == EWOULDBLOCK) {
    tagServiceStatus status = CurrentServiceStatus(dir_, key_);
    if (status.currentState != SERVICE_STOPPED || std::chrono::steady_clock::now() >= deadline) {
      return ERROR_SERVICE_ALREADY_RUNNING;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lockFd = TakeLivenessLock(dir_, key_, err);
  }
  // Lock failures other than a held lock are returned as they are.
  if (lockFd < 0) return err;

  // What an earlier start said about its failure is not this start's.
  ::unlink(ServiceRunPath(dir_, key_, ".failed").c_str());
  tagDetachedLaunch launch;
  // The image path is split like a command line, so a quoted program path with spaces stays one
  // word; the start arguments follow its own words.
  launch.argv = SplitCommandLine(config.imagePath);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.environment = ServiceEnvironment(dir_, lockFd, config.serviceName);
  launch.inheritedFd = lockFd;
  // An account error is not returned here; it runs through the failure path below so that it is
  // recorded in the status file.
  err = ResolveAccount(config.account, launch);

  tagServiceStatus status;
  status.serviceType = config.serviceType;
  status.currentState = SERVICE_START_PENDING;
  status.waitHint = 2000;
  // Under another account the service replaces its files in the run
  // directory itself, and a later start by that account (the boot-start
  // unit runs as it) takes the lock again: both become the account's. The
  // lock file is changed through its descriptor, never by its name.
  if (err == 0 && launch.switchUser) {
    err = PrepareServiceRunDirectory(dir_, key_, launch.uid, launch.gid);
    if (err == 0 && ::fchown(lockFd, launch.uid, launch.gid) != 0) err = errno;
  }
  // Written before the launch so that a query right after Start reads START_PENDING even before
  // the service reports.
  if (err == 0) err = WriteStatusFile(dir_, key_, status);
  pid_t pid = 0;
  if (err == 0) err = LaunchDetached(launch, pid);
  // Any failure leaves a default status carrying the error as win32ExitCode, and closes the lock
  // so a later start can take it.
  if (err != 0) {
    status = tagServiceStatus();
    status.serviceType = config.serviceType;
    status.win32ExitCode = static_cast<uint32_t>(err);
    WriteStatusFile(dir_, key_, status);
    ::close(lockFd);
    return err;
  }
  // The pid file is written only after a successful launch; a failure to write it is ignored.
  ReplaceFileContent(ServiceRunPath(dir_, key_, ".pid"), std::to_string(pid) + "\n");
  ::close(lockFd);  // the service's process holds the lock from now on
  return 0;
}

int CServiceHandle::StartFailureText(std::string& text) const {
  text.clear();
  if ((access_ & SERVICE_QUERY_STATUS) == 0) return EACCES;
  int err = ReadFileContent(ServiceRunPath(dir_, key_, ".failed"), text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return err;
}

int CServiceHandle::Control(uint32_t control, tagServiceStatus& status) {
  // Read first so that every return, including the errors, hands back a current status.
  status = CurrentServiceStatus(dir_, key_);
  // The order of checks decides the error: an unknown code is EINVAL even for a stopped service or
  // a handle without access.
  if (!IsKnownControl(control)) return EINVAL;
  if ((access_ & AccessForControl(control)) == 0) return EACCES;
  if (status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  uint32_t result = 0;
  int err = SendControlRequest(dir_, key_, control, kControlAnswerMs, result);
  // The service's channel refused or missing: the liveness check tells a process still starting or
  // ending apart from one that is gone.
  if (err == ECONNREFUSED || err == ENOENT) {
    // Alive but not listening: its dispatcher has not started or has ended.
    err = ServiceProcessAlive(dir_, key_) ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_SERVICE_NOT_ACTIVE;
  }
  // Read again so the caller sees the state after the service handled the request.
  status = CurrentServiceStatus(dir_, key_);
  if (err != 0) return err;
  // The service's own answer number is returned as the result.
  return static_cast<int>(result);
}

int CServiceHandle::Delete() {
  if ((access_ & SERVICE_DELETE) == 0) return EACCES;
  tagServiceConfig config;
  int err = ReadServiceRecord(dir_, key_, config);
  if (err == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (err != 0) return err;
  if (config.deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // The mark is saved before the removal is attempted, so a service that keeps running is removed
  // later by CurrentServiceStatus; 0 is returned in both cases.
  config.deletePending = true;
  if (int e = UpdateServiceRecord(dir_, key_, config)) return e;
  FinishPendingDelete(dir_, key_);
  return 0;
}

int CServiceHandle::ChangeDescription(const std::string& description) {
  if ((access_ & SERVICE_CHANGE_CONFIG) == 0) return EACCES;
  tagServiceConfig config;
  int err = ReadServiceRecord(dir_, key_, config);
  if (err == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (err != 0) return err;
  // A service marked for deletion takes no further configuration changes.
  if (config.deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  config.description = description;
  return UpdateServiceRecord(dir_, key_, config);
}

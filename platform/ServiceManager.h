#pragma once
// The service manager of this machine, as the controlling side sees it: the
// database of installed services in the system directory (SystemDirectory.h),
// their start as detached processes, their status and the control requests
// sent to them. The running service's side is ServiceDispatcher.h.
//
// Handles carry the access asked for when they were opened; an operation the
// access does not cover fails with EACCES. Every operation returns 0 or an
// error number: an errno value, or one of the manager's own numbers in
// SystemErrors.h (ERROR_SERVICE_EXISTS, ERROR_SERVICE_DOES_NOT_EXIST, ...).
// Handles may be used from one thread at a time; the files they work on may
// be used by any number of processes at once.

#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceDatabase.h"
#include "platform/ServiceTypes.h"

class CServiceHandle;

class CServiceManager {
 public:
  // Opens the manager of this process's system directory. Asking to create
  // services or to lock the database creates the directory when missing.
  static int Open(uint32_t access, std::unique_ptr<CServiceManager>& manager);
  static int OpenAt(const std::string& dir, uint32_t access, std::unique_ptr<CServiceManager>& manager);

  // The database lock (SC_MANAGER_LOCK), held until Unlock or the handle goes.
  int Lock();
  void Unlock();

  // Records a new service (SC_MANAGER_CREATE_SERVICE). An empty display name
  // becomes the service name.
  int CreateService(const tagServiceConfig& config, uint32_t access, std::unique_ptr<CServiceHandle>& service);
  // Opens an installed service by name, without regard to case.
  int OpenService(const std::string& name, uint32_t access, std::unique_ptr<CServiceHandle>& service);
  // The installed services of `serviceType` (a mask) in `state` (SERVICE_ACTIVE,
  // SERVICE_INACTIVE, SERVICE_STATE_ALL), by name (SC_MANAGER_ENUMERATE_SERVICE).
  int EnumServicesStatus(uint32_t serviceType, uint32_t state, std::vector<tagServiceEntry>& services);

  const std::string& directory() const { return dir_; }

 private:
  CServiceManager(std::string dir, uint32_t access) : dir_(std::move(dir)), access_(access) {}
  std::string dir_;
  uint32_t access_;
  CServiceDatabaseLock lock_;
};

class CServiceHandle {
 public:
  int QueryConfig(tagServiceConfig& config) const;
  // The status the service last reported; a service whose process is gone is
  // stopped, whatever it reported last.
  int QueryStatus(tagServiceStatus& status) const;
  // Launches the registered image path, with `args` appended, as a detached
  // process that finds the manager through its environment. Returns once the
  // process runs the program; the service then reports its own progress.
  // ERROR_SERVICE_ALREADY_RUNNING while a process of the service is alive.
  int Start(const std::vector<std::string>& args = {});
  // Why the last start ended before the service ran, in the words of its
  // own start routine (ReportStartFailure); ENOENT when it did not say.
  int StartFailureText(std::string& text) const;
  // Sends a control request and returns when the service has handled it,
  // with the status after it. ERROR_SERVICE_NOT_ACTIVE when it is stopped,
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops,
  // ERROR_INVALID_SERVICE_CONTROL for a control it does not accept, EINVAL
  // for a code that is never sent (0, 5, 11 to 127, above 255), ETIMEDOUT
  // when it did not answer within 30 seconds.
  int Control(uint32_t control, tagServiceStatus& status);
  // Removes the service; a service that still runs is marked and goes when
  // it stops (ERROR_SERVICE_MARKED_FOR_DELETE for a second delete meanwhile).
  int Delete();
  int ChangeDescription(const std::string& description);

  const std::string& name() const { return name_; }

 private:
  friend class CServiceManager;
  CServiceHandle(std::string dir, std::string key, std::string name, uint32_t access)
      : dir_(std::move(dir)), key_(std::move(key)), name_(std::move(name)), access_(access) {}
  std::string dir_;
  std::string key_;
  std::string name_;
  uint32_t access_;
};

// The status of a service as the manager answers it (see QueryStatus).
tagServiceStatus CurrentServiceStatus(const std::string& dir, const std::string& key);
// Removes a service marked for deletion once it no longer runs: its record,
// its parameters in the registry and its run-time files.
void FinishPendingDelete(const std::string& dir, const std::string& key);

// Environment variable by which a launched service learns how to reach the
// manager: "<descriptor of the liveness lock>:<service name>".
inline constexpr const char* kServiceStartEnv = "VR_SERVICE_START";

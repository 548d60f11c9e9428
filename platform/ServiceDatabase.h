#pragma once
// The service database of the system directory: one record file per
// installed service, <dir>/services/<key>.service, made of "Name=value"
// lines (backslash, CR and LF in values written as \\, \r and \n), and the
// database lock that installers hold while they change it.

#include <string>
#include <vector>

#include "platform/ServiceTypes.h"

// 0, ENOENT when no such service is recorded, or another errno value.
int ReadServiceRecord(const std::string& dir, const std::string& key, tagServiceConfig& config);
// Records a new service; ERROR_SERVICE_EXISTS when the key is taken (and
// ERROR_SERVICE_MARKED_FOR_DELETE when the one holding it is being deleted).
int CreateServiceRecord(const std::string& dir, const std::string& key, const tagServiceConfig& config);
int UpdateServiceRecord(const std::string& dir, const std::string& key, const tagServiceConfig& config);
int RemoveServiceRecord(const std::string& dir, const std::string& key);
// Keys of all recorded services, in name order.
std::vector<std::string> ListServiceKeys(const std::string& dir);

std::string SerializeServiceRecord(const tagServiceConfig& config);
bool ParseServiceRecord(const std::string& text, tagServiceConfig& config);

// The database lock: an exclusive advisory lock on <dir>/services.lock, so
// two installations never interleave. Released by Release, the destructor or
// the end of the process.
class CServiceDatabaseLock {
 public:
  CServiceDatabaseLock() = default;
  ~CServiceDatabaseLock() { Release(); }
  CServiceDatabaseLock(const CServiceDatabaseLock&) = delete;
  CServiceDatabaseLock& operator=(const CServiceDatabaseLock&) = delete;
  // Waits up to `waitMs` for the lock; 0, EAGAIN when another holder kept
  // it that long, or another errno value.
  int Acquire(const std::string& dir, int waitMs);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

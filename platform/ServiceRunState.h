#pragma once
// Run-time state of a service in the system directory: the status file that
// the service writes and the controlling commands read, and the liveness
// lock that the service's process holds for its whole life.
//
// The liveness lock is an open-file-description write lock on
// <dir>/run/<key>/<key>.lock. The manager takes it before it launches the service
// and hands the locked descriptor down to the service's process, so the lock
// lasts exactly as long as that process (it goes with the process, even when
// it is killed). Asking whether it is held never takes it.

#include <string>

#include "platform/ServiceTypes.h"

std::string SerializeServiceStatus(const tagServiceStatus& status);
bool ParseServiceStatus(const std::string& text, tagServiceStatus& status);

// The status as last written; ENOENT when the service never ran.
int ReadStatusFile(const std::string& dir, const std::string& key, tagServiceStatus& status);
int WriteStatusFile(const std::string& dir, const std::string& key, const tagServiceStatus& status);

// True while some process holds the service's liveness lock.
bool ServiceProcessAlive(const std::string& dir, const std::string& key);

// Opens the liveness lock file (made when missing; its directory must
// exist) and takes the lock without waiting. Returns
// the descriptor (close-on-exec), or -1 with `error` set (EWOULDBLOCK when a
// live process holds it).
int TakeLivenessLock(const std::string& dir, const std::string& key, int& error);

#pragma once
// The system directory: everything the service manager layer keeps for the
// whole machine.
//
//   <dir>/services/<key>.service   one record per installed service
//   <dir>/services.lock            the database lock (held while installing)
//   <dir>/registry/...             the registry store: one directory per key,
//                                  one file per value (see Registry.h)
//   <dir>/run/<key>.status         the status the service last reported
//   <dir>/run/<key>.lock           held locked by the service's process for
//                                  its whole life: tells whether it is alive
//   <dir>/run/<key>.pid            the service's process id (for systemd)
//   <dir>/run/<key>.ctl            the service's control socket
//   <dir>/run/<key>.failed         why the last start failed, when it said
//   <dir>/win.ini                  the machine-wide WIN.INI
//
// <key> is the service name in lower case: names are compared without regard
// to case, as the manager always has.
//
// The directory is /var/lib/vovoderoza unless the environment variable
// VR_SYSTEM_DIR names another one (tests and unprivileged users).

#include <string>

inline constexpr const char* kSystemDirEnv = "VR_SYSTEM_DIR";
inline constexpr const char* kDefaultSystemDir = "/var/lib/vovoderoza";

// The system directory for this process: $VR_SYSTEM_DIR or the default.
std::string SystemDirectoryPath();

// True when VR_SYSTEM_DIR is set (a private system directory is in use).
bool SystemDirectoryOverridden();

// Creates the directory and its parts when missing, with the registry keys
// that always exist (the "Application" event log with its "Sources" list).
// Returns 0 or the errno value of the failure.
int PrepareSystemDirectory(const std::string& dir);

// The file key of a service name (ASCII lower case). Empty when the name can
// never be a service name: empty, longer than 256 bytes, "." or "..", or
// holding "/", "\" or a control character.
std::string ServiceKey(const std::string& serviceName);

// The first part of the system directory `dir` that this process cannot
// write (the directory itself, services/, run/, registry/, services.lock, or
// the nearest existing parent when it does not exist yet); empty when there
// is none.
std::string UnwritableSystemPath(const std::string& dir);

std::string ServiceRecordPath(const std::string& dir, const std::string& key);
std::string ServiceRunPath(const std::string& dir, const std::string& key, const char* suffix);
std::string WinIniPath();

// Writes `data` to `path` through a temporary file and a rename, so readers
// see the old or the new content, never a part. Returns 0 or errno.
int ReplaceFileContent(const std::string& path, const std::string& data);
// Reads a whole file; 0 or errno (ENOENT when missing).
int ReadFileContent(const std::string& path, std::string& data);

#pragma once
// The system directory: everything the service manager layer keeps for the
// whole machine.
//
//   <dir>/services/<key>.service   one record per installed service
//   <dir>/services.lock            the database lock (held while installing)
//   <dir>/registry/...             the registry store: one directory per key,
//                                  one file per value (see Registry.h)
//   <dir>/run/<key>/               the service's run-time files, in a
//                                  directory of its own that belongs to
//                                  the account the service runs as:
//     <key>.status                 the status the service last reported
//     <key>.lock                   held locked by the service's process for
//                                  its whole life: tells whether it is alive
//     <key>.pid                    the service's process id (for systemd)
//     <key>.ctl                    the service's control socket
//     <key>.failed                 why the last start failed, when it said
//   <dir>/win.ini                  the machine-wide WIN.INI
//
// <key> is the service name in lower case: names are compared without regard
// to case, as the manager always has.
//
// run/ itself is written by its owner only. What the service's account may
// write is its own run directory; root's commands that work there (-start,
// -stop as root) never follow a link in it, create their files there only
// new (O_EXCL) and read only regular files, so that nothing the account
// puts there makes root write, read or give away another file.
//
// The directory is /var/lib/vovoderoza unless the environment variable
// VR_SYSTEM_DIR names another one (tests and unprivileged users).

#include <sys/types.h>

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
// <dir>/run/<key>, and the path of one of the files in it.
std::string ServiceRunDirectory(const std::string& dir, const std::string& key);
std::string ServiceRunPath(const std::string& dir, const std::string& key, const char* suffix);
// Makes the service's run directory (0755) when missing and, with `owner`
// other than -1, gives it to `owner` and `group` (never through a link in
// its place: ENOTDIR). 0 or errno.
int PrepareServiceRunDirectory(const std::string& dir, const std::string& key, uid_t owner = static_cast<uid_t>(-1),
                               gid_t group = static_cast<gid_t>(-1));
std::string WinIniPath();

// Writes `data` to `path` through a temporary file and a rename, so readers
// see the old or the new content, never a part. The temporary file has a
// name no one can guess and is made new (never a link followed, never a
// file someone put there). Returns 0 or errno.
int ReplaceFileContent(const std::string& path, const std::string& data);
// Reads a whole regular file, never through a link (ELOOP); 0 or errno
// (ENOENT when missing, EINVAL when it is no regular file).
int ReadFileContent(const std::string& path, std::string& data);

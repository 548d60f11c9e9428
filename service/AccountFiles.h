#pragma once
// What an account of its own (-install -U:<account>) must be able to write
// for the service to run as it, made so at install time:
//
//   <root>/logs/                 created when missing; owner the account, 0750
//   <root>/logs/<name>.log, <name>.runs, runs/, bak/   the service's files there
//   <exeDir>/dmp/                crash dumps: owner the account, 0750
//   <exeDir>/VovodeRozaException.log   created when missing, owner the account, 0640
//   <exeDir>/Service.ini         group the account's group, readable by it
//                                (never by others when it was not before)
//   <system dir>/run/            root's, 0755 (never writable for an account)
//   <system dir>/run/<key>/      the service's run-time files: the directory
//                                and what is in it owned by the account
//
// Only root can give files away; an install by the account itself needs
// nothing of this. Not thread-safe (the command line's install runs alone).

#include <string>

// What the service writes under its installation, made by every install
// (for root too) where missing, so that it exists when the service runs in
// a unit that may write only there: <root>/logs/ (0750), <exeDir>/dmp/
// (0750), <exeDir>/VovodeRozaException.log (0640) and the service's
// directory in the system directory's run/ (0755), owned by the installer.
// Returns 0, or the errno value of the first failure with `failedPath` set.
int PrepareServiceFiles(const std::string& modulePath, const std::string& serviceName, std::string& failedPath);

// Prepares the paths above for `account` (a user name, or ".\name").
// Returns 0, or the errno value of the first failure with `failedPath` set
// to the path it could not prepare.
int PrepareAccountFiles(const std::string& account, const std::string& modulePath, const std::string& serviceName,
                        std::string& failedPath);

// The user and group names the unit runs as: the account and its primary
// group; both empty for an empty account, "LocalSystem" or root.
void AccountUnitNames(const std::string& account, std::string& user, std::string& group);

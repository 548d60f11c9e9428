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
//   <system dir>/run/            group the account's group, 1775 (sticky: no
//                                account removes another service's files)
//   <system dir>/run/<key>.*     the service's run-time files: owner the account
//
// Only root can give files away; an install by the account itself needs
// nothing of this. Not thread-safe (the command line's install runs alone).

#include <string>

// Prepares the paths above for `account` (a user name, or ".\name").
// Returns 0, or the errno value of the first failure with `failedPath` set
// to the path it could not prepare.
int PrepareAccountFiles(const std::string& account, const std::string& modulePath, const std::string& serviceName,
                        std::string& failedPath);

// The user and group names the unit runs as: the account and its primary
// group; both empty for an empty account, "LocalSystem" or root.
void AccountUnitNames(const std::string& account, std::string& user, std::string& group);

#pragma once
// An installation of the built service for tests that run the real
// executable under a private service manager.

#include <string>

#include "db/DbSettings.h"

// Lays out under `root`: bin/VovodeRoza (a copy of the built executable),
// logs/, webroot/task/exception_log.php answering "+OK", and bin/Service.ini
// naming the database `db` and /usr/bin/php, followed by `moreIni` (more
// sections or keys, CR LF lines), mode 0640. Laid out again, it replaces
// the executable and Service.ini. Returns the executable's path.
std::string LayOutInstallation(const std::string& root, const tagDbSettings& db, const std::string& moreIni = "");

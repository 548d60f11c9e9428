#pragma once
// The search for crash dumps written since the previous scan.

#include <cstdint>
#include <string>
#include <vector>

// The dumps in `folder` to send for a scan at `now` whose previous scan was
// at `last` (seconds since 1970-01-01 UTC), as full paths.
//
// Entries whose name ends in ".dmp" in any letter case are looked at (as the
// search pattern "*.dmp" does); "." and ".." never. A directory among them is
// searched the same way, once: a directory reached again (through a symbolic
// link, for example one pointing back up) is not searched again. A file is
// chosen when it is a regular file (following links), its path ends in
// ".dmp" exactly (lower case), and the time in its name (DumpTimeFromName) is
// later than `last` and not later than `now`. Names without a valid time,
// entries that cannot be examined and directories that cannot be read are
// skipped; nothing stops the search. Entries of each directory are taken in
// byte order of their names, so older dumps of one folder come first.
std::vector<std::string> FindNewDumps(const std::string& folder, std::uint32_t last, std::uint32_t now);

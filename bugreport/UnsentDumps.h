#pragma once
// Dumps that a start of the service chose to send but did not, because the
// service was stopped first: their upload was cut off or had not begun yet.
// They are named in a list file in the dump folder, and the next start sends
// them before the dumps of newer crashes. A dump whose upload ended by itself
// (sent, refused by the server, failed) is never named there.
//
// The list holds one dump a line, its path relative to the dump folder.
// Functions only; the caller keeps one thread at a time on one folder.

#include <string>
#include <vector>

// The list's file name inside the dump folder (not a "*.dmp" name, so the
// search for dumps never takes it).
inline constexpr const char* kUnsentDumpsFile = "unsent-dumps.txt";

// Replaces the list of `folder` by `paths` (full paths of dumps in it; paths
// outside it and paths with a line break are left out); with none left,
// removes the list. 0 or errno.
int SaveUnsentDumps(const std::string& folder, const std::vector<std::string>& paths);

// Reads and removes the list of `folder`. Returns, as full paths in the
// list's order and each once, the entries that are dumps of the folder as
// FindNewDumps chooses them, whatever the time in their names; entries that
// are gone, lie outside the folder or are no dumps are dropped.
std::vector<std::string> TakeUnsentDumps(const std::string& folder);

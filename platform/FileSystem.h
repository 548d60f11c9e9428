#pragma once
// File-system queries the service needs about itself and its installation.

#include <string>

// True when a file, directory or any other object exists at `path` (no access
// rights are asked; a dangling symbolic link does not count).
bool PathExists(const std::string& path);

// Full path of the running executable, or an empty text when the system
// cannot tell (/proc not mounted).
std::string GetModuleFileName();

// `path` up to, not including, its last "/"; empty when it holds none.
std::string ParentPath(const std::string& path);

// Creates the directory `path` together with every missing parent. Failures
// (it exists already, no rights) are ignored: the caller finds out when it
// opens a file there.
void CreateDirectoryTree(const std::string& path);

// The whole content of the file at `path` (a /proc file too); empty when it
// is missing or cannot be read.
std::string ReadWholeFile(const std::string& path);

#pragma once
// Names of the database's named locks (GET_LOCK) that keep one task from
// running on two installations at once. A name holds the database's name,
// so that two applications whose databases share one server never share a
// lock; a name longer than the server takes (64 characters) is replaced by
// a digest of it.

#include <string>
#include <string_view>

// The lock of the task with id `taskId` of the application on `database`.
std::string TaskLockName(std::string_view database, std::string_view taskId);

// The lock of a script run by its path below the web root.
std::string ScriptLockName(std::string_view database, std::string_view scriptPath);

// Longest lock name, in bytes (the server counts characters; bytes are the
// safe side).
inline constexpr size_t kLockNameLimit = 64;

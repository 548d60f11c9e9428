#pragma once
// What /proc tells about other processes: the few fields of their stat line
// that the service uses (state, parent, process group, start time) and their
// environment. One place for reading both, so that every caller treats a
// process whose name holds blanks or parentheses, a zombie and a process
// that ends while it is read the same way.
//
// All functions may be called from any thread; they keep no state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct tagProcessStat {
  char state = 0;  // 'R', 'S', ... ; 'Z' for a zombie, 'X' for one being reaped
  long parent = 0;
  long group = 0;                    // the process group id
  unsigned long long startTicks = 0;  // start time in clock ticks since boot
};

// Reads /proc/<pid>/stat. False when there is no such process (or /proc
// cannot be read). A zombie is read too: its state says so, and its start
// time is still the one it was born with.
bool ReadProcessStat(long pid, tagProcessStat& stat);

// The environment the process was started with ("NAME=value" entries, each
// ending in NUL); empty when the process is gone, is a zombie or may not be
// read.
std::string ReadProcessEnvironment(long pid);

// The value of `name` in such an environment; none when it holds no entry
// of that name.
std::optional<std::string_view> EnvironmentValue(std::string_view environment, std::string_view name);

// Calls `visit` with the id of every process in /proc (not threads), in no
// particular order. A process may end before or while it is visited.
void ForEachProcess(const std::function<void(long pid)>& visit);

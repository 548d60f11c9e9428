#pragma once
// Runs a script with /bin/sh for the benchmarks that compare against a shell.

#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

// Runs `script` with /bin/sh and waits for it; false when it failed.
inline bool RunShell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

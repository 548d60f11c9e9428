#pragma once
// Starting a service's process: detached from the caller (a session of its
// own, standard input, output and error on /dev/null, working directory "/",
// default signal handling), so it outlives the command that started it.

#include <sys/types.h>

#include <string>
#include <vector>

struct tagDetachedLaunch {
  std::vector<std::string> argv;         // program first; the program is a path
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  int inheritedFd = -1;                  // the one descriptor the process keeps
  bool switchUser = false;               // run as `uid`/`gid` (needs root)
  uid_t uid = 0;
  gid_t gid = 0;
};

// Launches the process and returns 0 with its id once it has started the
// program, or the errno value of the failure (ENOENT, EACCES, ... when the
// program cannot be executed). Everything the child needs is prepared before
// the fork; the child only makes system calls.
int LaunchDetached(const tagDetachedLaunch& launch, pid_t& pid);

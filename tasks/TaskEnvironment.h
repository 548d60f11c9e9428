#pragma once
// What the scheduler and its workers need to know about the installation,
// given to the scheduler by the application at start-up and read-only after.

#include <cstddef>
#include <string>

#include "tasks/NetstatSnapshot.h"

class CDbConnection;

// How much of a run's output is kept, and how much of it reaches the log.
struct tagTaskOutputLimits {
  std::size_t keptBytes = 1024 * 1024;  // the beginning of the output, where "+OK" and the reason are
  std::size_t loggedBytes = 4096;       // of the output written into a log line
};

// Whether a fixed-time task's missed due moment is made up once: at start
// for a moment that passed while the service was not running, when it lies
// at most `hours` back ([Task] CatchUp=1, CatchUpHours=24). Off by default.
struct tagCatchUpSettings {
  bool enabled = false;
  int hours = 24;
};

struct tagTaskEnvironment {
  std::string phpCommand;          // PHP command line prefix, e.g. /usr/bin/php
  std::string webRoot;             // base of PHP scripts, no trailing "/"
  std::string exeDir;              // base of executable tasks, no trailing "/"
  std::string exceptionLogScript;  // the web application's exception-log script
  CDbConnection* db = nullptr;     // the shared connection (use under DbLock)
  tagTcpTables tcpTables;          // where the hourly snapshot counts connections
  tagTaskOutputLimits outputLimits;
  tagCatchUpSettings catchUp;
};

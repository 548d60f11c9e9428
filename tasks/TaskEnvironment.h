#pragma once
// What the scheduler and its workers need to know about the installation,
// given to the scheduler by the application at start-up and read-only after.

#include <string>

#include "tasks/NetstatSnapshot.h"

class CDbConnection;

struct tagTaskEnvironment {
  std::string phpCommand;          // PHP command line prefix, e.g. /usr/bin/php
  std::string webRoot;             // base of PHP scripts, no trailing "/"
  std::string exeDir;              // base of executable tasks, no trailing "/"
  std::string exceptionLogScript;  // the web application's exception-log script
  CDbConnection* db = nullptr;     // the shared connection (use under DbLock)
  tagTcpTables tcpTables;          // where the hourly snapshot counts connections
};

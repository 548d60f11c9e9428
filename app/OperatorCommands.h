#pragma once
// The operator's commands, answered from a prompt and ended at once:
//
//   VovodeRoza -status [-json] [-n <name> | -SN:<name>]
//       the service's state, then every enabled task with its schedule, its
//       last run and when it runs next (the database read with the same
//       configuration as the service);
//   VovodeRoza -history [<task id>] [-n <count>] [-json]
//       the last runs from the run history, newest first (20 by default).
//
// Switches begin with "-" or "/" and are compared without regard to case,
// like the service's own.

#include <ostream>
#include <string>
#include <vector>

struct tagOperatorCommand {
  enum Kind { None, Status, History } kind = None;
  bool json = false;
  std::string serviceName;  // -status: the service to report on; empty: the installed one
  std::string taskId;       // -history: one task only
  std::size_t count = 20;   // -history: how many runs
  std::string error;        // a switch that could not be read
};

// What the arguments (the program's name first) ask; kind None when they
// are not an operator command.
tagOperatorCommand ParseOperatorCommand(const std::vector<std::string>& args);

// Runs the command for the executable at `modulePath`; the exit status.
int RunOperatorCommand(const tagOperatorCommand& command, const std::string& modulePath, std::ostream& out,
                       std::ostream& err);

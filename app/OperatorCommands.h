#pragma once
// The operator's commands, answered from a prompt and ended at once:
//
//   VovodeRoza -status [-json] [-n <name> | -SN:<name>]
//       the service's state, then every enabled task with its schedule, its
//       last run and when it runs next: the running scheduler's own moments
//       (its view in logs/runs/scheduler.json), else from the task rows.
//       Exit status 0 running, 3 stopped or paused, 4 not installed, 1 when
//       the state cannot be told.
//   VovodeRoza -history [<task id>] [-n <count>] [-json]
//       the last runs and missed due moments from the run history, newest
//       first (20 by default); -json prints one array.
//   VovodeRoza -run <task id> [-wait] [-json]
//       runs the task now through the running service's control port (as
//       the web application does with DB_BACKUP); with -wait, waits for the
//       run to end and prints its record as -history does.
//   VovodeRoza -output [<task id>]
//       the captured output (the run history's first 4 KiB) of the last run,
//       of that task when given.
//   VovodeRoza -version
//
// Times are shown in the service's zone (the TZ its scheduler reported),
// with the offset. Switches begin with "-" or "/" and are compared without
// regard to case, like the service's own.

#include <ostream>
#include <string>
#include <vector>

struct tagOperatorCommand {
  enum Kind { None, Status, History, Run, Output, Version } kind = None;
  bool json = false;
  bool wait = false;        // -run: wait for the run's end
  std::string serviceName;  // -status, -run: the service; empty: the installed one
  std::string taskId;       // -history, -output: one task only; -run: the task
  std::size_t count = 20;   // -history: how many records
  std::string error;        // a switch that could not be read
};

// What the arguments (the program's name first) ask; kind None when they
// are not an operator command.
tagOperatorCommand ParseOperatorCommand(const std::vector<std::string>& args);

// Runs the command for the executable at `modulePath`; the exit status.
int RunOperatorCommand(const tagOperatorCommand& command, const std::string& modulePath, std::ostream& out,
                       std::ostream& err);

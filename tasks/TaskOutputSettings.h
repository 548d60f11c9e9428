#pragma once
// The [Task] section of Service.ini: how much of a run's output the service
// keeps (OutputLimit, bytes, default 1 MiB, at least 4 KiB) and how much of
// it goes into one log line (LogOutputLimit, bytes, default 4 KiB, at least
// 256). A missing or smaller value takes the default or the least.

#include <string>

#include "tasks/TaskEnvironment.h"

tagTaskOutputLimits ReadTaskOutputLimits(const std::string& profileFile);

// CatchUp (1 on, anything else off) and CatchUpHours (default 24, at least
// 1, at most 8760) of the same section.
tagCatchUpSettings ReadCatchUpSettings(const std::string& profileFile);

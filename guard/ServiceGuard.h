#pragma once
// The guard: one small process per service instance that ends whatever the
// instance's task runs left behind when the service process ends, however it
// ends (a stop, kill -9, a crash), so that nothing of an instance outlives it
// but the runs of the automatic tasks.
//
// The guard is started before any thread of the service. It waits on a pipe
// whose only write end the service holds (close-on-exec, so no child has it):
// end of file means the service process is gone. Ordinary runs cost nothing
// extra; the service tells the guard nothing per run.
//
// - With a control group of its own (platform/ProcessCgroup.h) the service's
//   runs are born in it; the guard, which stays outside, kills the group
//   (cgroup.kill) and removes it. The automatic tasks' children have left it.
// - Without one, the guard ends what carries this instance's run tag in its
//   environment (kRunTagVariable: every run's child and all it started,
//   sessions and daemons included), and every process of the process groups
//   of this instance's runs (the runs file) whose child was not reaped yet,
//   unless a process with the group's id lives that is not the run's child
//   (its start time differs): such an id was given to someone else. Left
//   alone is what belongs to a run that outlives the service: what carries
//   kOutlivesServiceVariable or such a run's tag, and what is in such a
//   run's process group without a tag (a program that an automatic task
//   started with an environment of its own).
//
// A service that ends without saying it ends cleanly (ServiceGuardCleanEnd)
// died: the guard writes one line about it into the service log.

#include <string>

struct tagGuardPlan {
  std::string cgroupPath;  // the service's own control group; empty: none
  std::string runsFile;    // the runs file of the instance (tasks/RunRegistry.h)
  std::string tagPrefix;   // what every run tag of this instance begins with
  int servicePid = 0;
};

// Starts the guard (two forks: it is no child of the service, and in a
// session of its own). Call before any thread starts. False when it could
// not be started.
bool StartServiceGuard(const tagGuardPlan& plan);

// The service is ending as it should: the guard ends what is left of the
// runs (never the automatic tasks) without reporting a death. Call last.
void ServiceGuardCleanEnd();

// Ends the processes of the runs whose tag begins with `tagPrefix` and of
// the process groups of this instance's runs in `runsFile`, except those
// that outlive the service; a few passes, so that what is started meanwhile
// goes too. Returns how many were killed. (The guard's work without a
// control group; a function of its own for the tests.)
int EndInstanceRuns(const std::string& tagPrefix, const std::string& runsFile);

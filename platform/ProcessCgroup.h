#pragma once
// A control group (cgroup v2) of the service's own: everything the service
// starts is born in it at no cost, so all of it can be ended at once when the
// service dies, whatever left the process group or the session. Runs that
// outlive the service (the automatic tasks) leave it, between fork and exec,
// for the group the service was started in.
//
//   <group the service was started in>/            the guard, the automatic tasks
//   <group the service was started in>/vovoderoza-<pid>/   the service and its runs
//
// Used where the group the service starts in is writable to it: as root, or
// under systemd with Delegate=yes. Elsewhere the service runs without one
// (EnterOwnCgroup returns false and nothing changes).

#include <string>

// Finds the cgroup v2 directory of this process (through /proc/self/cgroup
// and the cgroup2 mount in /proc/self/mountinfo); empty when there is none.
std::string CurrentCgroupPath();

// Makes the group <current>/vovoderoza-<pid>, moves this process into it and
// prepares LeaveServiceCgroup. Call before any thread starts. On success
// `path` is the new group's directory; false (with nothing left behind) when
// the system has no writable cgroup v2, or its groups cannot be ended
// (cgroup.kill missing).
bool EnterOwnCgroup(std::string& path);

// Moves the calling process into the group the service was started in (the
// guard, which must not be in the group it ends). Async-signal-safe. Does
// nothing without EnterOwnCgroup. A run's child that outlives the service
// makes the same move itself, through ServiceCgroupLeaveFd.
void LeaveServiceCgroup() noexcept;

// The descriptor LeaveServiceCgroup writes to, for a child that makes the
// same move with a bare system call (writing "0" to it); -1 without
// EnterOwnCgroup. Stays open for the service's life.
int ServiceCgroupLeaveFd() noexcept;

// Ends every process in the group at `path` (cgroup.kill), waits until it is
// empty (at most `waitMs`) and removes it. Returns the number of processes
// it held when the kill was made, not counting `ignoredPid` (the service
// itself, which may still be ending), or -1 when the group could not be
// killed.
int KillCgroup(const std::string& path, int waitMs, int ignoredPid = 0);

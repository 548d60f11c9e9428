#pragma once
// Stops the other threads of a crashed process from the dump helper (a
// separate process, so it may trace them) and reads their registers.

#include "crash/CrashContext.h"

// Stops every thread of `pid` except `crashedTid` and records each with its
// registers in `scratch.threads` (the crashed thread is not among them).
// Threads that start while this runs are found by looking again until no new
// one shows. When the system refuses to let this process trace them,
// `scratch.attachRefused` is set and no thread is recorded.
void StopOtherThreads(int pid, int crashedTid, tagDumpScratch& scratch) noexcept;

// Lets the recorded threads go on.
void ReleaseThreads(tagDumpScratch& scratch) noexcept;

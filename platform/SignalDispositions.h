#pragma once
// Which signals this process does not leave at their default handling (a
// handler is installed, or the signal is ignored), as the kernel has them.
// A program the service starts must begin with every signal at its default,
// so its child puts back the default for these before the exec.
//
// Asking the kernel takes a system call per signal, as many as putting all
// of them back would, so the answer is kept for a short while and shared by
// the runs that start in it: a change announced with
// ForgetSignalDispositions is seen by every run that starts after the
// announcement, any other (a library that installs a handler or ignores a
// signal on its own) by the runs that start once kDispositionsKeptFor has
// passed. Until then a signal newly ignored stays ignored in the program
// (a handler never survives the exec, and the child keeps every signal
// blocked until just before it).
//
// Both functions may be called from any thread.

#include <signal.h>

#include <chrono>
#include <cstdint>

inline constexpr std::chrono::milliseconds kDispositionsKeptFor{100};

// Bit n - 1 for signal n (1 to 64); never set for SIGKILL and SIGSTOP,
// which always have their default.
std::uint64_t NonDefaultSignals();

// Makes the next NonDefaultSignals ask the kernel again. Called after this
// process changes a signal's handling another way (a library's change it
// knows of).
void ForgetSignalDispositions();

// sigaction, announced: the way the service changes a signal's handling.
// 0, or the errno of the failure. Not for a signal handler (it takes a
// lock).
int ChangeSignalAction(int signal, const struct sigaction& action, struct sigaction* previous = nullptr);

#pragma once
// Alternate signal stacks: a thread whose own stack has overflowed can still
// run a signal handler (the crash-dump writer) when it has a second stack to
// run it on. Each thread needs its own.

// Gives the calling thread an alternate signal stack if it has none yet. The
// stack is released when the thread ends. Safe to call more than once; every
// thread start routine of the project calls it first. False when the memory
// cannot be had (the thread then runs its handlers on its own stack).
bool EnsureSignalStack() noexcept;

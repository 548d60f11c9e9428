#pragma once
// The one way the process starts a thread of its own: StartThread gives the
// new thread its alternate signal stack before `body` runs, so a stack
// overflow on any thread still reaches the crash-dump writer. Plain
// std::thread construction is not used anywhere else in the service.

#include <thread>
#include <utility>

#include "platform/SignalStack.h"

// Starts a thread running `body` (a callable taking no arguments). Throws
// std::system_error as std::thread does when the system cannot start one.
template <class Body>
std::thread StartThread(Body&& body) {
  return std::thread([work = std::forward<Body>(body)]() mutable {
    EnsureSignalStack();
    work();
  });
}

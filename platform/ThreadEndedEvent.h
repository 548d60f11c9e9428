#pragma once
// ThreadEndedEvent: tells the shutdown that a particular message thread has
// ended. Every message thread signals it by itself after its object has been
// destroyed (CMessageThread does this; no destructor has to). The signal is
// kept per thread id, not in one shared flag: a thread that ended early on
// its own leaves nothing behind that could let the wait for another thread
// return too soon.
//
// Shutdown contract: post the thread its stop message, then WaitFor(its id).
// WaitFor returns only when that thread's object is destroyed and its system
// thread has been joined, so nothing of it runs any more.

#include "platform/ThreadMessage.h"

#include <chrono>
#include <cstddef>

class CThreadEndedEvent {
 public:
  // Records that thread `id` has ended. Called by the thread machinery as
  // the thread's last step.
  void Signal(ThreadId id) noexcept;

  // Blocks until thread `id` has ended and is joined. True when it has ended,
  // also when that happened long before the call; false for id 0 and when
  // called on thread `id` itself (which would never return). A thread created
  // suspended counts as running until it has run, or its object is deleted.
  bool WaitFor(ThreadId id) noexcept;
  // As above, giving up (false) after `timeout`.
  bool WaitFor(ThreadId id, std::chrono::milliseconds timeout) noexcept;
};

extern CThreadEndedEvent ThreadEndedEvent;

// Joins every message thread that has ended without anyone waiting for it
// (task workers, a listener that failed to start). Thread starts do this too.
void JoinEndedMessageThreads() noexcept;

// Message threads created and not yet joined: running, suspended, or ended
// and waiting to be joined. 0 once every thread has been waited for.
std::size_t UnjoinedMessageThreadCount() noexcept;

/*
 * Forwards the ended-event and join calls to the thread registry, which keeps the state per thread
 * id. The global ThreadEndedEvent object holds nothing itself.
 */
#include "platform/ThreadEndedEvent.h"

#include "platform/ThreadRegistry.h"

CThreadEndedEvent ThreadEndedEvent;

void CThreadEndedEvent::Signal(ThreadId id) noexcept { MarkThreadEnded(id); }

bool CThreadEndedEvent::WaitFor(ThreadId id) noexcept { return WaitThreadEnded(id, std::nullopt); }

bool CThreadEndedEvent::WaitFor(ThreadId id, std::chrono::milliseconds timeout) noexcept {
  return WaitThreadEnded(id, timeout);
}

void JoinEndedMessageThreads() noexcept { JoinEndedThreads(); }

std::size_t UnjoinedMessageThreadCount() noexcept { return UnjoinedThreadCount(); }

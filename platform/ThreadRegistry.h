#pragma once
// Process-wide table of message threads, by id: each entry holds the thread's
// queue, its system thread handle and whether it has ended. Posters find a
// queue here, so they never hold a thread object; the shutdown's wait for a
// thread ends here and joins the system thread. Entries go when their thread
// is joined: by a waiter, or by the next thread start, which joins every
// thread that has ended unobserved. Internal to the platform layer.

#include "platform/ThreadMessage.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

class ThreadMessageQueue;

// Enters a thread that is not started yet. Returns its new id, 0 on failure.
ThreadId RegisterMessageThread(std::shared_ptr<ThreadMessageQueue> queue) noexcept;

// Removes a thread that was never started (its object is deleted by its creator).
void UnregisterUnstartedThread(ThreadId id) noexcept;

// Starts the system thread of a registered id running `body`. False when the
// system cannot start a thread, or the id is unknown or already started.
bool StartRegisteredThread(ThreadId id, std::function<void()> body) noexcept;

std::shared_ptr<ThreadMessageQueue> FindThreadQueue(ThreadId id) noexcept;

// Called by the thread itself as its last step: it has ended.
void MarkThreadEnded(ThreadId id) noexcept;

// Waits until thread `id` has ended, then joins it. True once it has ended
// (also long ago); false for id 0, for the calling thread itself, or when
// `timeout` passes first.
bool WaitThreadEnded(ThreadId id, std::optional<std::chrono::milliseconds> timeout) noexcept;

// Joins every thread that has ended and nobody has waited for.
void JoinEndedThreads() noexcept;

// Threads registered and not yet joined (started or not).
std::size_t UnjoinedThreadCount() noexcept;

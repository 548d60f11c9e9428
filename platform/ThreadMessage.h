#pragma once
// Thread messages: the record that goes through a thread's queue, the message
// numbers every thread understands, and posting by thread id.
//
// A message is posted to a thread id, never to an object: the id names the
// thread's queue, which outlives the thread object, so a poster that holds
// only an id cannot reach an object that has already been deleted. Ids are
// handed out once per process and never reused while a thread with that id
// can still be waited for.

#include <chrono>
#include <cstdint>

using ThreadId = std::uint32_t;  // 0 names no thread
using TimerId = std::uint32_t;   // 0 names no timer

inline constexpr std::uint32_t WM_QUIT = 0x0012;   // ends the message loop
inline constexpr std::uint32_t WM_TIMER = 275;     // wParam: the timer id
inline constexpr std::uint32_t WM_USER = 1024;     // first number for the service's own messages

struct ThreadMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// Appends a message to the queue of thread `id`. Returns false when the id
// names no live queue: never issued, the thread's loop has ended, or the
// queue cannot take the message. Callable from any thread.
bool PostThreadMessage(ThreadId id, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) noexcept;

// The same for a message that may wait a moment: called on a message
// thread, it queues the message at once, in order with every other, but
// wakes the receiver only up to kUnhurriedWakeDelay later, from the
// caller's own loop, together with any other message posted so in that
// time. A thread that answers many requests by posting this way then wakes
// the receiver once for many of them instead of once each. On any other
// thread it is PostThreadMessage.
bool PostThreadMessageUnhurried(ThreadId id, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) noexcept;
inline constexpr auto kUnhurriedWakeDelay = std::chrono::milliseconds(1);

// Pause gate of a thread's message loop, by id. While paused the loop
// dispatches nothing (no messages, ticks or readable notifications); it waits
// between two dispatches, so a handler that holds a lock always finishes and
// releases it first. A quit request (WM_QUIT, or the thread's own stop
// message, see CMessageThread::SetStopRequest) posted while paused opens the
// gate for good, so the thread still ends. Both return false when the id has
// no live queue. Neither waits for the loop to reach the gate.
bool PauseThreadLoop(ThreadId id) noexcept;
bool ResumeThreadLoop(ThreadId id) noexcept;

// Id of the message thread that calls this, 0 on any other thread.
ThreadId CurrentMessageThreadId() noexcept;

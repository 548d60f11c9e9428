#pragma once
// The queue of one message thread: posted messages, the thread's timers, one
// watched descriptor and the pause gate. Shared between the thread object and
// every poster (through the thread registry), so it outlives the object.
//
// Posting, pausing, resuming and closing are callable from any thread; every
// other operation belongs to the owning thread. One plain mutex guards all
// state; the owner never dispatches while holding it. A post wakes the owner
// through an eventfd (close-on-exec).

#include "platform/ThreadMessage.h"
#include "platform/ThreadTimers.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ThreadMessageQueue {
 public:
  // Null when the wake-up descriptor cannot be made.
  static std::shared_ptr<ThreadMessageQueue> Create() noexcept;
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  // --- any thread ---
  // False once the queue is closed, or when memory runs out. Without
  // `wake` the owner is not woken: the poster must call Wake later (see
  // OweWake).
  bool Post(const ThreadMessage& message, bool wake = true) noexcept;
  // Wakes the owner for what was posted without waking it.
  void Wake() noexcept;
  bool Pause() noexcept;
  bool Resume() noexcept;
  // Refuses every later post; messages still queued are dropped.
  void Close() noexcept;
  // The message (and first parameter) that, like WM_QUIT, asks the thread to
  // stop and so opens the pause gate.
  void SetStopRequest(std::uint32_t message, std::uintptr_t wParam) noexcept;
  // How a post or a pause reaches the owner while it waits in a read of its
  // own (BeginBlockingRead): `wake` must make that read return, without
  // blocking and without taking a lock of its own callers. Called with the
  // queue's lock held. Set before the owner reads.
  void SetReadWakeUp(std::function<void()> wake) noexcept;

  // --- owning thread only ---
  enum class ItemKind { Message, Timer, Readable };
  struct Item {
    ItemKind kind = ItemKind::Message;
    ThreadMessage message;  // for a tick: WM_TIMER with the id as wParam
    int fd = -1;            // for Readable
  };
  // Waits for the next thing to dispatch, in this order of preference:
  // queued items (posted messages and readable notifications, in the order
  // they were noticed), then due timers. Blocks while the gate is closed.
  Item Next() noexcept;
  // Called after a Readable item was handled: the descriptor may be
  // reported again from now on.
  void ReadableHandled() noexcept;
  bool Watch(int fd) noexcept;
  void StopWatching() noexcept;
  bool IsWatching(int fd) noexcept;
  // The owner is about to wait in a read of the watched descriptor instead
  // of in Next(). True when nothing needs its loop (no item queued, no
  // pause, no timer at all) and a read wake-up is set: from now until
  // EndBlockingRead, a post or a pause calls it once. False: return to the
  // loop instead of waiting.
  bool BeginBlockingRead() noexcept;
  void EndBlockingRead() noexcept;
  // `target` was posted to without a wake-up: this queue's owner wakes it
  // from Next() at the latest kUnhurriedWakeDelay after the first such
  // wake-up it owes, and at its end (PayOwedWakes).
  void OweWake(std::shared_ptr<ThreadMessageQueue> target) noexcept;
  void PayOwedWakes() noexcept;
  TimerId AddTimer(std::chrono::milliseconds period) noexcept;
  bool RemoveTimer(TimerId id) noexcept;
  void RemoveAllTimers() noexcept;

 private:
  explicit ThreadMessageQueue(int wakeFd);
  void WakeLocked() noexcept;                 // REQUIRES: mutex_ held
  void WakeReaderLocked() noexcept;           // REQUIRES: mutex_ held
  void NoticeReadableLocked() noexcept;  // REQUIRES: mutex_ held
  void DrainWake() noexcept;

  const int wakeFd_;
  std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::deque<Item> items_;
  ThreadTimerSet timers_;
  bool closed_ = false;
  bool paused_ = false;
  bool stopRequested_ = false;
  bool wakePending_ = false;
  int watchedFd_ = -1;
  bool readableQueued_ = false;  // a Readable item is queued or being handled
  bool inBlockingRead_ = false;  // the owner waits in a read of its own
  std::function<void()> readWakeUp_;
  bool hasStopRequest_ = false;
  std::uint32_t stopMessage_ = 0;
  std::uintptr_t stopWParam_ = 0;
  // Owner only, no lock: the queues this owner has posted to without a
  // wake-up, and when it wakes them at the latest.
  std::vector<std::shared_ptr<ThreadMessageQueue>> owedWakes_;
  std::chrono::steady_clock::time_point owedBy_{};
};

// The queue of the calling message thread, null on any other thread. Set by
// the thread machinery for the whole life of the thread.
ThreadMessageQueue* CurrentThreadQueue() noexcept;

#pragma once
// CMessageThread: base of the service's long-lived threads (and of the task
// workers): a system thread with a message queue of its own, a start routine,
// a message loop, an end routine, and deletion of the object when the thread
// ends.
//
// Life of an object:
//   1. Created with new by its creator, then CreateThread(Running) or
//      CreateThread(Suspended) (or BeginMessageThread /
//      CreateSuspendedMessageThread below). The thread id exists and takes
//      messages from then on; messages posted early are handled after
//      InitInstance.
//   2. A thread created suspended is started by ResumeThread. Until then the
//      creator owns the object and may delete it instead.
//   3. On the new thread: InitInstance; if it returns true, the message loop
//      runs until it takes a WM_QUIT (messages queued before the WM_QUIT are
//      handled first); then, in every case, ExitInstance. The queue refuses
//      posts from the moment the loop has ended (or InitInstance returned
//      false). Then the thread deletes its object and reports its end to
//      ThreadEndedEvent.
//   Once running, the object belongs to its own thread: other threads reach
//   it by posting to its id (PostThreadMessage), never by pointer, unless
//   their own protocol keeps the object alive.
//
// Exceptions never leave the thread: one thrown by InitInstance counts as
// false, one thrown by a handler is reported and the loop goes on, one thrown
// by ExitInstance is reported. Reports go to the function given to
// SetThreadExceptionReporter (none by default).
//
// Loop order: posted messages and readable notifications of the watched
// descriptor, in the order they were noticed; a timer tick (WM_TIMER) only
// when neither is waiting. One thing is dispatched at a time, on this thread,
// with no lock of the queue held.

#include "platform/ThreadMessage.h"

#include <functional>
#include <memory>
#include <utility>

class ThreadMessageQueue;

class CMessageThread {
 public:
  enum class StartMode { Running, Suspended };

  CMessageThread() = default;
  virtual ~CMessageThread();
  CMessageThread(const CMessageThread&) = delete;
  CMessageThread& operator=(const CMessageThread&) = delete;

  // Makes the queue and the id and, for Running, starts the thread. Returns
  // the id, or 0 when the queue or the thread cannot be made or when called
  // twice (the caller then still owns the object). After success with
  // Running, the caller must not touch the object any more, not even to read
  // its id: the thread may already have deleted it. Keep the returned id.
  ThreadId CreateThread(StartMode mode = StartMode::Running) noexcept;

  // Starts a thread created suspended. False when it was not created
  // suspended, was already started, or cannot be started (the caller then
  // still owns the object). After true, as after CreateThread(Running).
  bool ResumeThread() noexcept;

  // The id messages are posted to; 0 before CreateThread. Only while the
  // caller owns the object (before it runs); afterwards use the id kept.
  ThreadId GetThreadId() const noexcept { return threadId_; }

 protected:
  // Start routine, first on the new thread. True enters the message loop;
  // false ends the thread at once (ExitInstance still runs).
  virtual bool InitInstance() { return true; }
  // End routine, last on the thread before the object is deleted.
  virtual int ExitInstance() { return 0; }
  // Every dispatched message except WM_QUIT, WM_TIMER ticks included.
  virtual void OnThreadMessage(const ThreadMessage& message) { (void)message; }
  // The watched descriptor can be read (or has an error or hang-up to
  // report). Read it here: a descriptor left readable is reported again.
  // The default stops watching it.
  virtual void OnReadable(int fd);

  // This thread only. Watches one descriptor for reading along with the
  // queue (a second call replaces the first). Call StopWatching before
  // closing the descriptor.
  bool WatchReadable(int fd) noexcept;
  void StopWatching() noexcept;

  // This thread only, from OnReadable: lets the handler wait in a blocking
  // read of the watched descriptor for the next piece of data instead of
  // going back to the loop, which saves the loop's wait on every piece.
  // `wake` (SetReadWakeUp, set before the first wait) must make such a read
  // return, for example by making the descriptor readable; it is called,
  // once per wait, when a message is posted or the loop is paused
  // meanwhile. BeginBlockingRead is false when the loop has something to do
  // (a message, a pause, a timer of this thread): then return to it. After
  // the read, call EndBlockingRead.
  void SetReadWakeUp(std::function<void()> wake) noexcept;
  bool BeginBlockingRead() noexcept;
  void EndBlockingRead() noexcept;

  // Names the message (with its first parameter) by which this thread is
  // asked to stop, for example the thread's own command message with the
  // stop code. Posting it, like posting WM_QUIT, opens the pause gate for
  // good, so a paused thread still reaches its stop. Usually called by the
  // constructor; later, only while the object is known to be alive.
  void SetStopRequest(std::uint32_t message, std::uintptr_t wParam) noexcept;

 private:
  static void ThreadMain(CMessageThread* self, ThreadId id, std::shared_ptr<ThreadMessageQueue> queue) noexcept;
  void RunMessageLoop(ThreadMessageQueue& queue) noexcept;

  std::shared_ptr<ThreadMessageQueue> queue_;
  ThreadId threadId_ = 0;
  bool started_ = false;
  bool hasStopRequest_ = false;
  std::uint32_t stopMessage_ = 0;
  std::uintptr_t stopWParam_ = 0;
};

// Creates a T (derived from CMessageThread) with `args` and starts its
// thread. Returns the thread's id, 0 when it could not be started (the object
// is then deleted). The object itself belongs to its thread.
template <class T, class... Args>
ThreadId BeginMessageThread(Args&&... args) noexcept {
  T* thread = nullptr;
  try {
    thread = new T(std::forward<Args>(args)...);
  } catch (...) {
    return 0;
  }
  const ThreadId id = thread->CreateThread(CMessageThread::StartMode::Running);
  if (id == 0) delete thread;
  return id;
}

// Creates a T with `args` and its thread suspended: the caller owns the
// object, may fill it in, and then calls ResumeThread (or deletes it). Null
// when it could not be created.
template <class T, class... Args>
T* CreateSuspendedMessageThread(Args&&... args) noexcept {
  T* thread = nullptr;
  try {
    thread = new T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
  if (thread->CreateThread(CMessageThread::StartMode::Suspended) == 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// Receives the text of every exception caught on a message thread ("where:
// what"). Set it once, before threads start; null reports nowhere.
using ThreadExceptionReporter = void (*)(const char* text);
void SetThreadExceptionReporter(ThreadExceptionReporter reporter) noexcept;

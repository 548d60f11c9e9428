/*
 * Builds CMessageThread on ThreadMessageQueue and the thread registry. CreateThread makes a queue
 * and registers it under a new id; ResumeThread starts ThreadMain with copies of the object
 * pointer, the id and the queue. ThreadMain sets the thread-local queue and id, which limit the
 * this-thread-only calls and select unhurried posting; it then runs InitInstance, the loop and
 * ExitInstance, deletes the object, settles owed wakes and timers, and signals ThreadEndedEvent.
 * Other threads post through FindThreadQueue by id, so they hold the shared queue and never the
 * object. Guarded catches every exception and passes its text to the reporter.
 */
#include "platform/MessageThread.h"

#include "platform/ThreadMessageQueue.h"
#include "platform/ThreadEndedEvent.h"
#include "platform/ThreadRegistry.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace {

thread_local ThreadMessageQueue* t_queue = nullptr;
thread_local ThreadId t_threadId = 0;

// Atomic so the reporter can be set and read from any thread without a lock.
std::atomic<ThreadExceptionReporter> g_reporter{nullptr};

void ReportException(const char* where, const char* what) noexcept {
  const ThreadExceptionReporter reporter = g_reporter.load();
  if (reporter == nullptr) return;
  char text[512];
  // snprintf cuts a longer text to 511 characters plus the terminator.
  std::snprintf(text, sizeof text, "%s: %s", where, what);
  reporter(text);
}

// Runs `step`, reporting any exception under `where`. False when it threw.
template <class Step>
bool Guarded(const char* where, Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    ReportException(where, error.what());
  } catch (...) {
    ReportException(where, "unknown exception");
  }
  return false;
}

}  // namespace

void SetThreadExceptionReporter(ThreadExceptionReporter reporter) noexcept { g_reporter.store(reporter); }

ThreadMessageQueue* CurrentThreadQueue() noexcept { return t_queue; }

ThreadId CurrentMessageThreadId() noexcept { return t_threadId; }

bool PostThreadMessage(ThreadId id, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) noexcept {
  if (id == 0) return false;
  const std::shared_ptr<ThreadMessageQueue> queue = FindThreadQueue(id);
  return queue && queue->Post(ThreadMessage{message, wParam, lParam});
}

bool PostThreadMessageUnhurried(ThreadId id, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) noexcept {
  // A thread without a loop of its own would never pay the wake later, so it posts normally.
  if (t_queue == nullptr) return PostThreadMessage(id, message, wParam, lParam);
  if (id == 0) return false;
  std::shared_ptr<ThreadMessageQueue> queue = FindThreadQueue(id);
  // Posted without waking the receiver; the poster's queue keeps the debt, and ThreadMain pays any
  // still owed when the thread ends.
  if (!queue || !queue->Post(ThreadMessage{message, wParam, lParam}, false)) return false;
  t_queue->OweWake(std::move(queue));
  return true;
}

bool PauseThreadLoop(ThreadId id) noexcept {
  const std::shared_ptr<ThreadMessageQueue> queue = FindThreadQueue(id);
  return queue && queue->Pause();
}

bool ResumeThreadLoop(ThreadId id) noexcept {
  const std::shared_ptr<ThreadMessageQueue> queue = FindThreadQueue(id);
  return queue && queue->Resume();
}

CMessageThread::~CMessageThread() {
  // A thread that never started is still the creator's: forget its id.
  if (threadId_ != 0 && !started_) UnregisterUnstartedThread(threadId_);
}

ThreadId CMessageThread::CreateThread(StartMode mode) noexcept {
  // A second call is refused because queue_ is already set.
  if (queue_) return 0;
  std::shared_ptr<ThreadMessageQueue> queue = ThreadMessageQueue::Create();
  if (!queue) return 0;
  // The stop request reaches the queue before the id exists, so no post can arrive ahead of it.
  if (hasStopRequest_) queue->SetStopRequest(stopMessage_, stopWParam_);
  const ThreadId id = RegisterMessageThread(queue);
  if (id == 0) return 0;
  queue_ = std::move(queue);
  threadId_ = id;
  if (mode == StartMode::Suspended) return id;
  // A failed start is undone, leaving the object as it was before the call and still the caller's.
  if (!ResumeThread()) {
    UnregisterUnstartedThread(id);
    queue_.reset();
    threadId_ = 0;
    return 0;
  }
  return id;  // `this` may be gone already: only the local copy is used
}

bool CMessageThread::ResumeThread() noexcept {
  if (!queue_ || started_) return false;
  // Everything the thread needs is copied first: once it runs, `this` may be
  // deleted at any moment.
  started_ = true;
  CMessageThread* self = this;
  const ThreadId id = threadId_;
  std::shared_ptr<ThreadMessageQueue> queue = queue_;
  try {
    if (StartRegisteredThread(id, [self, id, queue] { ThreadMain(self, id, queue); })) return true;
  } catch (...) {
    // The function object could not be made: nothing started.
  }
  // Reached when the start fails or the function object throws; clearing started_ lets the
  // destructor unregister the id.
  started_ = false;
  return false;
}

void CMessageThread::OnReadable(int fd) {
  (void)fd;
  StopWatching();
}

bool CMessageThread::WatchReadable(int fd) noexcept {
  // Comparing with t_queue confines watching to the thread itself; from any other thread, or
  // before the start, it is false.
  if (!queue_ || t_queue != queue_.get()) return false;
  return queue_->Watch(fd);
}

void CMessageThread::StopWatching() noexcept {
  if (queue_ && t_queue == queue_.get()) queue_->StopWatching();
}

void CMessageThread::SetReadWakeUp(std::function<void()> wake) noexcept {
  if (queue_) queue_->SetReadWakeUp(std::move(wake));
}

bool CMessageThread::BeginBlockingRead() noexcept {
  return queue_ && t_queue == queue_.get() && queue_->BeginBlockingRead();
}

void CMessageThread::EndBlockingRead() noexcept {
  if (queue_ && t_queue == queue_.get()) queue_->EndBlockingRead();
}

void CMessageThread::SetStopRequest(std::uint32_t message, std::uintptr_t wParam) noexcept {
  hasStopRequest_ = true;
  stopMessage_ = message;
  stopWParam_ = wParam;
  if (queue_) queue_->SetStopRequest(message, wParam);
}

void CMessageThread::ThreadMain(CMessageThread* self, ThreadId id,
                                std::shared_ptr<ThreadMessageQueue> queue) noexcept {
  t_queue = queue.get();
  t_threadId = id;
  bool enterLoop = false;
  // An exception leaves Guarded false, which counts like InitInstance returning false.
  if (!Guarded("InitInstance", [&] { enterLoop = self->InitInstance(); })) enterLoop = false;
  if (enterLoop) self->RunMessageLoop(*queue);
  // Closed before ExitInstance, so posts are refused from the end of the loop on, even after a
  // failed start.
  queue->Close();
  Guarded("ExitInstance", [&] { self->ExitInstance(); });
  // The queue stays alive through the local shared_ptr, so the steps after the deletion never
  // touch the object.
  delete self;
  // What this thread posted without waking the receiver is not left waiting.
  queue->PayOwedWakes();
  queue->RemoveAllTimers();
  t_queue = nullptr;
  t_threadId = 0;
  // Last step: from here on a wait for this thread returns (after joining).
  ThreadEndedEvent.Signal(id);
}

void CMessageThread::RunMessageLoop(ThreadMessageQueue& queue) noexcept {
  for (;;) {
    const ThreadMessageQueue::Item item = queue.Next();
    switch (item.kind) {
      case ThreadMessageQueue::ItemKind::Message:
        // WM_QUIT ends the loop without dispatch; messages queued after it are never handled.
        if (item.message.message == WM_QUIT) return;
        Guarded("OnThreadMessage", [&] { OnThreadMessage(item.message); });
        break;
      case ThreadMessageQueue::ItemKind::Timer:
        Guarded("OnThreadMessage(WM_TIMER)", [&] { OnThreadMessage(item.message); });
        break;
      case ThreadMessageQueue::ItemKind::Readable:
        // A handler may have stopped watching after this was queued.
        if (queue.IsWatching(item.fd)) Guarded("OnReadable", [&] { OnReadable(item.fd); });
        // Reported to the queue whether or not the handler ran, so the next readiness of the
        // descriptor can be queued.
        queue.ReadableHandled();
        break;
    }
  }
}

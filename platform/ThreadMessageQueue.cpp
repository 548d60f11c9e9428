/*
 * Implements one thread's message queue. Other threads Post under mutex_ and wake the owner
 * through an eventfd. The owner loops in Next, which hands out queued messages, readiness of one
 * watched descriptor and timer ticks, and blocks in ppoll when nothing is due. Posts made without
 * a wake become owed wakes, which the owner pays from Next by a deadline. A blocking read done by
 * the owner elsewhere is cut short through a callback between BeginBlockingRead and
 * EndBlockingRead. Close drops the queued items and makes later posts fail. Timer ids come from a
 * shared allocator and are released when their timers are removed.
 */
#include "platform/ThreadMessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

// Longest single wait; a wait for a far-off timer is cut into such slices so
// that no duration arithmetic can overflow.
constexpr auto kLongestWait = std::chrono::hours(24);

// Looks without waiting and retries EINTR. POLLNVAL means the descriptor is no longer open, which
// the caller learns through `invalid`.
bool IsReadableNow(int fd, bool& invalid) noexcept {
  pollfd entry{fd, POLLIN, 0};
  invalid = false;
  int n;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if ((entry.revents & POLLNVAL) != 0) {
    invalid = true;
    return false;
  }
  // An error or hang-up is reported as readable: the read reports it.
  return (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// The eventfd is non-blocking, so DrainWake's read returns at once when nothing is there. If
// constructing the queue throws, the descriptor is closed, not leaked.
std::shared_ptr<ThreadMessageQueue> ThreadMessageQueue::Create() noexcept {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  try {
    return std::shared_ptr<ThreadMessageQueue>(new ThreadMessageQueue(fd));
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
}

ThreadMessageQueue::ThreadMessageQueue(int wakeFd) : wakeFd_(wakeFd) {}

// Releases the timer ids to the shared allocator before the eventfd goes away.
ThreadMessageQueue::~ThreadMessageQueue() {
  RemoveAllTimers();
  ::close(wakeFd_);
}

// wakePending_ collapses many posts into a single eventfd write until the owner drains it. For
// example, 100 posts made before the owner runs cost one write.
void ThreadMessageQueue::WakeLocked() noexcept {
  if (wakePending_) return;
  wakePending_ = true;
  const std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(wakeFd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  // EAGAIN means the counter is already huge, so the owner is woken anyway.
}

// Runs the callback while mutex_ is held, so the callback must not call back into this queue.
void ThreadMessageQueue::WakeReaderLocked() noexcept {
  if (!inBlockingRead_) return;
  inBlockingRead_ = false;  // one wake-up per wait is enough
  try {
    readWakeUp_();
  } catch (...) {
    // The read returns at its next datagram instead.
  }
}

// The eventfd read resets its counter to 0, and EAGAIN, when nothing was written, is ignored.
// wakePending_ is cleared under the lock, so the next Post writes again.
void ThreadMessageQueue::DrainWake() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t value;
  while (::read(wakeFd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
  wakePending_ = false;
}

// readableQueued_ keeps at most one Readable item in the queue until ReadableHandled is called.
void ThreadMessageQueue::NoticeReadableLocked() noexcept {
  if (watchedFd_ < 0 || readableQueued_) return;
  bool invalid = false;
  if (IsReadableNow(watchedFd_, invalid)) {
    try {
      Item item;
      item.kind = ItemKind::Readable;
      item.fd = watchedFd_;
      items_.push_back(item);
      readableQueued_ = true;
    } catch (...) {
      // Out of memory: the descriptor stays readable and is noticed later.
    }
  } else if (invalid) {
    watchedFd_ = -1;  // closed without StopWatching: nothing left to watch
  }
}

void ThreadMessageQueue::Wake() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  WakeLocked();
  WakeReaderLocked();
}

// owedWakes_ and owedBy_ are used without mutex_, so this is called on the owning thread, as Next
// and PayOwedWakes are. The first owed wake sets the deadline, so a batch waits at most
// kUnhurriedWakeDelay. A target that is already listed is not added again.
void ThreadMessageQueue::OweWake(std::shared_ptr<ThreadMessageQueue> target) noexcept {
  if (!target) return;
  for (const auto& owed : owedWakes_) {
    if (owed == target) return;
  }
  try {
    if (owedWakes_.empty()) owedBy_ = std::chrono::steady_clock::now() + kUnhurriedWakeDelay;
    owedWakes_.push_back(std::move(target));
  } catch (...) {
    target->Wake();  // no room to remember it: woken now
  }
}

// Swaps first, so the Wake calls run over a local list and owedWakes_ is empty afterwards.
void ThreadMessageQueue::PayOwedWakes() noexcept {
  std::vector<std::shared_ptr<ThreadMessageQueue>> owed;
  owed.swap(owedWakes_);
  for (const auto& target : owed) target->Wake();
}

bool ThreadMessageQueue::Post(const ThreadMessage& message, bool wake) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    // Data that arrived before this message is handled before it.
    NoticeReadableLocked();
    Item item;
    item.message = message;
    items_.push_back(item);
    // Recognising a stop here sets stopRequested_, which opens a paused gate in Next.
    if (message.message == WM_QUIT ||
        (hasStopRequest_ && message.message == stopMessage_ && message.wParam == stopWParam_)) {
      stopRequested_ = true;
    }
    // With wake false (an unhurried post), the owner of the receiving queue is not woken here.
    // That wake comes from the poster's owed wakes instead.
    if (wake) {
      WakeLocked();
      WakeReaderLocked();
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Pause only cuts a blocking read short. The loop sees paused_ on its next pass and then waits on
// the eventfd alone.
bool ThreadMessageQueue::Pause() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  paused_ = true;
  WakeReaderLocked();
  return true;
}

// The eventfd write lets a loop that is waiting behind the gate run again.
bool ThreadMessageQueue::Resume() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  paused_ = false;
  WakeLocked();
  return true;
}

// Timers and the wake descriptor stay. After this, Post, Pause, Resume and Watch return false and
// Wake does nothing.
void ThreadMessageQueue::Close() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  items_.clear();
  watchedFd_ = -1;
}

void ThreadMessageQueue::SetReadWakeUp(std::function<void()> wake) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  readWakeUp_ = std::move(wake);
}

// Refuses whenever the owner may need its loop soon: owed wakes, a queued item, a timer, a pause
// or stop, no callback, or a closed queue. On true, the next Wake, Post or Pause calls the
// callback once.
bool ThreadMessageQueue::BeginBlockingRead() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!owedWakes_.empty()) return false;  // the loop wakes them in time
  if (!readWakeUp_ || closed_ || paused_ || stopRequested_ || !items_.empty() || !timers_.Empty()) return false;
  inBlockingRead_ = true;
  return true;
}

void ThreadMessageQueue::EndBlockingRead() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  inBlockingRead_ = false;
}

void ThreadMessageQueue::SetStopRequest(std::uint32_t message, std::uintptr_t wParam) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  hasStopRequest_ = true;
  stopMessage_ = message;
  stopWParam_ = wParam;
}

ThreadMessageQueue::Item ThreadMessageQueue::Next() noexcept {
  bool readableSeen = false;  // the last wait found the watched descriptor readable
  for (;;) {
    // Paid before mutex_ is taken, so Wake, which locks its target's mutex, never runs with two
    // queue locks held.
    if (!owedWakes_.empty() && std::chrono::steady_clock::now() >= owedBy_) PayOwedWakes();
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop request overrides the pause, so a paused thread can still end.
    const bool gateOpen = !paused_ || stopRequested_;
    bool timed = false;
    timespec wait{};
    bool watch = false;
    if (gateOpen) {
      // Trusts the readiness the last ppoll reported, instead of polling again.
      if (readableSeen && watchedFd_ >= 0 && !readableQueued_) {
        // The wait has just seen it: no second look needed.
        try {
          Item item;
          item.kind = ItemKind::Readable;
          item.fd = watchedFd_;
          items_.push_back(item);
          readableQueued_ = true;
        } catch (...) {
        }
      }
      readableSeen = false;
      // Queued items always come before a timer tick.
      if (!items_.empty()) {
        Item item = items_.front();
        items_.pop_front();
        return item;
      }
      const auto now = ThreadTimerSet::Clock::now();
      if (const auto due = timers_.NextDue(); due && *due <= now) {
        // A tick only when no data waits: look before giving it.
        NoticeReadableLocked();
        if (!items_.empty()) {
          Item item = items_.front();
          items_.pop_front();
          return item;
        }
        // If TakeDue gives 0, no tick is returned and the loop goes on to compute the wait.
        if (const TimerId id = timers_.TakeDue(now); id != 0) {
          Item item;
          item.kind = ItemKind::Timer;
          item.message = ThreadMessage{WM_TIMER, id, 0};
          return item;
        }
      }
      if (const auto due = timers_.NextDue()) {
        // The remaining time is clamped to the range from zero to kLongestWait. For example, a
        // timer due in 30 hours is waited for in a 24-hour slice, and an overdue one gives a zero
        // wait.
        auto left = *due - now;
        if (left > kLongestWait) left = kLongestWait;
        if (left < ThreadTimerSet::Clock::duration::zero()) left = ThreadTimerSet::Clock::duration::zero();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        wait.tv_sec = static_cast<time_t>(seconds.count());
        wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        timed = true;
      }
      // With the gate closed, neither a timer nor the descriptor is waited for: only the eventfd
      // and the owed-wake deadline can end the wait.
      watch = watchedFd_ >= 0 && !readableQueued_;
    }
    if (!owedWakes_.empty()) {
      // Not past the wake-ups this owner owes to others.
      auto left = std::max(owedBy_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec owed{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      // Keeps whichever deadline comes first: the timer's or the owed wakes'.
      if (!timed || owed.tv_sec < wait.tv_sec || (owed.tv_sec == wait.tv_sec && owed.tv_nsec < wait.tv_nsec)) {
        wait = owed;
        timed = true;
      }
    }
    // Built while mutex_ is held, so the entries hold the watched descriptor as it was then. With
    // watch false, ppoll looks only at the first entry.
    pollfd entries[2] = {{wakeFd_, POLLIN, 0}, {watchedFd_, POLLIN, 0}};
    // Unlocked for the wait, so posters are not blocked while the owner sleeps.
    lock.unlock();
    const int n = ::ppoll(entries, watch ? 2 : 1, timed ? &wait : nullptr, nullptr);
    if (n > 0 && (entries[0].revents & POLLIN) != 0) {
      DrainWake();
    } else if (n < 0 && errno != EINTR) {
      // Should not happen (only ENOMEM is possible); do not spin.
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    // An error or hang-up is reported as readable: the read reports it. A
    // descriptor closed without StopWatching is noticed by the next look.
    if (n > 0 && watch) {
      // Clears the watch only if it still names the same descriptor, since Watch may have changed
      // it while the lock was released.
      if ((entries[1].revents & POLLNVAL) != 0) {
        std::lock_guard<std::mutex> relock(mutex_);
        if (watchedFd_ == entries[1].fd) watchedFd_ = -1;
      } else {
        readableSeen = (entries[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      }
    }
  }
}

// Until this is called, no second Readable item is queued for the watched descriptor.
void ThreadMessageQueue::ReadableHandled() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  readableQueued_ = false;
}

bool ThreadMessageQueue::Watch(int fd) noexcept {
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  // A new descriptor resets readableQueued_ so it can be reported. Watching the same one again
  // keeps its pending state.
  if (watchedFd_ != fd) readableQueued_ = false;
  watchedFd_ = fd;
  return true;
}

void ThreadMessageQueue::StopWatching() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  watchedFd_ = -1;
}

bool ThreadMessageQueue::IsWatching(int fd) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd >= 0 && watchedFd_ == fd;
}

// The id is taken before the lock and handed back if adding the timer throws, so no id is lost.
TimerId ThreadMessageQueue::AddTimer(std::chrono::milliseconds period) noexcept {
  const TimerId id = AllocateTimerId();
  if (id == 0) return 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.Add(id, period, ThreadTimerSet::Clock::now());
    return id;
  } catch (...) {
    ReleaseTimerId(id);
    return 0;
  }
}

bool ThreadMessageQueue::RemoveTimer(TimerId id) noexcept {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = timers_.Remove(id);
  }
  // The id is released after the lock is dropped.
  if (removed) ReleaseTimerId(id);
  return removed;
}

void ThreadMessageQueue::RemoveAllTimers() noexcept {
  std::vector<TimerId> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      ids = timers_.RemoveAll();
    } catch (...) {
      // If collecting the ids throws, the timers stay and no id is released.
      return;
    }
  }
  for (const TimerId id : ids) ReleaseTimerId(id);
}

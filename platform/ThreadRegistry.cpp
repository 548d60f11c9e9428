/*
 * Holds the process-wide table behind the registry header. Ids are handed out in turn, skipping 0
 * and live ids, and each entry keeps a queue, a thread handle and two flags under one mutex. The
 * handle is stored under that mutex and the thread later marks itself ended. Whoever then finds an
 * ended entry with a joinable handle moves the handle out, joins it with the lock released and
 * erases the entry. The condition variable is notified on each end and each removal, so waiters
 * recheck the table after every change.
 */
#include "platform/ThreadRegistry.h"

#include "platform/ServiceThread.h"
#include "platform/ThreadMessageQueue.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct ThreadEntry {
  std::shared_ptr<ThreadMessageQueue> queue;
  std::thread handle;     // moved out by whoever joins it
  std::thread::id systemId;
  bool started = false;
  bool ended = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;                    // an entry ended or went away
  std::unordered_map<ThreadId, ThreadEntry> entries;  // guarded by mutex
  ThreadId last = 0;                                  // guarded by mutex
};

// Never destroyed: threads still running at process exit use it to the end.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// REQUIRES: registry.mutex held. Joins the entry's handle with the lock
// released, then removes the entry.
void JoinAndRemove(Registry& registry, std::unique_lock<std::mutex>& lock, ThreadId id,
                   ThreadEntry& entry) {
  // Moving the handle out leaves the entry unjoinable, so a second waiter or JoinEndedThreads that
  // sees it while the lock is released skips it instead of joining twice; `entry` is not touched
  // after relocking, since erase destroys it.
  std::thread handle = std::move(entry.handle);
  lock.unlock();
  handle.join();
  lock.lock();
  registry.entries.erase(id);
  registry.changed.notify_all();
}

}  // namespace

ThreadId RegisterMessageThread(std::shared_ptr<ThreadMessageQueue> queue) noexcept {
  if (!queue) return 0;
  try {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Counting on from the last id spreads ids out: after 1 to 5 with 3 removed, the next id is 6,
    // not 3.
    ThreadId id = registry.last;
    do {
      ++id;  // wraps after 2^32 - 1 threads; 0 and ids still present are skipped
    } while (id == 0 || registry.entries.count(id) != 0);
    ThreadEntry entry;
    entry.queue = std::move(queue);
    registry.entries.emplace(id, std::move(entry));
    registry.last = id;
    return id;
  } catch (...) {
    return 0;
  }
}

void UnregisterUnstartedThread(ThreadId id) noexcept {
  std::shared_ptr<ThreadMessageQueue> queue;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(id);
    if (it == registry.entries.end() || it->second.started) return;
    // The queue is moved out under the lock and closed after it, so Close never runs with the
    // registry mutex held.
    queue = std::move(it->second.queue);
    registry.entries.erase(it);
    registry.changed.notify_all();
  }
  if (queue) queue->Close();
}

bool StartRegisteredThread(ThreadId id, std::function<void()> body) noexcept {
  // This join is what removes entries nobody waited for, so the table does not grow with every
  // thread that ends unobserved.
  JoinEndedThreads();
  try {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(id);
    if (it == registry.entries.end() || it->second.started) return false;
    // Started under the lock: the new thread cannot mark itself ended before
    // its handle is stored.
    it->second.handle = StartThread(std::move(body));
    // Kept so that WaitThreadEnded can refuse a thread waiting for itself, which could never join
    // its own handle.
    it->second.systemId = it->second.handle.get_id();
    it->second.started = true;
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<ThreadMessageQueue> FindThreadQueue(ThreadId id) noexcept {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return nullptr;
  return it->second.queue;
}

void MarkThreadEnded(ThreadId id) noexcept {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return;
  it->second.ended = true;
  registry.changed.notify_all();
}

bool WaitThreadEnded(ThreadId id, std::optional<std::chrono::milliseconds> timeout) noexcept {
  if (id == 0) return false;
  // Without a timeout the deadline is never used; value_or only gives it a value.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  for (;;) {
    auto it = registry.entries.find(id);
    if (it == registry.entries.end()) return true;  // ended and joined already
    ThreadEntry& entry = it->second;
    if (entry.started && entry.systemId == std::this_thread::get_id()) return false;
    // Ended but not joinable means another thread is joining it now; its erase and notify end this
    // wait.
    if (entry.ended && entry.handle.joinable()) {
      JoinAndRemove(registry, lock, id, entry);
      return true;
    }
    // Not ended yet, or another thread is joining it right now.
    if (!timeout) {
      registry.changed.wait(lock);
    } else if (registry.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // After the deadline, only a removed entry or an ended one still free to join counts. With a
      // timeout of 0 ms, wait_until returns at once, so only a thread that has already ended gives
      // true.
      auto again = registry.entries.find(id);
      if (again == registry.entries.end()) return true;
      if (!again->second.ended || !again->second.handle.joinable()) return false;
    }
  }
}

void JoinEndedThreads() noexcept {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  for (;;) {
    auto it = registry.entries.begin();
    while (it != registry.entries.end() && !(it->second.ended && it->second.handle.joinable())) ++it;
    if (it == registry.entries.end()) return;
    JoinAndRemove(registry, lock, it->first, it->second);
  }
}

std::size_t UnjoinedThreadCount() noexcept {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // This count includes threads not yet started and threads that have ended but are not joined.
  return registry.entries.size();
}

#pragma once
// The database lock: one process-wide RE-ENTRANT lock around every use of the
// shared database connection (a statement together with the reading of all
// its rows and of the error text). A thread that holds it may take it again,
// so a function holding it may call another that takes it.
//
// Waits may be bounded (LockWithin): a thread that must answer within a
// few seconds gives up rather than wait for a statement on a server that
// does not answer.
//
// Lock order: DbLock is taken before any other lock of the service that may
// be held while using the database.

#include <chrono>
#include <mutex>
#include <thread>

using CReentrantLock = std::recursive_timed_mutex;

inline CReentrantLock DbLock;

// Takes `lock` (not yet owned), waiting at most `limit`. False when another
// thread held it all that time.
inline bool LockWithin(std::unique_lock<CReentrantLock>& lock, std::chrono::milliseconds limit) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see the timed wait of the library
  // (pthread_mutex_clocklock) and then reports its unlock as wrong: under it
  // the wait is made of plain tries.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
#else
  return lock.try_lock_for(limit);
#endif
}

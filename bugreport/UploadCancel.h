#pragma once
// Cancellation shared by the uploads of one bug-report thread: when the
// thread is told to stop, every transfer still running ends at once, also
// one that waits for a slow or silent server.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <mutex>
#include <set>

#include <curl/curl.h>

class CUploadCancel {
 public:
  // Marks every transfer cancelled, now and later, and wakes those that wait.
  void Cancel() noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(); }

  // A transfer waiting in `multi` registers it to be woken by Cancel; it
  // unregisters before cleaning the handle up.
  void Register(CURLM* multi);
  void Unregister(CURLM* multi) noexcept;

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;  // guards waiting_
  std::set<CURLM*> waiting_;
};

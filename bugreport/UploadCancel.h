#pragma once
// Cancellation shared by the uploads of one bug-report thread: when the
// thread is told to stop, every transfer still running ends at once, also
// one that waits for a slow or silent server. An upload ended that way (or
// kept from starting) names its dump here, so that the bug-report thread
// can leave it for the next start.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

  // The upload of `path` was cut off by Cancel: the dump was not sent.
  void NoteInterrupted(const std::string& path) noexcept;
  // The dumps named by NoteInterrupted, in the order they were named.
  std::vector<std::string> Interrupted() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex lock_;  // guards waiting_ and interrupted_
  std::set<CURLM*> waiting_;
  std::vector<std::string> interrupted_;
};

#include "bugreport/UploadCancel.h"

#include <curl/curl.h>

void CUploadCancel::Cancel() noexcept {
  std::lock_guard guard(lock_);
  cancelled_.store(true);
  for (CURLM* multi : waiting_) curl_multi_wakeup(multi);
}

void CUploadCancel::Register(CURLM* multi) {
  std::lock_guard guard(lock_);
  waiting_.insert(multi);
}

void CUploadCancel::Unregister(CURLM* multi) noexcept {
  std::lock_guard guard(lock_);
  waiting_.erase(multi);
}

void CUploadCancel::NoteInterrupted(const std::string& path) noexcept {
  std::lock_guard guard(lock_);
  try {
    interrupted_.push_back(path);
  } catch (...) {
    // Without memory the dump is not left for the next start; nothing else
    // is lost.
  }
}

std::vector<std::string> CUploadCancel::Interrupted() const {
  std::lock_guard guard(lock_);
  return interrupted_;
}

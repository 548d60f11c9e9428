#include "log/WholeWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int AppendWhole(int fd, std::string_view data) {
  ssize_t written;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(data.size())) return 0;
  int err = written < 0 ? errno : ENOSPC;
  // Whatever part went in is taken out again (shrinking needs no space). The
  // part went to the end of the file, and no cooperating writer appended
  // since (the caller holds the lock): the file was that much shorter.
  struct stat after;
  if (written > 0 && ::fstat(fd, &after) == 0 && after.st_size >= written) {
    while (::ftruncate(fd, after.st_size - written) != 0 && errno == EINTR) {
    }
  }
  return err;
}

bool CLostWrites::Lost(int error) {
  std::lock_guard guard(lock_);
  if (count_ == 0) error_ = error;
  return count_++ == 0;
}

std::uint64_t CLostWrites::Take(int& error) {
  std::lock_guard guard(lock_);
  std::uint64_t count = count_;
  error = error_;
  count_ = 0;
  error_ = 0;
  return count;
}

void CLostWrites::Restore(std::uint64_t count, int error) {
  if (count == 0) return;
  std::lock_guard guard(lock_);
  if (count_ == 0) error_ = error;
  count_ += count;
}

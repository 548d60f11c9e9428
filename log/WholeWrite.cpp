#include "log/WholeWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int AppendWhole(int fd, std::string_view data) {
  struct stat before;
  if (::fstat(fd, &before) != 0) return errno;
  ssize_t written;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(data.size())) return 0;
  int err = written < 0 ? errno : ENOSPC;
  // Whatever part went in is taken out again (shrinking needs no space).
  if (written > 0) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  return err;
}

bool CLostWrites::Lost(int error) {
  int none = 0;
  error_.compare_exchange_strong(none, error);
  return count_.fetch_add(1) == 0;
}

std::uint64_t CLostWrites::Take(int& error) {
  std::uint64_t count = count_.exchange(0);
  error = error_.exchange(0);
  return count;
}

void CLostWrites::Restore(std::uint64_t count, int error) {
  if (count == 0) return;
  int none = 0;
  error_.compare_exchange_strong(none, error);
  count_.fetch_add(count);
}

#pragma once
// Appending a line or record to a file whole or not at all, and counting
// what could not be written.
//
// On a full file system a write may put only the first part of its bytes
// into the file; the next line would then be glued to that part. Here a
// write that was cut short is taken back: the file is cut back to the
// length it had before, so a reader only ever sees whole lines.

#include <cstdint>
#include <mutex>
#include <string_view>

// Appends `data` to the file open for appending at `fd` with one write; on a
// short write the file is cut back to its length before. The caller holds
// the file's lock, so that no cooperating writer appends meanwhile. Returns
// 0, or the errno value of the failure (ENOSPC for a write cut short).
int AppendWhole(int fd, std::string_view data);

// A count of lines or records that could not be written, and the first
// error of the series. Any thread: `lock_` guards both.
class CLostWrites {
 public:
  // One more was lost; true when it is the first of a series.
  bool Lost(int error);
  // After a successful write: how many were lost since the last call (0 for
  // none) and the first error among them; the count starts again.
  std::uint64_t Take(int& error);
  // Puts back what a Take returned when saying so could not be written.
  void Restore(std::uint64_t count, int error);

 private:
  std::mutex lock_;
  std::uint64_t count_ = 0;  // guarded by lock_
  int error_ = 0;            // guarded by lock_
};

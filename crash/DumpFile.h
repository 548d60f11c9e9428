#pragma once
// Appends the records of a dump to an open file through a buffer of the
// caller's, with raw system calls only. Positions are 32-bit file offsets.

#include <cstddef>
#include <cstdint>

#include "crash/MinidumpFormat.h"

class DumpFile {
 public:
  DumpFile(int fd, char* buffer, std::size_t capacity) noexcept : fd_(fd), buffer_(buffer), capacity_(capacity) {}

  // Where the next byte goes.
  std::uint32_t Position() const noexcept { return static_cast<std::uint32_t>(position_); }
  bool Failed() const noexcept { return failed_; }

  // Appends a copy of `size` bytes; returns where they start.
  std::uint32_t Append(const void* data, std::size_t size) noexcept;
  template <class T>
  std::uint32_t AppendRecord(const T& record) noexcept {
    return Append(&record, sizeof record);
  }
  // Appends zero bytes.
  std::uint32_t AppendZeros(std::size_t size) noexcept;
  // Appends `size` bytes of this process's memory at `address`, written from
  // there by the system: memory that cannot be read leaves zeros instead of
  // a fault.
  minidump::Location AppendMemory(std::uint64_t address, std::size_t size) noexcept;
  // Appends a file's whole content, read in pieces through the buffer.
  minidump::Location AppendFileContent(const char* path) noexcept;
  // Appends a length-prefixed UTF-16 text made from UTF-8 `text`.
  std::uint32_t AppendString(const char* text, std::size_t length) noexcept;

  // Writes `size` bytes at `offset` (for records reserved earlier).
  void WriteAt(std::uint32_t offset, const void* data, std::size_t size) noexcept;
  bool Flush() noexcept;

 private:
  void WriteOut(const void* data, std::size_t size) noexcept;

  int fd_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
  bool failed_ = false;
};

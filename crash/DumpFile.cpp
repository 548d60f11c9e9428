/*
 * Writes a minidump through a buffer using raw system calls only. Append and its relatives copy
 * bytes into buffer_, advance position_ at once and return the offset where the bytes start, while
 * Flush and WriteOut push the buffer to fd_. AppendMemory and WriteAt go straight to the file, so
 * AppendMemory flushes first and WriteAt's target must already be flushed. Once a write fails,
 * failed_ stays set and later writes are dropped, but positions keep advancing so recorded offsets
 * stay consistent.
 */
#include "crash/DumpFile.h"

#include <fcntl.h>
#include <cerrno>

#include "crash/RawSyscall.h"

namespace {

const char kZeros[4096] = {};

// Decodes one UTF-8 sequence at `at`; bad bytes come out as U+FFFD.
std::uint32_t DecodeUtf8(const unsigned char*& at, const unsigned char* end) {
  const unsigned char lead = *at++;
  if (lead < 0x80) return lead;
  // F0–F7 leads take three continuation bytes, E0–EF two and C0–DF one; a stray continuation byte
  // or F8 and above gives U+FFFD. The lead keeps 0x3f >> more of its bits, e.g. 0x1f for a
  // two-byte lead.
  int more = lead >= 0xf0 && lead < 0xf8 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
  if (more < 0) return 0xfffd;
  std::uint32_t value = lead & (0x3f >> more);
  for (int i = 0; i < more; ++i) {
    // A bad continuation byte is left unconsumed, so the next call decodes it on its own.
    if (at >= end || (*at & 0xc0) != 0x80) return 0xfffd;
    value = value << 6 | (*at++ & 0x3f);
  }
  return value > 0x10ffff ? 0xfffd : value;
}

}  // namespace

void DumpFile::WriteOut(const void* data, std::size_t size) noexcept {
  const char* at = static_cast<const char*>(data);
  while (size > 0 && !failed_) {
    const long done = rawsys::Write(fd_, at, size);
    if (done == -EINTR) continue;
    if (done <= 0) {
      failed_ = true;
      return;
    }
    at += done;
    size -= static_cast<std::size_t>(done);
  }
}

bool DumpFile::Flush() noexcept {
  if (used_ > 0) WriteOut(buffer_, used_);
  // used_ is reset even after a failure, so later Appends can still move through the buffer.
  used_ = 0;
  return !failed_;
}

std::uint32_t DumpFile::Append(const void* data, std::size_t size) noexcept {
  const std::uint32_t start = Position();
  const char* at = static_cast<const char*>(data);
  position_ += size;
  while (size > 0) {
    if (used_ == capacity_) Flush();
    std::size_t piece = capacity_ - used_;
    if (piece > size) piece = size;
    for (std::size_t i = 0; i < piece; ++i) buffer_[used_ + i] = at[i];
    used_ += piece;
    at += piece;
    size -= piece;
  }
  return start;
}

std::uint32_t DumpFile::AppendZeros(std::size_t size) noexcept {
  const std::uint32_t start = Position();
  while (size > 0) {
    const std::size_t piece = size < sizeof kZeros ? size : sizeof kZeros;
    Append(kZeros, piece);
    size -= piece;
  }
  return start;
}

minidump::Location DumpFile::AppendMemory(std::uint64_t address, std::size_t size) noexcept {
  minidump::Location where{static_cast<std::uint32_t>(size), Position()};
  Flush();
  const char* at = reinterpret_cast<const char*>(address);
  std::size_t left = size;
  while (left > 0 && !failed_) {
    const long done = rawsys::Write(fd_, at, left);
    if (done == -EINTR) continue;
    // Writing from an unreadable address fails with EFAULT. The rest of that page becomes zeros:
    // at 0x1010 the skip is 4096 − 16 = 4080 bytes, up to 0x2000.
    if (done == -EFAULT || done == 0) {
      // Unreadable memory: zeros for the page, then go on after it.
      const std::uint64_t current = reinterpret_cast<std::uint64_t>(at);
      std::size_t skip = static_cast<std::size_t>(4096 - current % 4096);
      if (skip > left) skip = left;
      WriteOut(kZeros, skip);
      at += skip;
      left -= skip;
      continue;
    }
    if (done < 0) {
      failed_ = true;
      break;
    }
    at += done;
    left -= static_cast<std::size_t>(done);
  }
  // The full size counts even where zeros stood in, which matches the size in the returned
  // Location.
  position_ += size;
  return where;
}

minidump::Location DumpFile::AppendFileContent(const char* path) noexcept {
  minidump::Location where{0, Position()};
  const long fd = rawsys::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return where;
  for (;;) {
    if (used_ == capacity_) Flush();
    const long got = rawsys::Read(static_cast<int>(fd), buffer_ + used_, capacity_ - used_);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    used_ += static_cast<std::size_t>(got);
    position_ += static_cast<std::uint64_t>(got);
    where.size += static_cast<std::uint32_t>(got);
  }
  rawsys::Close(static_cast<int>(fd));
  return where;
}

std::uint32_t DumpFile::AppendString(const char* text, std::size_t length) noexcept {
  // Two passes: the byte count comes first.
  std::uint32_t units = 0;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = at + length;
  while (at < end) units += DecodeUtf8(at, end) >= 0x10000 ? 2 : 1;
  // The length field counts UTF-16 bytes without the terminator. U+1F600 takes two units, so its
  // field is 4; both passes use the same decoder, so the count matches what is written.
  const std::uint32_t bytes = units * 2;
  const std::uint32_t start = Append(&bytes, sizeof bytes);
  at = reinterpret_cast<const unsigned char*>(text);
  while (at < end) {
    std::uint32_t value = DecodeUtf8(at, end);
    if (value >= 0x10000) {
      value -= 0x10000;
      // For U+1F600, value becomes 0xF600, which gives 0xD83D and 0xDE00.
      const std::uint16_t pair[2] = {static_cast<std::uint16_t>(0xd800 + (value >> 10)),
                                     static_cast<std::uint16_t>(0xdc00 + (value & 0x3ff))};
      Append(pair, sizeof pair);
    } else {
      const std::uint16_t unit = static_cast<std::uint16_t>(value);
      Append(&unit, sizeof unit);
    }
  }
  const std::uint16_t terminator = 0;
  Append(&terminator, sizeof terminator);
  return start;
}

void DumpFile::WriteAt(std::uint32_t offset, const void* data, std::size_t size) noexcept {
  // pwrite leaves the file position where it was. Bytes at `offset` that are still in the buffer
  // would be written over by the next Flush.
  if (rawsys::Pwrite(fd_, data, size, offset) != static_cast<long>(size)) failed_ = true;
}

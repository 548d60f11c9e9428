/*
 * Reads a process's memory map into a caller-owned buffer and parses each line into a tagMapping
 * whose path is an offset and length into that same text, so the text must stay unchanged while
 * the lines are in use. Read fills the buffer and calls Parse. Find, IsReadable and SameName work
 * only on the parsed lines; Find uses a binary search, which relies on the ranges being listed in
 * rising address order.
 */
#include "crash/ProcessMaps.h"

#include <fcntl.h>

#include "crash/RawSyscall.h"
#include "crash/SignalSafeText.h"

namespace {

// Gives the value of one hex digit in either case, or -1, which stops ReadHex.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a hexadecimal number at `*at`, moving `*at` past it.
std::uint64_t ReadHex(const char*& at, const char* end) {
  std::uint64_t value = 0;
  while (at < end && HexDigit(*at) >= 0) value = value * 16 + static_cast<std::uint64_t>(HexDigit(*at++));
  return value;
}

std::uint64_t ReadDecimal(const char*& at, const char* end) {
  std::uint64_t value = 0;
  while (at < end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<std::uint64_t>(*at++ - '0');
  return value;
}

void SkipBlanks(const char*& at, const char* end) {
  while (at < end && *at == ' ') ++at;
}

void SkipField(const char*& at, const char* end) {
  while (at < end && *at != ' ' && *at != '\n') ++at;
}

}  // namespace

bool tagProcessMaps::Read(int pid) noexcept {
  char path[64];
  signalsafe::ProcPath(path, pid, "maps");

  textLength = 0;
  lineCount = 0;
  const long fd = rawsys::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Reads until the buffer is full or the file ends; a read of 0 or an error stops the loop and
  // keeps what already arrived.
  while (textLength < textCapacity) {
    const long got = rawsys::Read(static_cast<int>(fd), text + textLength, textCapacity - textLength);
    if (got <= 0) break;
    textLength += static_cast<std::size_t>(got);
  }
  rawsys::Close(static_cast<int>(fd));
  // A text cut by a full buffer ends at its last whole line.
  if (textLength == textCapacity) {
    while (textLength > 0 && text[textLength - 1] != '\n') --textLength;
  }
  Parse();
  return true;
}

void tagProcessMaps::Parse() noexcept {
  lineCount = 0;
  const char* at = text;
  const char* const end = text + textLength;
  while (at < end && lineCount < lineCapacity) {
    const char* lineEnd = at;
    while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
    // start-end perms offset dev inode [path]
    tagMapping line;
    // For "7f00-7f10 r-xp 00001000 08:01 1234 /lib/x.so" this gives start 0x7f00, end 0x7f10,
    // readable and executable, offset 0x1000, the device skipped, inode 1234 and the name
    // "/lib/x.so".
    line.start = ReadHex(at, lineEnd);
    if (at < lineEnd && *at == '-') ++at;
    line.end = ReadHex(at, lineEnd);
    SkipBlanks(at, lineEnd);
    // The permission flags are read only when at least four characters remain; otherwise both stay
    // false.
    if (lineEnd - at >= 4) {
      line.readable = at[0] == 'r';
      line.executable = at[2] == 'x';
    }
    SkipField(at, lineEnd);
    SkipBlanks(at, lineEnd);
    line.offset = ReadHex(at, lineEnd);
    SkipBlanks(at, lineEnd);
    SkipField(at, lineEnd);
    SkipBlanks(at, lineEnd);
    line.inode = ReadDecimal(at, lineEnd);
    SkipBlanks(at, lineEnd);
    // The offset counts from the start of text; for an anonymous line `at` has reached lineEnd, so
    // the length is 0.
    line.nameOffset = static_cast<std::uint32_t>(at - text);
    line.nameLength = static_cast<std::uint32_t>(lineEnd - at);
    // A line that did not parse to a nonempty range, such as an empty line, is skipped.
    if (line.end > line.start) lines[lineCount++] = line;
    at = lineEnd < end ? lineEnd + 1 : end;
  }
}

const tagMapping* tagProcessMaps::Find(std::uint64_t address) noexcept {
  // The lines are in address order.
  std::size_t low = 0;
  std::size_t high = lineCount;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (lines[middle].end <= address) {
      low = middle + 1;
    } else if (lines[middle].start > address) {
      high = middle;
    } else {
      return &lines[middle];
    }
  }
  return nullptr;
}

bool tagProcessMaps::IsReadable(std::uint64_t address, std::uint64_t size) noexcept {
  const std::uint64_t last = address + size;
  // A range that wraps past the top of the address space is refused.
  if (last < address) return false;
  while (address < last) {
    const tagMapping* line = Find(address);
    if (line == nullptr || !line->readable) return false;
    // Continues from the end of the line just found, so a range across adjacent readable lines
    // passes, while a gap between lines makes Find return null.
    address = line->end;
  }
  return true;
}

bool tagProcessMaps::SameName(const tagMapping& a, const tagMapping& b) const noexcept {
  if (a.nameLength != b.nameLength) return false;
  for (std::uint32_t i = 0; i < a.nameLength; ++i) {
    if (text[a.nameOffset + i] != text[b.nameOffset + i]) return false;
  }
  return true;
}

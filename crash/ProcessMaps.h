#pragma once
// The memory map of a process (/proc/PID/maps) read and parsed without the
// heap, inside the crash-dump writer. The text stays in the caller's buffer;
// the parsed lines refer to it.

#include <cstddef>
#include <cstdint>

struct tagMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;  // file offset of `start`
  std::uint64_t inode = 0;
  std::uint32_t nameOffset = 0;  // path in the text; length 0 for anonymous memory
  std::uint32_t nameLength = 0;
  bool readable = false;
  bool executable = false;
};

struct tagProcessMaps {
  char* text = nullptr;  // caller's buffer
  std::size_t textCapacity = 0;
  std::size_t textLength = 0;
  tagMapping* lines = nullptr;  // caller's array
  std::size_t lineCapacity = 0;
  std::size_t lineCount = 0;

  // Reads /proc/<pid>/maps into `text` and parses it (as much as fits).
  // False when the file cannot be read.
  bool Read(int pid) noexcept;
  // Parses `textLength` bytes of `text`.
  void Parse() noexcept;

  // The line that holds `address`, or null.
  const tagMapping* Find(std::uint64_t address) noexcept;
  // True when [address, address + size) lies in readable lines throughout.
  bool IsReadable(std::uint64_t address, std::uint64_t size) noexcept;
  // True when both lines name the same path, byte for byte.
  bool SameName(const tagMapping& a, const tagMapping& b) const noexcept;
};

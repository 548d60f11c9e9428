#pragma once
// What the test child (ChildProcessTestChild.cpp) writes, shared with the
// tests that check it.

#include <cstddef>
#include <string>

// Byte `index` of the test pattern: every byte value occurs, NUL included,
// and runs never repeat at a short period, so a lost, doubled or reordered
// piece cannot go unnoticed.
inline char TestPatternByte(std::size_t index) {
  return static_cast<char>((index * 7 + index / 251) % 256);
}

inline std::string TestPattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = TestPatternByte(i);
  return text;
}

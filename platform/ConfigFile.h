#pragma once
// Reading of a small configuration file whole, safely: only a regular file
// (a link is followed to what it names) is read, and at most `limit` bytes of
// it. A device (/dev/zero), a FIFO, a directory or a file larger than the
// limit is not read at all, so it can neither hang the reader nor fill its
// memory.

#include <cstddef>
#include <string>

enum class ConfigFileRead {
  Read,        // `text` holds the whole file
  Missing,     // no such file, or it cannot be opened
  NotRegular,  // a device, FIFO, socket or directory
  TooLarge,    // larger than the limit
};

inline constexpr size_t kConfigFileLimit = 1024 * 1024;

ConfigFileRead ReadConfigFile(const std::string& path, std::string& text, size_t limit = kConfigFileLimit);

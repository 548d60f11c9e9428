#include "platform/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

ConfigFileRead ReadConfigFile(const std::string& path, std::string& text, size_t limit) {
  text.clear();
  // Without O_NONBLOCK opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ConfigFileRead::Missing;
  struct stat info{};
  ConfigFileRead result = ConfigFileRead::Read;
  if (::fstat(fd, &info) != 0) {
    result = ConfigFileRead::Missing;
  } else if (!S_ISREG(info.st_mode)) {
    result = ConfigFileRead::NotRegular;
  } else if (static_cast<unsigned long long>(info.st_size) > limit) {
    result = ConfigFileRead::TooLarge;
  } else {
    // The file may grow while it is read: one byte beyond the limit tells.
    text.resize(limit + 1);
    size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the end, or a read error: what was read stands
      filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    if (filled > limit) {
      text.clear();
      result = ConfigFileRead::TooLarge;
    }
  }
  ::close(fd);
  return result;
}

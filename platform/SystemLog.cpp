/*
 * Builds one syslog line and sends it to the local log socket. It tries a datagram socket first
 * and, when the socket turns out to be of the stream kind, sends again over a stream. Each send
 * opens, uses and closes its own socket, so calls share no state.
 */
#include "platform/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::string SocketPath() {
  const char* path = std::getenv(kSyslogSocketEnv);
  // An empty VR_SYSLOG_SOCKET counts as unset.
  return path != nullptr && *path != '\0' ? path : "/dev/log";
}

std::string Timestamp() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[32];
  // The % 12 keeps the index within the table.
  std::snprintf(buffer, sizeof buffer, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

int SendTo(int type, const sockaddr_un& address, const std::string& message) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
  } else {
    // A stream socket takes entries separated by NUL.
    std::string data = type == SOCK_STREAM ? message + '\0' : message;
    // A send that takes fewer bytes than the whole entry counts as a failure.
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

int WriteSystemLog(const std::string& source, int severity, const std::string& text) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The priority is facility plus severity. For example, LOG_DAEMON (24) with kSystemLogError (3)
  // gives "<27>".
  std::string message = "<" + std::to_string(LOG_DAEMON | severity) + ">" + Timestamp() + " " + source + "[" +
                        std::to_string(::getpid()) + "]: " + body;

  std::string path = SocketPath();
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path and its NUL must fit in sun_path.
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int err = SendTo(SOCK_DGRAM, address, message);
  // EPROTOTYPE means the socket is not a datagram socket, so the entry is sent once more over a
  // stream.
  if (err == EPROTOTYPE) err = SendTo(SOCK_STREAM, address, message);
  return err;
}

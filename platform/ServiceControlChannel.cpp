/*
 * Carries control codes to a running service over a Unix sequenced-packet socket. The dispatcher
 * binds and listens through CControlListener, while SendControlRequest connects, sends one 4-byte
 * control code and waits for one 4-byte result. Both sides build the address with SocketAddress,
 * so they reach the same socket file even when its path is too long for sockaddr_un. Each request
 * uses its own connection, which Receive accepts and Reply answers and closes. Codes and results
 * travel in host byte order.
 */
#include "platform/ServiceControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SystemDirectory.h"

namespace {

// The socket's file name: the key, or a digest of it for a key too long for
// a socket address.
std::string SocketFileName(const std::string& key) {
  // Keys up to 64 characters are used as they are; longer ones become a 64-bit multiply-xor digest
  // of their bytes, printed as 16 hex digits, so the file name is then 20 characters.
  if (key.size() <= 64) return key + ".ctl";
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.ctl", static_cast<unsigned long long>(hash));
  return name;
}

// Fills `address` for the socket of `key`. A path too long for the address
// goes through an open descriptor of the run directory (/proc/self/fd/N/...),
// which `dirFd` then holds until the socket is bound or connected.
int SocketAddress(const std::string& dir, const std::string& key, sockaddr_un& address, int& dirFd,
                  std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  dirFd = -1;
  path = ServiceRunDirectory(dir, key) + "/" + SocketFileName(key);
  std::string use = path;
  // sun_path must hold the path and its NUL; when it can't, the run directory is opened with
  // O_PATH and the kernel resolves /proc/self/fd/N to it, which keeps the address short at any
  // directory depth.
  if (use.size() >= sizeof address.sun_path) {
    dirFd = ::open(ServiceRunDirectory(dir, key).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno;
    use = "/proc/self/fd/" + std::to_string(dirFd) + "/" + SocketFileName(key);
    // Only when even the /proc form does not fit does this fail with ENAMETOOLONG, with the
    // directory descriptor already closed.
    if (use.size() >= sizeof address.sun_path) {
      ::close(dirFd);
      dirFd = -1;
      return ENAMETOOLONG;
    }
  }
  // Copying size() + 1 bytes includes the NUL, which the checks above keep within sun_path.
  std::memcpy(address.sun_path, use.c_str(), use.size() + 1);
  return 0;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    // An interrupted poll restarts with the full timeout; false covers both timeout and poll
    // failure.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

int CControlListener::Open(const std::string& dir, const std::string& key) {
  Close();
  sockaddr_un address;
  int dirFd = -1;
  if (int err = SocketAddress(dir, key, address, dirFd, path_)) return err;
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    err = errno;
    ::close(fd);
  }
  // The directory descriptor is only needed while bind resolves the /proc path, so it is closed on
  // success and failure alike.
  if (dirFd >= 0) ::close(dirFd);
  if (err != 0) return err;
  fd_ = fd;
  return 0;
}

void CControlListener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

int CControlListener::Receive(int& connection, uint32_t& control) {
  connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return errno;
  // A sender that connected but sends nothing must not hold the dispatcher.
  if (!WaitReadable(connection, 1000)) {
    ::close(connection);
    connection = -1;
    return ETIMEDOUT;
  }
  uint32_t value = 0;
  ssize_t n = ::recv(connection, &value, sizeof value, 0);
  // A shorter packet, or 0 bytes from a sender that hung up, is EPROTO; the connection is closed
  // before returning.
  if (n != static_cast<ssize_t>(sizeof value)) {
    ::close(connection);
    connection = -1;
    return EPROTO;
  }
  control = value;
  return 0;
}

void CControlListener::Reply(int connection, uint32_t result) {
  if (connection < 0) return;
  // MSG_NOSIGNAL keeps a sender that already left from raising SIGPIPE in the service; the send
  // result is ignored and the connection is closed either way.
  ssize_t ignored = ::send(connection, &result, sizeof result, MSG_NOSIGNAL);
  (void)ignored;
  ::close(connection);
}

int SendControlRequest(const std::string& dir, const std::string& key, uint32_t control, int timeoutMs,
                       uint32_t& result) {
  result = 0;
  sockaddr_un address;
  int dirFd = -1;
  std::string path;
  if (int err = SocketAddress(dir, key, address, dirFd, path)) return err;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    return err;
  }
  int err = 0;
  // ENOENT or ECONNREFUSED from connect are what the header reports as nothing listening.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) err = errno;
  if (dirFd >= 0) ::close(dirFd);
  if (err == 0 && ::send(fd, &control, sizeof control, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof control)) {
    err = errno;
  }
  if (err == 0) {
    if (!WaitReadable(fd, timeoutMs)) {
      err = ETIMEDOUT;
    } else {
      uint32_t value = 0;
      ssize_t n = ::recv(fd, &value, sizeof value, 0);
      if (n == static_cast<ssize_t>(sizeof value)) {
        result = value;
      } else {
        // Zero bytes means the service closed the connection without answering, reported as EPIPE.
        err = n < 0 ? errno : EPIPE;
      }
    }
  }
  ::close(fd);
  return err;
}

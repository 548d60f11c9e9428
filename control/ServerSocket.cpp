#include "control/ServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/ErrorText.h"
#include "log/ServiceLog.h"

namespace {

constexpr size_t kBufferSize = 65536;  // a datagram of up to 65535 bytes and a NUL

}  // namespace

CServerSocket::CServerSocket(tagControlContext context) : context_(std::move(context)) {}

CServerSocket::~CServerSocket() { Close(); }

bool CServerSocket::Create(int port) {
  Close();
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  // Blocking, so a send waits until the system has taken the datagram; reads
  // never wait (MSG_DONTWAIT).
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  buffer_.resize(kBufferSize);
  fd_ = fd;
  return true;
}

void CServerSocket::Close() {
  dbCommands_.WaitAll();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void CServerSocket::OnReceive(int errorCode) {
  (void)errorCode;
  if (fd_ < 0) return;
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  errno = 0;  // an empty datagram is no error: its log line then shows none
  const ssize_t received = ::recvfrom(fd_, buffer_.data(), kBufferSize - 1, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
  const int error = errno;
  if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return;  // nothing there after all

  char addressText[INET_ADDRSTRLEN] = "";
  int port = 0;
  if (fromLength >= sizeof from && from.sin_family == AF_INET) {
    ::inet_ntop(AF_INET, &from.sin_addr, addressText, sizeof addressText);
    port = ntohs(from.sin_port);
  }
  if (received < 0) {
    WriteLog(5012, "接收数据错误(%s:%d)：%s", addressText, port, GetErrorText(error).c_str());
    return;
  }
  if (received == 0) {
    WriteLog(5012, "连接已断开：%s", GetErrorText(error).c_str());
    return;
  }
  buffer_[static_cast<size_t>(received)] = '\0';
  HandleCommand(std::string_view(buffer_.data(), std::strlen(buffer_.data())), addressText, port);
}

long CServerSocket::SendDatagram(std::string_view text, const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    errno = fd_ < 0 ? EBADF : EDESTADDRREQ;
    return -1;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  return static_cast<long>(sent);
}

void CServerSocket::SendReply(std::string_view text, const std::string& address, int port) {
  const long sent = SendDatagram(text, address, port);
  if (sent < 0) {
    WriteLog(5012, "发送数据错误(%s:%d)：%s", address.c_str(), port, GetErrorText(0).c_str());
  } else if (static_cast<size_t>(sent) < text.size()) {
    WriteLog(5012, "发送数据不完整(%s:%d)：(%d => %d)", address.c_str(), port, static_cast<int>(sent),
             static_cast<int>(text.size()));
  }
}

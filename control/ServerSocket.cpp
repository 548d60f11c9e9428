/*
 * Owns the UDP control socket. Create binds it (every IPv4 address unless an address is
 * configured), gives the gate the bound port and the host's addresses, and opens a wake socket
 * connected back to it. Receive reads one datagram and drops the empty wake-up from the wake
 * socket. Every other datagram goes through gate_.Admit, and is then either logged as a refusal
 * (throttled by gate_.ShouldLog) or handed to HandleCommand. Replies leave through SendDatagram
 * and SendReply on the same socket. Close waits for the database commands still running before it
 * closes the sockets.
 */
#include "control/ServerSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "monitor/Metrics.h"

namespace {

// recvfrom reads at most kBufferSize - 1 bytes, so the terminating NUL always fits.
constexpr size_t kBufferSize = 65536;  // a datagram of up to 65535 bytes and a NUL

// The host's own addresses: a datagram from one of them with the listener's
// port is the listener's own.
std::vector<tagIpAddress> HostAddresses() {
  std::vector<tagIpAddress> addresses;
  ifaddrs* list = nullptr;
  // On failure the list is empty.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage storage{};
    // Only the size of the family's own structure is copied from ifa_addr.
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&storage, entry->ifa_addr, length);
    int port = 0;
    addresses.push_back(AddressOf(storage, length, port));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

CServerSocket::CServerSocket(tagControlContext context)
    : context_(std::move(context)), gate_(context_.settings) {}

CServerSocket::~CServerSocket() { Close(); }

bool CServerSocket::Create(int port) {
  // Create can be called again: any socket open before is closed first.
  Close();
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  tagIpAddress bindAddress;
  // All-zero bytes with AF_INET is INADDR_ANY.
  bindAddress.family = AF_INET;  // all-zero: every IPv4 address
  if (!context_.settings.bindAddress.empty()) {
    const std::optional<tagIpAddress> parsed = ParseIpAddress(context_.settings.bindAddress);
    if (!parsed) {
      errno = EINVAL;
      return false;
    }
    bindAddress = *parsed;
  }
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  // The return value can be ignored: the socket family is the address's own family, which is
  // always accepted.
  MakeSocketAddress(bindAddress, port, bindAddress.family, address, addressLength);

  // Blocking, so a send waits until the system has taken the datagram; reads
  // never wait (MSG_DONTWAIT).
  const int fd = ::socket(bindAddress.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bindAddress.family == AF_INET6) {
    // "::" serves IPv4 senders too, as the default binding does.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // getsockname yields the port actually bound; with port 0 the system chooses one, and the gate
  // and the wake socket need the real number.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    // errno is saved across close so the caller sees the bind or getsockname error.
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  int boundPort = 0;
  const tagIpAddress boundAddress = AddressOf(bound, boundLength, boundPort);
  gate_.SetListener(boundPort, HostAddresses());
  // A wake socket that cannot be made is skipped silently; SendWakeUp then returns false.
  CreateWakeSocket(boundAddress, boundPort);
  buffer_.resize(kBufferSize);
  family_ = bindAddress.family;
  fd_ = fd;
  return true;
}

void CServerSocket::Close() {
  dbCommands_.WaitAll();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void CServerSocket::CreateWakeSocket(const tagIpAddress& bound, int port) {
  // An address bound to all addresses is reached on loopback; "::" takes
  // IPv4 too, so IPv4 loopback reaches it whether or not IPv6 is there.
  tagIpAddress target = bound;
  // Only the bytes are compared: all-zero bytes mean "any address" in either family.
  if (target.bytes == tagIpAddress{}.bytes) {
    target = tagIpAddress{};
    target.family = AF_INET;
    target.bytes[0] = 127;
    target.bytes[3] = 1;
  }
  sockaddr_storage to{};
  socklen_t toLength = 0;
  if (!MakeSocketAddress(target, port, target.family, to, toLength)) return;
  const int fd = ::socket(target.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  // connect fixes the local address and port, which getsockname reads so that Receive can tell the
  // wake-up by its sender.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    ::close(fd);
    return;
  }
  wakeFrom_ = AddressOf(local, localLength, wakePort_);
  wakeFd_ = fd;
}

bool CServerSocket::SendWakeUp() {
  // An empty datagram; MSG_DONTWAIT keeps a full send buffer from blocking the caller.
  return wakeFd_ >= 0 && ::send(wakeFd_, "", 0, MSG_DONTWAIT) == 0;
}

void CServerSocket::OnReceive(int errorCode) {
  (void)errorCode;
  // OnReceive never blocks, while ReceiveWaiting (flags 0) waits for a datagram.
  Receive(MSG_DONTWAIT);
}

void CServerSocket::ReceiveWaiting() { Receive(0); }

void CServerSocket::Receive(int flags) {
  if (fd_ < 0) return;
  tagSender sender;
  sender.length = sizeof sender.socketAddress;
  errno = 0;  // an empty datagram is no error: its log line then shows none
  const ssize_t received = ::recvfrom(fd_, buffer_.data(), kBufferSize - 1, flags,
                                      reinterpret_cast<sockaddr*>(&sender.socketAddress), &sender.length);
  const int error = errno;
  // EINTR is dropped like "nothing there": the next readiness reads again.
  if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return;  // nothing there after all

  // Resolved before the error check, so the error log line names the sender.
  sender.address = AddressOf(sender.socketAddress, sender.length, sender.port);
  if (received < 0) {
    WriteLog(5012, "接收数据错误(%s:%d)：%s", sender.Text().c_str(), sender.port, GetErrorText(error).c_str());
    return;
  }
  // Only an empty datagram from the wake socket's exact address and port is dropped here; any
  // other empty datagram still goes through the gate.
  if (received == 0 && wakeFd_ >= 0 && sender.port == wakePort_ && sender.address == wakeFrom_) return;  // a wake-up
  // The NUL after the data keeps strlen inside the buffer.
  buffer_[static_cast<size_t>(received)] = '\0';
  // The text ends at the first NUL. A script path is the exception: one
  // that holds a NUL followed by more is taken whole, so that the path is
  // refused as it came instead of running the part before the NUL
  // ("/task/ok.php\0.jpg" must not run ok.php). NULs that merely end the
  // datagram (a sender's C string) are no part of it.
  std::string_view text(buffer_.data(), std::strlen(buffer_.data()));
  // For example, "PING\0" received as 5 bytes trims to 4, the text's own length, so nothing
  // changes; an EXEC_HTTP_TASK datagram with bytes after an inner NUL is taken whole.
  size_t length = static_cast<size_t>(received);
  while (length > 0 && buffer_[length - 1] == '\0') --length;
  if (length > text.size() && SplitCommand(text).command == "EXEC_HTTP_TASK") {
    text = std::string_view(buffer_.data(), length);
  }
  const CDatagramGate::TimePoint now =
      context_.settings.clock ? context_.settings.clock() : std::chrono::steady_clock::now();
  CMetrics::Instance().DatagramReceived();
  const DatagramVerdict verdict = gate_.Admit(sender.address, sender.port, text, now);
  if (verdict != DatagramVerdict::Serve) {
    CMetrics::Instance().DatagramRefused();
    LogRefusal(verdict, sender.address, sender.port, now);
    return;
  }
  // An empty datagram that passed the gate is logged, not handled as a command.
  if (received == 0) {
    WriteLog(5012, "连接已断开：%s", GetErrorText(error).c_str());
    return;
  }
  HandleCommand(text, sender);
}

void CServerSocket::LogRefusal(DatagramVerdict verdict, const tagIpAddress& sender, int port,
                               CDatagramGate::TimePoint now) {
  // Throttled per verdict and sender, so a flooding sender adds at most the lines the gate allows.
  if (!gate_.ShouldLog(verdict, sender, now)) return;
  const std::string address = IpAddressText(sender);
  switch (verdict) {
    case DatagramVerdict::NotAllowed:
      WriteLog(1024, "拒绝未获允许的地址%s:%d发来的数据", address.c_str(), port);
      break;
    case DatagramVerdict::Flooding:
      WriteLog(1024, "%s每秒发来的数据超过%d个，本秒内不再应答", address.c_str(),
               context_.settings.maxDatagramsPerSecond);
      break;
    case DatagramVerdict::OwnAddress:
      WriteLog(1024, "忽略来自本端口地址%s:%d的数据，以免应答自己", address.c_str(), port);
      break;
    case DatagramVerdict::Answer:
      WriteLog(1024, "忽略%s:%d发来的应答，以免互相应答", address.c_str(), port);
      break;
    // Serve never reaches here, because Receive returns before it logs; it is listed so the switch
    // covers every verdict.
    case DatagramVerdict::Serve:
      break;
  }
}

long CServerSocket::SendDatagram(std::string_view text, const std::string& address, int port) {
  sockaddr_storage to{};
  socklen_t toLength = 0;
  const std::optional<tagIpAddress> parsed = ParseIpAddress(address);
  // errno is EBADF when the socket is closed, and EDESTADDRREQ when the text is no address or the
  // address is unreachable from family_ (an IPv6 destination on an IPv4 socket).
  if (fd_ < 0 || !parsed || !MakeSocketAddress(*parsed, port, family_, to, toLength)) {
    errno = fd_ < 0 ? EBADF : EDESTADDRREQ;
    return -1;
  }
  ssize_t sent;
  // Retried only when a signal interrupted the call.
  do {
    sent = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLength);
  } while (sent < 0 && errno == EINTR);
  // Counted whenever sendto succeeded, even when it sent less than the whole text.
  if (sent >= 0) CMetrics::Instance().DatagramAnswered();
  return static_cast<long>(sent);
}

long CServerSocket::SendDatagram(std::string_view text, const tagSender& sender) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sender.socketAddress),
                    sender.length);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) CMetrics::Instance().DatagramAnswered();
  return static_cast<long>(sent);
}

void CServerSocket::SendReply(std::string_view text, const tagSender& sender) {
  const long sent = SendDatagram(text, sender);
  if (sent < 0) {
    const int error = errno;
    WriteLog(5012, "发送数据错误(%s:%d)：%s", sender.Text().c_str(), sender.port, GetErrorText(error).c_str());
  } else if (static_cast<size_t>(sent) < text.size()) {
    WriteLog(5012, "发送数据不完整(%s:%d)：(%d => %d)", sender.Text().c_str(), sender.port, static_cast<int>(sent),
             static_cast<int>(text.size()));
  }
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

#include "platform/SocketDiagnostics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>  // rtattr
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Closes the descriptor when the scope ends.
struct tagNetlinkSocket {
  int fd;
  ~tagNetlinkSocket() {
    if (fd >= 0) close(fd);
  }
};

// Netlink's framing, without the C macros' casts: every header and every
// attribute starts on a 4-byte boundary.
constexpr std::size_t Align(std::size_t length) { return (length + 3) & ~std::size_t{3}; }
constexpr std::size_t kHeaderLength = Align(sizeof(nlmsghdr));

const char* Payload(const nlmsghdr* message) { return reinterpret_cast<const char*>(message) + kHeaderLength; }

// The IPV6_V6ONLY flag among the attributes that follow one socket's record;
// -1 when the kernel did not send it.
int V6OnlyAttribute(const nlmsghdr* message) {
  const std::size_t start = kHeaderLength + Align(sizeof(inet_diag_msg));
  if (message->nlmsg_len < start) return -1;
  const char* next = Payload(message) + Align(sizeof(inet_diag_msg));
  std::size_t left = message->nlmsg_len - start;
  while (left >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, next, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > left) return -1;
    if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > Align(sizeof(rtattr))) {
      return static_cast<unsigned char>(next[Align(sizeof(rtattr))]) != 0 ? 1 : 0;
    }
    const std::size_t step = std::min(Align(attribute.rta_len), left);
    next += step;
    left -= step;
  }
  return -1;
}

}  // namespace

std::optional<std::map<std::uint64_t, bool>> Ipv6TcpListenersV6Only() noexcept {
  try {
    tagNetlinkSocket diag{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0) return std::nullopt;
    // The kernel answers a dump at once; the limit only keeps a kernel that
    // never does from holding the caller.
    timeval limit{5, 0};
    setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask)) return std::nullopt;

    std::map<std::uint64_t, bool> listeners;
    // Aligned for the headers read from it; large enough for any one
    // datagram of a dump (the kernel fills at most a page or 8 KiB).
    std::vector<nlmsghdr> buffer(65536 / sizeof(nlmsghdr));
    for (;;) {
      ssize_t received = recv(diag.fd, buffer.data(), buffer.size() * sizeof(nlmsghdr), 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return std::nullopt;
      const char* next = reinterpret_cast<const char*>(buffer.data());
      auto left = static_cast<std::size_t>(received);
      while (left >= sizeof(nlmsghdr)) {
        const auto* message = reinterpret_cast<const nlmsghdr*>(next);
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left) return std::nullopt;
        const std::size_t step = std::min(Align(message->nlmsg_len), left);
        next += step;
        left -= step;
        if (message->nlmsg_seq != ask.header.nlmsg_seq) continue;
        if (message->nlmsg_type == NLMSG_DONE) return listeners;
        if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (message->nlmsg_len < kHeaderLength + sizeof(inet_diag_msg)) return std::nullopt;
        inet_diag_msg record;
        std::memcpy(&record, Payload(message), sizeof record);
        int v6only = V6OnlyAttribute(message);
        if (v6only < 0) return std::nullopt;
        listeners[record.idiag_inode] = v6only == 1;
      }
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The socket diagnostics against real listeners of this process.
#include "platform/SocketDiagnostics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A listening TCP socket on an ephemeral port of "::" (`v6only` set or
// not), or of 127.0.0.1; closed when the object goes.
struct tagListener {
  // Binding to port 0 picks an ephemeral port; the socket's inode from fstat is the key
  // Ipv6TcpListenersV6Only uses.
  tagListener(int family, bool v6only) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (family == AF_INET6) {
      int flag = v6only ? 1 : 0;
      // IPV6_V6ONLY must be set before bind to take effect, so the two IPv6 listeners differ only
      // in this flag.
      EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag), 0);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Only sockets in the listening state are asked for, so listen must succeed before the inode
    // means anything.
    EXPECT_EQ(listen(fd, 4), 0);
    struct stat status{};
    EXPECT_EQ(fstat(fd, &status), 0);
    inode = status.st_ino;
  }
  ~tagListener() {
    if (fd >= 0) close(fd);
  }
  tagListener(const tagListener&) = delete;
  tagListener& operator=(const tagListener&) = delete;
  int fd = -1;
  std::uint64_t inode = 0;
};

}  // namespace

// The IPv4 listener must be absent because the request names AF_INET6 only.
TEST(SocketDiagnostics, EveryIpv6ListenerComesWithItsV6OnlyFlag) {
  tagListener dualStack(AF_INET6, false);
  tagListener ipv6Only(AF_INET6, true);
  tagListener ipv4(AF_INET, false);
  std::optional<std::map<std::uint64_t, bool>> listeners = Ipv6TcpListenersV6Only();
  ASSERT_TRUE(listeners.has_value()) << "the kernel's socket diagnostics could not be asked";
  struct tagCase {
    const char* name;
    std::uint64_t inode;
    bool listed;
    bool v6only;
  } cases[] = {
      {"dual-stack", dualStack.inode, true, false},
      {"IPv6-only", ipv6Only.inode, true, true},
      {"IPv4", ipv4.inode, false, false},
  };
  for (const tagCase& c : cases) {
    auto found = listeners->find(c.inode);
    // ASSERT stops this case before found is dereferenced when it is the end iterator.
    ASSERT_EQ(found != listeners->end(), c.listed) << c.name;
    if (c.listed) {
      EXPECT_EQ(found->second, c.v6only) << c.name;
    }
  }

  // A socket that stopped listening is gone from the next answer.
  const std::uint64_t closed = dualStack.inode;
  close(dualStack.fd);
  // Setting fd to -1 keeps the destructor from closing the descriptor a second time.
  dualStack.fd = -1;
  listeners = Ipv6TcpListenersV6Only();
  ASSERT_TRUE(listeners.has_value());
  EXPECT_EQ(listeners->count(closed), 0u);
  // The IPv6-only listener still present shows the second answer is a full dump, not an empty one.
  EXPECT_EQ(listeners->count(ipv6Only.inode), 1u);
}

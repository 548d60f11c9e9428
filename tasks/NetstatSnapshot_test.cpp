// The connection snapshot against real sockets on loopback: what the kernel's
// tables say is what the counting finds.
#include "tasks/NetstatSnapshot.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// A descriptor closed when the object goes.
struct Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

// The count reads the whole machine's tables by port: a socket of another
// program (a connection from another address, or one waiting out its
// close) may hold the port a listener of the test was given. The tests that
// count real sockets move the process into a network of its own, with only
// its loopback, where the tables hold nothing but the test's sockets.
// Without the right to (not root), they count on the machine's network.
void EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::cerr << "no network of its own (" << std::strerror(errno) << "): counting on the machine's\n";
    return;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  close(fd);
}

// The kinds of TCP listener a web server may have.
enum class ListenerKind {
  Ipv4,       // on 127.0.0.1
  DualStack,  // on [::], IPv4 clients reach it through IPv4-mapped addresses
  Ipv6Only,   // on [::] with IPV6_V6ONLY: no IPv4 client can reach it
};

const char* KindName(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::Ipv4:
      return "IPv4";
    case ListenerKind::DualStack:
      return "dual-stack";
    case ListenerKind::Ipv6Only:
      return "IPv6-only";
  }
  return "?";
}

// A TCP listener of that kind on an ephemeral port.
Socket Listen(ListenerKind kind, unsigned& port) {
  int fd;
  if (kind != ListenerKind::Ipv4) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int v6only = kind == ListenerKind::Ipv6Only ? 1 : 0;
    EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin6_port);
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  EXPECT_EQ(listen(fd, 16), 0);
  return Socket(fd);
}

int ConnectIpv4(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

int ConnectIpv6(unsigned port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The rows of the real tables whose local port is `port`.
long long CountPort(unsigned port, const tagTcpTables& tables = {}) {
  std::vector<tagPortCount> ports{{port, 0}};
  EXPECT_EQ(CountTcpConnections(ports, tables), 1);
  return ports[0].count;
}

}  // namespace

TEST(NetstatSnapshot, AnIpv4ListenerCountsItselfAndEachAcceptedConnection) {
  EnterOwnNetwork();
  unsigned port = 0;
  Socket listener = Listen(ListenerKind::Ipv4, port);
  EXPECT_EQ(CountPort(port), 1);

  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(std::make_unique<Socket>(ConnectIpv4(port)));
    sockets.push_back(std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)));
  }
  // The three accepted sockets have the listener's port as their local port;
  // the clients have it as their remote port only.
  EXPECT_EQ(CountPort(port), 4);
}

TEST(NetstatSnapshot, AListenerOnTheWildcardCountsWhenItTakesIpv4) {
  EnterOwnNetwork();
  // Each listener gets three clients over IPv4 where it takes them (over
  // IPv6 where it does not) and one over IPv6, all accepted. What counts is
  // what an IPv4 client sees on the port: the listener when it takes IPv4,
  // and each accepted IPv4 connection. Without the kernel's word a "::"
  // listener is not known to take IPv4: only its IPv4-mapped rows count.
  struct tagCase {
    ListenerKind kind;
    bool askKernel;
    long long listenerAlone;
    long long withClients;
  } cases[] = {
      {ListenerKind::Ipv4, true, 1, 4},
      {ListenerKind::DualStack, true, 1, 4},
      {ListenerKind::Ipv6Only, true, 0, 0},
      {ListenerKind::Ipv4, false, 1, 4},
      {ListenerKind::DualStack, false, 0, 3},
      {ListenerKind::Ipv6Only, false, 0, 0},
  };
  for (const tagCase& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + (c.askKernel ? ", kernel asked" : ", kernel not asked"));
    tagTcpTables tables;
    tables.askKernel = c.askKernel;
    unsigned port = 0;
    Socket listener = Listen(c.kind, port);
    EXPECT_EQ(CountPort(port, tables), c.listenerAlone);

    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < 4; ++i) {
      bool ipv4 = i < 3 && c.kind != ListenerKind::Ipv6Only;
      if (!ipv4 && c.kind == ListenerKind::Ipv4) break;
      sockets.push_back(std::make_unique<Socket>(ipv4 ? ConnectIpv4(port) : ConnectIpv6(port)));
      sockets.push_back(std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)));
      ASSERT_GE(sockets.back()->fd, 0);
    }
    EXPECT_EQ(CountPort(port, tables), c.withClients);
  }
}

TEST(NetstatSnapshot, AWildcardListenerCountsOnlyByTheKernelsWordOnItsInode) {
  // Listening rows on "::" of a table read elsewhere: the one whose inode is
  // a dual-stack listener of this process counts; one with an inode the
  // kernel does not know (a socket closed meanwhile) does not, nor does a
  // "::" row that is not listening.
  unsigned port = 0;
  Socket dual = Listen(ListenerKind::DualStack, port);
  struct stat status {};
  ASSERT_EQ(fstat(dual.fd, &status), 0);
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  const std::string wildcard = std::string(32, '0') + ":" + portHex;
  const std::string remote = std::string(32, '0') + ":0000";
  auto row = [&](const char* state, unsigned long long inode) {
    return "   0: " + wildcard + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
  };
  TempDir dir;
  const std::string header = "  sl  local_address                         remote_address                        st\n";
  struct tagCase {
    const char* what;
    std::string rows;
    long long count;
  } cases[] = {
      {"the listener's own row", row("0A", status.st_ino), 1},
      {"an inode the kernel does not know", row("0A", 4294967295ull), 0},
      {"not listening", row("07", status.st_ino), 0},
  };
  for (const tagCase& c : cases) {
    WriteFileText(dir.path() + "/tcp6", header + c.rows);
    EXPECT_EQ(CountPort(port, {dir.path() + "/tcp", dir.path() + "/tcp6"}), c.count) << c.what;
  }
}

TEST(NetstatSnapshot, UnreadableTablesGiveNoCount) {
  TempDir dir;
  std::vector<tagPortCount> ports{{80, 5}, {6399, 0}};
  tagTcpTables missing{dir.path() + "/tcp", dir.path() + "/tcp6"};
  EXPECT_EQ(CountTcpConnections(ports, missing), 0);
  EXPECT_EQ(ports[0].count, 5);

  // One table readable is enough: a machine without IPv6 has no tcp6.
  EnterOwnNetwork();
  unsigned port = 0;
  Socket listener = Listen(ListenerKind::Ipv4, port);
  EXPECT_EQ(CountPort(port, {"/proc/net/tcp", dir.path() + "/tcp6"}), 1);
}

TEST(NetstatSnapshot, LineFormat) {
  tagLocalDateTime at{2018, 1, 31, 10, 0, 0};
  EXPECT_EQ(FormatNetstatLine(at, {{80, 12}, {6399, 0}}), "[2018-01-31 10:00:00] {\"tcp\":{\"80\":12,\"6399\":0}}\r\n");
  EXPECT_EQ(FormatNetstatLine(at, {}), "[2018-01-31 10:00:00] {\"tcp\":{}}\r\n");
}

TEST(NetstatSnapshot, TheFileLivesBesideTheInstallationsBinFolder) {
  struct Case {
    const char* exeDir;
    const char* directory;
  } cases[] = {
      {"/opt/rado/bin", "/opt/rado/logs/bak/task"},
      {"/rado/bin", "/rado/logs/bak/task"},
      {"/bin", "/bin/logs/bak/task"},  // only a leading "/": the folder itself
      {"bin", "bin/logs/bak/task"},
  };
  for (const Case& c : cases) EXPECT_EQ(NetstatLogDirectory(c.exeDir), c.directory) << c.exeDir;
}

TEST(NetstatSnapshot, SnapshotsCreateTheFoldersAndAppendOneLineEach) {
  TempDir dir;
  std::string exeDir = dir.path() + "/rado/bin";
  MakeDirs(exeDir);
  std::string file = dir.path() + "/rado/logs/bak/task/netstat.log";

  tagTcpTables missing{dir.path() + "/none", dir.path() + "/none6"};
  EXPECT_EQ(SnapshotTcpConnections(exeDir, {2024, 3, 15, 9, 30, 0}, missing), 1);
  EXPECT_EQ(SnapshotTcpConnections(exeDir, {2024, 3, 15, 10, 30, 0}, missing), 1);
  EXPECT_EQ(ReadFileText(file),
            "[2024-03-15 09:30:00] {\"tcp\":{\"80\":0,\"6399\":0}}\r\n"
            "[2024-03-15 10:30:00] {\"tcp\":{\"80\":0,\"6399\":0}}\r\n");

  // With the real tables the line has the same shape.
  SnapshotTcpConnections(exeDir, {2024, 3, 15, 11, 30, 0});
  std::string text = ReadFileText(file);
  std::string last = text.substr(text.rfind("[2024-03-15 11:30:00]"));
  EXPECT_TRUE(last.starts_with("[2024-03-15 11:30:00] {\"tcp\":{\"80\":")) << last;
  EXPECT_TRUE(last.ends_with("}}\r\n")) << last;
  EXPECT_NE(last.find(",\"6399\":"), std::string::npos) << last;
}

TEST(NetstatSnapshot, AFileThatCannotBeOpenedOrIsLockedLosesTheLine) {
  TempDir dir;
  std::string exeDir = dir.path() + "/rado/bin";
  MakeDirs(exeDir);
  std::string file = dir.path() + "/rado/logs/bak/task/netstat.log";
  AppendNetstatLog(exeDir, "first\r\n");

  int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  AppendNetstatLog(exeDir, "while locked\r\n");
  close(holder);
  AppendNetstatLog(exeDir, "second\r\n");
  EXPECT_EQ(ReadFileText(file), "first\r\nsecond\r\n");

  // "logs" is a plain file: no folder, no file, nothing else happens.
  TempDir other;
  MakeDirs(other.path() + "/rado/bin");
  WriteFileText(other.path() + "/rado/logs", "not a folder");
  AppendNetstatLog(other.path() + "/rado/bin", "lost\r\n");
  EXPECT_EQ(ReadFileText(other.path() + "/rado/logs"), "not a folder");
}

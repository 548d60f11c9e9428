#pragma once
// Test side of the control port: a real UDP client on 127.0.0.1 and a free
// port to listen on.

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "tests/support/TestSupport.h"
#include "util/TextConvert.h"

// glibc loads its GBK converter at the first iconv_open and unloads it at the
// last iconv_close, through a dlopen of its own that ThreadSanitizer cannot
// see; when the test thread and the listener convert text in turn, the load
// and the unload look like a data race. One converter held open for the
// whole test process keeps the module loaded.
struct tagGbkConverterPin {
  tagGbkConverterPin() : toWide(iconv_open("UTF-16LE", "CP936")), fromWide(iconv_open("CP936", "UTF-16LE")) {}
  iconv_t toWide;
  iconv_t fromWide;
};
inline const tagGbkConverterPin kGbkConverterPin;

class CUdpTestClient {
 public:
  // `waitLimit` only keeps a broken listener from hanging the test run.
  // `localAddress`: the loopback address to send from (any of 127.0.0.0/8);
  // `serverAddress`: the one the server listens on.
  explicit CUdpTestClient(int serverPort, int waitLimitSeconds = 20, const char* localAddress = "127.0.0.1",
                          const char* serverAddress = "127.0.0.1")
      : serverPort_(serverPort) {
    ::inet_pton(AF_INET, serverAddress, &serverAddress_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress, &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    SetWaitLimit(waitLimitSeconds * 1000);
  }
  ~CUdpTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  CUdpTestClient(const CUdpTestClient&) = delete;
  CUdpTestClient& operator=(const CUdpTestClient&) = delete;

  void SetWaitLimit(int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  bool Send(std::string_view bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = serverAddress_;
    to.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next datagram from the server's port; none when the wait limit passed.
  std::optional<std::string> Receive() {
    std::string buffer(70000, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return std::nullopt;
      if (ntohs(from.sin_port) != serverPort_) continue;
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
  }

  // The datagrams from the server's port that have arrived, without waiting.
  std::vector<std::string> Pending() {
    std::vector<std::string> pending;
    std::string buffer(70000, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return pending;
      if (ntohs(from.sin_port) == serverPort_) pending.push_back(buffer.substr(0, static_cast<size_t>(n)));
    }
  }

  // Sends `bytes` and returns the answer ("<no answer>" when none came).
  std::string Ask(std::string_view bytes) {
    if (!Send(bytes)) return "<not sent>";
    return Receive().value_or("<no answer>");
  }

  int LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int serverPort_;
  in_addr serverAddress_{};
  int fd_ = -1;
};

// Raw UDP on loopback (needs root or CAP_NET_RAW): sends datagrams with any
// source port, and sees every UDP datagram that loopback delivers, so a test
// can forge a sender and see what the listener sends where.
class CRawUdp {
 public:
  CRawUdp() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {
    // It sees the datagrams of every test running beside it too: a large
    // buffer keeps a busy machine's traffic from crowding out this test's.
    const int bytes = 64 * 1024 * 1024;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  ~CRawUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  CRawUdp(const CRawUdp&) = delete;
  CRawUdp& operator=(const CRawUdp&) = delete;

  bool Usable() const { return fd_ >= 0; }

  // Sends `bytes` from 127.0.0.1:`fromPort` to 127.0.0.1:`toPort` (no
  // checksum, which IPv4 allows).
  bool Send(int fromPort, int toPort, std::string_view bytes) {
    std::string packet(sizeof(udphdr), '\0');
    auto* header = reinterpret_cast<udphdr*>(packet.data());
    header->source = htons(static_cast<std::uint16_t>(fromPort));
    header->dest = htons(static_cast<std::uint16_t>(toPort));
    header->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + bytes.size()));
    header->check = 0;
    packet.append(bytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
  }

  struct tagSeen {
    int fromPort;
    int toPort;
    std::string bytes;
  };
  // Every UDP datagram seen since the last call (IPv4 over loopback), without
  // waiting.
  std::vector<tagSeen> Drain() {
    std::vector<tagSeen> seen;
    std::string buffer(70000, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) return seen;
      const size_t ipHeader = (static_cast<unsigned char>(buffer[0]) & 0x0f) * 4u;
      if (static_cast<size_t>(n) < ipHeader + sizeof(udphdr)) continue;
      const auto* header = reinterpret_cast<const udphdr*>(buffer.data() + ipHeader);
      seen.push_back({ntohs(header->source), ntohs(header->dest),
                      buffer.substr(ipHeader + sizeof(udphdr), static_cast<size_t>(n) - ipHeader - sizeof(udphdr))});
    }
  }

 private:
  int fd_ = -1;
};

// The GBK bytes of a UTF-8 text, as the client receives an answer.
inline std::string Gbk(std::string_view utf8) { return ConvertCodePage(utf8, CP_UTF8, CP_GBK); }

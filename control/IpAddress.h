#pragma once
// IPv4 and IPv6 addresses of control-port senders, and the address ranges
// ("192.168.1.0/24", "::1", "fd00::/8") that may be allowed to send.
//
// An IPv4 address that arrives mapped into IPv6 (::ffff:a.b.c.d, on a socket
// bound to an IPv6 address) is the IPv4 address: it is shown and compared as
// a.b.c.d.

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct tagIpAddress {
  int family = 0;                        // AF_INET or AF_INET6; 0 when none
  std::array<unsigned char, 16> bytes{};  // network order; IPv4 uses the first 4

  bool operator==(const tagIpAddress&) const = default;
  bool IsLoopback() const;
};

// Reads a dotted IPv4 or a textual IPv6 address; none for anything else.
std::optional<tagIpAddress> ParseIpAddress(std::string_view text);

// The address as text: dotted IPv4, or the IPv6 text form.
std::string IpAddressText(const tagIpAddress& address);

// The address and port of a socket address (IPv4-mapped IPv6 becomes IPv4);
// a family of 0 when it is neither IPv4 nor IPv6.
tagIpAddress AddressOf(const sockaddr_storage& socketAddress, socklen_t length, int& port);

// A socket address for sending to `address` and `port` from a socket of
// `socketFamily`: an IPv4 address is mapped into IPv6 for an IPv6 socket.
// False when the address cannot be reached from such a socket.
bool MakeSocketAddress(const tagIpAddress& address, int port, int socketFamily, sockaddr_storage& out,
                       socklen_t& length);

struct tagAddressRange {
  tagIpAddress base;
  int prefixLength = 0;  // leading bits that must match: 0..32 or 0..128

  bool Contains(const tagIpAddress& address) const;
};

// Reads a list of addresses and CIDR ranges separated by commas, semicolons
// or white space ("127.0.0.1, 10.0.0.0/8 ::1"). A range's base may have bits
// set beyond its prefix; they are ignored. False, with the first entry that
// is not an address or range in `badEntry`, when the list holds one; the
// valid entries are in `ranges` either way.
bool ParseAddressRanges(std::string_view text, std::vector<tagAddressRange>& ranges, std::string& badEntry);

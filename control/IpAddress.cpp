/*
 * Converts between text, socket addresses and tagIpAddress. An IPv4-mapped IPv6 address is folded
 * into plain IPv4 wherever one comes in (ParseIpAddress, AddressOf). It is mapped back only when
 * an address is built for an IPv6 socket (MakeSocketAddress). ParseAddressRanges splits a list
 * into entries and reads each base with ParseIpAddress and each prefix with PrefixLength. Contains
 * then compares the prefix bits byte by byte.
 */
#include "control/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the 4 IPv4 bytes follow.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Only 4 bytes are copied and the other 12 stay zero, so operator== treats a folded address and a
// parsed IPv4 address as equal.
tagIpAddress V4(const void* bytes) {
  tagIpAddress address;
  address.family = AF_INET;
  std::memcpy(address.bytes.data(), bytes, 4);
  return address;
}

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The decimal prefix length after "/": 0..limit, digits only.
std::optional<int> PrefixLength(std::string_view text, int limit) {
  // At most 3 digits, which covers 128 and keeps value small; "024" reads as 24, while "+8" and
  // "-1" are refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

}  // namespace

bool tagIpAddress::IsLoopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  if (family != AF_INET6) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<tagIpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a terminated text; no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // Zero-filled, so the copied text is always terminated.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, buffer, bytes) == 1) return V4(bytes);
  if (::inet_pton(AF_INET6, buffer, bytes) != 1) return std::nullopt;
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) return V4(bytes + 12);
  tagIpAddress address;
  address.family = AF_INET6;
  std::memcpy(address.bytes.data(), bytes, 16);
  return address;
}

std::string IpAddressText(const tagIpAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // Family 0 gives empty text.
  if (address.family != AF_INET && address.family != AF_INET6) return std::string();
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

tagIpAddress AddressOf(const sockaddr_storage& socketAddress, socklen_t length, int& port) {
  // Zeroed first, so an unknown family leaves port 0.
  port = 0;
  // The length check keeps a short address from being read as a full sockaddr_in.
  if (socketAddress.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(socketAddress);
    port = ntohs(in.sin_port);
    return V4(&in.sin_addr);
  }
  if (socketAddress.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(socketAddress);
    port = ntohs(in6.sin6_port);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) return V4(bytes + 12);
    tagIpAddress address;
    address.family = AF_INET6;
    std::memcpy(address.bytes.data(), bytes, 16);
    return address;
  }
  return tagIpAddress{};
}

bool MakeSocketAddress(const tagIpAddress& address, int port, int socketFamily, sockaddr_storage& out,
                       socklen_t& length) {
  // Zeroed so that unused fields such as the IPv6 flow info and scope id are 0.
  out = sockaddr_storage{};
  const auto networkPort = htons(static_cast<std::uint16_t>(port));
  if (socketFamily == AF_INET) {
    // An IPv4 socket cannot reach an IPv6 address.
    if (address.family != AF_INET) return false;
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = networkPort;
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
    length = sizeof in;
    return true;
  }
  // An IPv6 socket reaches both families, IPv4 through the mapped form.
  if (socketFamily != AF_INET6 || (address.family != AF_INET && address.family != AF_INET6)) return false;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = networkPort;
  auto* bytes = reinterpret_cast<unsigned char*>(&in6.sin6_addr);
  if (address.family == AF_INET) {
    std::memcpy(bytes, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(bytes + 12, address.bytes.data(), 4);
  } else {
    std::memcpy(bytes, address.bytes.data(), 16);
  }
  length = sizeof in6;
  return true;
}

bool tagAddressRange::Contains(const tagIpAddress& address) const {
  if (address.family != base.family) return false;
  // For example, prefix 20 masks byte 0 with 0xff, byte 1 with 0xff and byte 2 with 0xf0; bits
  // then drops to -4 and the loop ends. Prefix 0 matches every address of the family.
  int bits = prefixLength;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // The & 0xff drops the bits shifted out beyond the byte.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if (((address.bytes[i] ^ base.bytes[i]) & mask) != 0) return false;
  }
  return true;
}

bool ParseAddressRanges(std::string_view text, std::vector<tagAddressRange>& ranges, std::string& badEntry) {
  bool allValid = true;
  size_t position = 0;
  while (position < text.size()) {
    // Runs of separators are skipped, so no empty entry is ever parsed.
    if (IsSeparator(text[position])) {
      ++position;
      continue;
    }
    size_t end = position;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view entry = text.substr(position, end - position);
    position = end;

    const size_t slash = entry.find('/');
    // With no slash, substr(0, npos) is the whole entry, and the prefix defaults to the full
    // length (32 or 128).
    const std::optional<tagIpAddress> base = ParseIpAddress(entry.substr(0, slash));
    std::optional<int> prefix;
    if (base) {
      const int limit = base->family == AF_INET ? 32 : 128;
      prefix = slash == std::string_view::npos ? std::optional<int>(limit) : PrefixLength(entry.substr(slash + 1), limit);
    }
    if (!base || !prefix) {
      // Only the first bad entry is kept; parsing goes on with the rest.
      if (allValid) badEntry.assign(entry);
      allValid = false;
      continue;
    }
    // The base is kept as written; Contains ignores its bits beyond the prefix.
    ranges.push_back(tagAddressRange{*base, *prefix});
  }
  return allValid;
}

#pragma once
// What the kernel's socket-diagnostics interface (sock_diag over netlink,
// inet_diag) says about the TCP sockets of this process's network
// namespace, beyond what /proc/net/tcp6 shows.

#include <cstdint>
#include <map>
#include <optional>

// Every IPv6 TCP socket in the listening state, by its inode (the "inode"
// column of /proc/net/tcp6), with its IPV6_V6ONLY flag: true when it takes
// IPv6 connections only, false when it takes IPv4 connections too (through
// IPv4-mapped addresses). Nothing when the kernel cannot be asked: no netlink
// socket, no inet_diag support, no answer within five seconds, or an answer
// without the flag (kernels before 3.7 do not send it).
// Thread-safe: every call uses a netlink socket of its own.
std::optional<std::map<std::uint64_t, bool>> Ipv6TcpListenersV6Only() noexcept;

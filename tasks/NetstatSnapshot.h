#pragma once
// The hourly snapshot of the machine's TCP connections on the web server's
// ports: one JSON line appended to <root>/logs/bak/task/netstat.log, for the
// administrators of the web application. Nothing in the service reads it back.

#include <string>
#include <vector>

#include "tasks/LocalDateTime.h"

struct tagPortCount {
  unsigned port = 0;
  long long count = 0;
};

// The kernel's TCP tables: IPv4 rows, and the IPv6 table whose IPv4-mapped
// rows carry the IPv4 connections of dual-stack sockets. Tests point them
// elsewhere, or keep the kernel's socket diagnostics out of the count.
struct tagTcpTables {
  std::string ipv4 = "/proc/net/tcp";
  std::string ipv6 = "/proc/net/tcp6";
  // Whether the socket-diagnostics interface is asked which "::" listeners
  // take IPv4 connections too.
  bool askKernel = true;
};

// Adds to each pair's count the sockets on the pair's port that the IPv4 side
// of the machine sees there (every state, listening sockets included; a
// socket whose remote port is the pair's port does not count):
// - every row of the IPv4 table;
// - every row of the IPv6 table whose local address is IPv4-mapped
//   (::ffff:a.b.c.d): the IPv4 connections of a dual-stack socket;
// - every listening row of the IPv6 table on "::" that the kernel's socket
//   diagnostics report as not IPv6-only: a dual-stack listener, which is the
//   port's IPv4 listener (a web server's "Listen 80" on Debian is one). An
//   IPv6-only "::" listener never counts, and neither does a "::" listener
//   when the kernel cannot be asked (tables.askKernel false, no netlink or
//   no socket diagnostics): then only its IPv4-mapped rows count.
// Other IPv6 rows do not count. 1 when a table was read, 0 when neither could
// be read (the counts then stay as they were).
int CountTcpConnections(std::vector<tagPortCount>& ports, const tagTcpTables& tables = {});

// "[YYYY-mm-dd HH:MM:SS] {"tcp":{"80":N,"6399":M}}" and CR LF.
std::string FormatNetstatLine(const tagLocalDateTime& now, const std::vector<tagPortCount>& ports);

// <root>/logs/bak/task, where <root> is `exeDir` cut before its last "/"
// (`exeDir` itself when it holds no "/" or only at its start).
std::string NetstatLogDirectory(const std::string& exeDir);

// Appends `line` to netstat.log in NetstatLogDirectory(exeDir), creating the
// missing folders. The file is held only for the one write, under an
// exclusive lock taken without waiting; a file that cannot be opened or
// locked loses the line, silently.
void AppendNetstatLog(const std::string& exeDir, const std::string& line);

// Counts ports 80 and 6399 and appends the line stamped `now`. Always 1; a
// table that cannot be read gives counts of 0, and nothing is logged.
int SnapshotTcpConnections(const std::string& exeDir, const tagLocalDateTime& now,
                           const tagTcpTables& tables = {});

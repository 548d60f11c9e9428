#include "tasks/NetstatSnapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/FileSystem.h"
#include "platform/SocketDiagnostics.h"

namespace {

// Reads `hex` (exactly its length in hexadecimal digits) into `value`.
bool ParseHex(const std::string& hex, std::uint64_t& value) {
  if (hex.empty() || hex.size() > 16) return false;
  value = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return true;
}

// An IPv6 address as the kernel's table prints it: four 32-bit words, each in
// the machine's byte order. IPv4-mapped means ten zero bytes, then 0xff 0xff.
bool IsIpv4MappedAddress(const std::string& hex) {
  if (hex.size() != 32) return false;
  unsigned char bytes[16];
  for (int word = 0; word < 4; ++word) {
    std::uint64_t value;
    if (!ParseHex(hex.substr(static_cast<size_t>(word) * 8, 8), value)) return false;
    auto word32 = static_cast<std::uint32_t>(value);
    std::memcpy(bytes + word * 4, &word32, 4);
  }
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// An IPv6 address that is all zeros: "::", the wildcard.
bool IsWildcardAddress(const std::string& hex) {
  return hex.size() == 32 && hex.find_first_not_of('0') == std::string::npos;
}

// The state column's value for a listening socket.
constexpr const char* kListenState = "0A";

// A listening row of the IPv6 table on "::" whose port is watched: counted
// only once the kernel has said that it takes IPv4 connections too.
struct tagWildcardListener {
  std::uint64_t inode = 0;
  tagPortCount* pair = nullptr;
};

tagPortCount* PairOf(std::vector<tagPortCount>& ports, std::uint64_t port) {
  for (tagPortCount& pair : ports) {
    if (pair.port == port) return &pair;
  }
  return nullptr;
}

// Counts the rows of one table ("sl local_address rem_address st tx:rx tr:when
// retrnsmt uid timeout inode ...", a header line first). For the IPv6 table
// (`wildcard` given) only IPv4-mapped local addresses count; its listening
// rows on "::" are handed back in `wildcard` instead.
bool CountTable(const std::string& path, std::vector<tagPortCount>& ports,
                std::vector<tagWildcardListener>* wildcard) {
  std::ifstream table(path);
  if (!table) return false;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    std::uint64_t port;
    if (!ParseHex(local.substr(colon + 1), port)) continue;
    tagPortCount* pair = PairOf(ports, port);
    if (pair == nullptr) continue;
    const std::string address = local.substr(0, colon);
    if (wildcard != nullptr && !IsIpv4MappedAddress(address)) {
      if (state != kListenState || !IsWildcardAddress(address)) continue;
      std::string queues, timer, retransmits, uid, timeout;
      std::uint64_t inode = 0;
      if (fields >> queues >> timer >> retransmits >> uid >> timeout >> inode) wildcard->push_back({inode, pair});
      continue;
    }
    ++pair->count;
  }
  return true;
}

}  // namespace

int CountTcpConnections(std::vector<tagPortCount>& ports, const tagTcpTables& tables) {
  std::vector<tagWildcardListener> wildcard;
  bool ipv4 = CountTable(tables.ipv4, ports, nullptr);
  bool ipv6 = CountTable(tables.ipv6, ports, &wildcard);
  if (!wildcard.empty() && tables.askKernel) {
    // A "::" listener that is not IPv6-only is the IPv4 listener of its port
    // as well. Without the kernel's word it stays uncounted: its IPv4
    // connections are counted all the same, as IPv4-mapped rows.
    if (std::optional<std::map<std::uint64_t, bool>> v6only = Ipv6TcpListenersV6Only()) {
      for (const tagWildcardListener& listener : wildcard) {
        auto found = v6only->find(listener.inode);
        if (found != v6only->end() && !found->second) ++listener.pair->count;
      }
    }
  }
  return ipv4 || ipv6 ? 1 : 0;
}

std::string FormatNetstatLine(const tagLocalDateTime& now, const std::vector<tagPortCount>& ports) {
  std::string line = "[" + FormatDateTime(now) + "] {\"tcp\":{";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i != 0) line += ",";
    line += "\"" + std::to_string(ports[i].port) + "\":" + std::to_string(ports[i].count);
  }
  line += "}}\r\n";
  return line;
}

std::string NetstatLogDirectory(const std::string& exeDir) {
  size_t slash = exeDir.rfind('/');
  std::string root = slash == std::string::npos || slash == 0 ? exeDir : exeDir.substr(0, slash);
  return root + "/logs/bak/task";
}

void AppendNetstatLog(const std::string& exeDir, const std::string& line) {
  std::string directory = NetstatLogDirectory(exeDir);
  CreateDirectoryTree(directory);
  std::string path = directory + "/netstat.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  close(fd);  // also releases the lock
}

int SnapshotTcpConnections(const std::string& exeDir, const tagLocalDateTime& now, const tagTcpTables& tables) {
  std::vector<tagPortCount> ports{{80, 0}, {6399, 0}};
  CountTcpConnections(ports, tables);
  AppendNetstatLog(exeDir, FormatNetstatLine(now, ports));
  return 1;
}

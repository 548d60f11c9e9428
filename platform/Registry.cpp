/*
 * Stores registry keys as directories and values as files under <systemDir>/registry, turning
 * names into file names with a percent escape that EncodeName and DecodeName reverse. Every lookup
 * goes through FindEntry, which scans one directory and compares decoded names without regard to
 * case, so an entry keeps the case it was created with while any casing finds it. Open walks a
 * backslash-separated path from the registry root, one OpenSubKey per name. A CRegistryKey holds
 * only its directory path, so no descriptor stays open between calls. A value file starts with its
 * type as a little-endian 4-byte DWORD, followed by the raw data.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/SystemDirectory.h"
#include "util/StringUtil.h"

namespace {

// A name becomes a file name: "%", "/", "@" and control characters, and a
// leading ".", are written as %XX. Values carry the prefix "@", which an
// encoded key name never begins with.
std::string EncodeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A leading '.' is escaped so no encoded name can be "." or "..", and '@' is escaped anywhere
    // so only value files begin with it; for example ".a@b" becomes "%2Ea%40b".
    if (c == '%' || c == '/' || c == '@' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) {
      char hex[4];
      // Four bytes hold "%", two uppercase hex digits and the terminating NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeName(const std::string& file) {
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; any other '%' is kept as written, and
    // lowercase digits are accepted too, so DecodeName(EncodeName(n)) gives back n.
    if (file[i] == '%' && i + 2 < file.size() && HexDigit(file[i + 1]) >= 0 && HexDigit(file[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(file[i + 1]) * 16 + HexDigit(file[i + 2]));
      i += 2;
    } else {
      out += file[i];
    }
  }
  return out;
}

// Backslash is refused because it separates names in a key path; the 255 limit applies to the name
// before encoding, and value names are checked by SetValue instead.
bool ValidKeyName(const std::string& name) { return !name.empty() && name.size() <= 255 && name.find('\\') == std::string::npos; }

// The entry of `dir` whose decoded name equals `name` without regard to case,
// among values (prefix "@") or keys. Empty when there is none.
std::string FindEntry(const std::string& dir, const std::string& name, bool value) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    if (file == "." || file == "..") continue;
    // Names containing ".tmp." are skipped here and in SubKeyNames, so they are never reported as
    // keys or values.
    if (file.find(".tmp.") != std::string::npos) continue;
    bool isValue = file[0] == '@';
    if (isValue != value) continue;
    // Value file names drop their '@' before decoding; the first match in directory order is
    // returned.
    if (EqualsNoCase(DecodeName(value ? file.substr(1) : file), name)) {
      found = file;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// The root directory must exist, or is created with `create`; on any failure `key` stays reset and
// the errno value of the failing step is returned. For example "HKEY_LOCAL_MACHINE\\SYSTEM" opens
// registry/HKEY_LOCAL_MACHINE/SYSTEM.
int CRegistryKey::Open(const std::string& systemDir, const std::string& path, bool create,
                       std::unique_ptr<CRegistryKey>& key) {
  key.reset();
  std::unique_ptr<CRegistryKey> current(new CRegistryKey(systemDir + "/registry"));
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(current->dir_, ec);
    if (ec) return ec.value();
  } else if (::access(current->dir_.c_str(), F_OK) != 0) {
    return ENOENT;
  }
  size_t start = 0;
  // The loop runs once more after the last separator (start == size), so the final name is opened;
  // empty names from leading, trailing or doubled separators are skipped, and an empty path opens
  // the registry root itself.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty()) {
      std::unique_ptr<CRegistryKey> next;
      if (int err = current->OpenSubKey(name, create, next)) return err;
      current = std::move(next);
    }
    start = end + 1;
  }
  key = std::move(current);
  return 0;
}

int CRegistryKey::Open(const std::string& path, bool create, std::unique_ptr<CRegistryKey>& key) {
  return Open(SystemDirectoryPath(), path, create, key);
}

int CRegistryKey::OpenSubKey(const std::string& name, bool create, std::unique_ptr<CRegistryKey>& key) const {
  key.reset();
  if (!ValidKeyName(name)) return EINVAL;
  std::string entry = FindEntry(dir_, name, false);
  if (entry.empty()) {
    if (!create) return ENOENT;
    entry = EncodeName(name);
    // EEXIST is tolerated so a directory that appeared under the same encoded name in the meantime
    // is simply opened.
    if (::mkdir((dir_ + "/" + entry).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  key.reset(new CRegistryKey(dir_ + "/" + entry));
  return 0;
}

int CRegistryKey::SetValue(const std::string& name, uint32_t type, const std::string& data) {
  // Only the length is checked: an empty value name is accepted and stored as the file "@".
  if (name.size() > 16383) return EINVAL;
  std::string entry = FindEntry(dir_, name, true);
  if (entry.empty()) entry = "@" + EncodeName(name);
  // An existing entry keeps its file name, so rewriting a value under a name of different case
  // keeps the stored case.
  return ReplaceFileContent(dir_ + "/" + entry, EncodeDword(type) + data);
}

int CRegistryKey::QueryValue(const std::string& name, uint32_t& type, std::string& data) const {
  type = REG_NONE;
  data.clear();
  std::string entry = FindEntry(dir_, name, true);
  if (entry.empty()) return ENOENT;
  std::string content;
  if (int err = ReadFileContent(dir_ + "/" + entry, content)) return err;
  // Content shorter than four bytes fails DecodeDword and gives EIO, with type left at REG_NONE
  // and data empty.
  if (!DecodeDword(content.substr(0, 4), type)) return EIO;
  data = content.substr(4);
  return 0;
}

int CRegistryKey::DeleteValue(const std::string& name) {
  std::string entry = FindEntry(dir_, name, true);
  if (entry.empty()) return ENOENT;
  return ::unlink((dir_ + "/" + entry).c_str()) == 0 ? 0 : errno;
}

int CRegistryKey::DeleteSubKey(const std::string& name) {
  std::unique_ptr<CRegistryKey> sub;
  if (int err = OpenSubKey(name, false, sub)) return err;
  // Values in the subkey do not block deletion, only subkeys do; remove_all takes the values with
  // it.
  if (!sub->SubKeyNames().empty()) return ENOTEMPTY;
  std::error_code ec;
  std::filesystem::remove_all(sub->dir_, ec);
  return ec ? ec.value() : 0;
}

int CRegistryKey::DeleteSubTree(const std::string& name) {
  std::unique_ptr<CRegistryKey> sub;
  if (int err = OpenSubKey(name, false, sub)) return err;
  std::error_code ec;
  std::filesystem::remove_all(sub->dir_, ec);
  return ec ? ec.value() : 0;
}

// Names come back decoded but unsorted, in the order readdir yields them.
std::vector<std::string> CRegistryKey::SubKeyNames() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    if (file == "." || file == ".." || file[0] == '@') continue;
    if (file.find(".tmp.") != std::string::npos) continue;
    names.push_back(DecodeName(file));
  }
  ::closedir(d);
  return names;
}

int CRegistryKey::Flush() {
  // Syncing the directory descriptor makes entries added, renamed or removed in this key persist;
  // it does not cover parent directories.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Example: {"a", "bc"} becomes "a\0bc\0\0", and an empty list becomes a single NUL.
std::string EncodeMultiString(const std::vector<std::string>& entries) {
  std::string data;
  for (const std::string& e : entries) {
    data += e;
    data += '\0';
  }
  data += '\0';
  return data;
}

bool DecodeMultiString(const std::string& data, std::vector<std::string>& entries) {
  entries.clear();
  if (data.empty()) return true;
  // Data not ending in NUL is rejected; "a\0", with only one NUL at the end, still reads as {"a"}.
  if (data.back() != '\0') return false;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    // Decoding stops at the first empty segment, so "a\0bc\0\0" yields {"a", "bc"}.
    if (end == start) break;  // the closing NUL
    entries.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Little-endian regardless of the host: 0x01020304 becomes the bytes 04 03 02 01.
std::string EncodeDword(uint32_t value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return data;
}

bool DecodeDword(const std::string& data, uint32_t& value) {
  if (data.size() != 4) return false;
  value = 0;
  // The cast through unsigned char keeps bytes above 0x7F from sign-extending into the higher
  // bits.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(data[static_cast<size_t>(i)])) << (8 * i);
  return true;
}

#pragma once
// The registry store of the system directory: keys hold values and subkeys,
// names are compared without regard to case (ASCII) and keep the case they
// were created with. A key is a directory under <system dir>/registry, a
// value a file in it (a 4-byte type, then the data). Every value is written
// through a temporary file and a rename, so a reader never sees half of one.
//
// A key path is its names joined by "\", beginning with the root key
// (HKEY_LOCAL_MACHINE).
//
// All operations return 0 or an errno value: ENOENT for a missing key or
// value, EINVAL for an unusable name, ENOTEMPTY when a key to delete still
// has subkeys.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

inline constexpr const char* kEventLogKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr const char* kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

class CRegistryKey {
 public:
  // Opens the key `path` of the registry in `systemDir`; with `create`,
  // missing keys on the way are created.
  static int Open(const std::string& systemDir, const std::string& path, bool create,
                  std::unique_ptr<CRegistryKey>& key);
  // The same in the system directory of this process.
  static int Open(const std::string& path, bool create, std::unique_ptr<CRegistryKey>& key);

  int OpenSubKey(const std::string& name, bool create, std::unique_ptr<CRegistryKey>& key) const;

  int SetValue(const std::string& name, uint32_t type, const std::string& data);
  int QueryValue(const std::string& name, uint32_t& type, std::string& data) const;
  int DeleteValue(const std::string& name);
  // Deletes the subkey `name`, which must have no subkeys of its own.
  int DeleteSubKey(const std::string& name);
  // Deletes the subkey `name` with everything below it.
  int DeleteSubTree(const std::string& name);
  std::vector<std::string> SubKeyNames() const;
  // Makes what was written durable.
  int Flush();

  const std::string& directory() const { return dir_; }

 private:
  explicit CRegistryKey(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Multi-strings: each entry followed by a NUL, then one more NUL.
std::string EncodeMultiString(const std::vector<std::string>& entries);
// False when `data` is not a well-formed multi-string; an empty list (one NUL
// or nothing) reads as no entries.
bool DecodeMultiString(const std::string& data, std::vector<std::string>& entries);
std::string EncodeDword(uint32_t value);
bool DecodeDword(const std::string& data, uint32_t& value);

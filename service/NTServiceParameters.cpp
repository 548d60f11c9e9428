// The service's parameter storage: one registry key per section under
// Services\<service name>\Parameters, one value per entry.
#include <cerrno>

#include "platform/Registry.h"
#include "service/NTService.h"

namespace {

// Opens (creating when missing) Services\<service>\Parameters\<section>.
int OpenSection(const std::string& serviceName, const char* section, std::unique_ptr<CRegistryKey>& key) {
  // Every read and write passes its section through here, so a null section fails with EINVAL.
  if (section == nullptr) return EINVAL;
  std::unique_ptr<CRegistryKey> parameters;
  if (int err = CRegistryKey::Open(std::string(kServicesKey) + "\\" + serviceName + "\\Parameters", true, parameters)) {
    return err;
  }
  return parameters->OpenSubKey(section, true, key);
}

// Stores one value in its section and flushes the key only when flushRegistry is set. Any failure
// returns false without an error number.
bool Write(CNTService& service, const char* section, const char* entry, uint32_t type, const std::string& data) {
  if (entry == nullptr) return false;
  std::unique_ptr<CRegistryKey> key;
  if (OpenSection(service.serviceName, section, key) != 0) return false;
  if (key->SetValue(entry, type, data) != 0) return false;
  if (service.flushRegistry) key->Flush();
  return true;
}

int Read(const std::string& serviceName, const char* section, const char* entry, uint32_t expectedType,
         std::string& data) {
  if (entry == nullptr) return EINVAL;
  std::unique_ptr<CRegistryKey> key;
  if (int err = OpenSection(serviceName, section, key)) return err;
  uint32_t type = 0;
  if (int err = key->QueryValue(entry, type, data)) return err;
  // A value of another type counts as an error (EINVAL), so the getters fall back to their
  // defaults.
  return type == expectedType ? 0 : EINVAL;
}

}  // namespace

bool CNTService::WriteProfileString(const char* section, const char* entry, const char* value) {
  std::unique_ptr<CRegistryKey> key;
  if (entry == nullptr) {
    // No entry: the whole section goes.
    std::unique_ptr<CRegistryKey> parameters;
    if (section == nullptr ||
        CRegistryKey::Open(std::string(kServicesKey) + "\\" + serviceName + "\\Parameters", true, parameters) != 0) {
      return false;
    }
    int err = parameters->DeleteSubTree(section);
    // A section that is already gone counts as removed.
    return err == 0 || err == ENOENT;
  }
  // A null value removes just the entry; an entry that is already missing counts as success.
  if (value == nullptr) {
    if (OpenSection(serviceName, section, key) != 0) return false;
    int err = key->DeleteValue(entry);
    if (flushRegistry) key->Flush();
    return err == 0 || err == ENOENT;
  }
  // Strings are stored with a terminating NUL, and GetProfileString cuts the text there on
  // reading.
  return Write(*this, section, entry, REG_SZ, std::string(value) + '\0');
}

bool CNTService::WriteProfileInt(const char* section, const char* entry, int value) {
  // The int is stored as its 32-bit pattern and cast back by GetProfileInt, so -1 comes back as
  // -1.
  return Write(*this, section, entry, REG_DWORD, EncodeDword(static_cast<uint32_t>(value)));
}

bool CNTService::WriteProfileStringArray(const char* section, const char* entry, const std::vector<std::string>& array) {
  return Write(*this, section, entry, REG_MULTI_SZ, EncodeMultiString(array));
}

bool CNTService::WriteProfileBinary(const char* section, const char* entry, const std::vector<uint8_t>& bytes) {
  return Write(*this, section, entry, REG_BINARY, std::string(bytes.begin(), bytes.end()));
}

std::string CNTService::GetProfileString(const char* section, const char* entry, const std::string& defaultValue,
                                         int* errorCode) {
  std::string data;
  int err = Read(serviceName, section, entry, REG_SZ, data);
  if (errorCode != nullptr) *errorCode = err;
  if (err != 0) return defaultValue;
  // The text is cut at the first NUL, dropping the terminator and anything stored after it.
  size_t nul = data.find('\0');
  return nul == std::string::npos ? data : data.substr(0, nul);
}

int CNTService::GetProfileInt(const char* section, const char* entry, int defaultValue, int* errorCode) {
  std::string data;
  uint32_t value = 0;
  int err = Read(serviceName, section, entry, REG_DWORD, data);
  // A value whose bytes do not decode as a DWORD is an error too, and the default is returned.
  if (err == 0 && !DecodeDword(data, value)) err = EINVAL;
  if (errorCode != nullptr) *errorCode = err;
  return err == 0 ? static_cast<int>(value) : defaultValue;
}

bool CNTService::GetProfileStringArray(const char* section, const char* entry, std::vector<std::string>& array) {
  std::string data;
  // The array is emptied first, so a failed read leaves it empty.
  array.clear();
  return Read(serviceName, section, entry, REG_MULTI_SZ, data) == 0 && DecodeMultiString(data, array);
}

bool CNTService::GetProfileBinary(const char* section, const char* entry, std::vector<uint8_t>& bytes) {
  std::string data;
  bytes.clear();
  if (Read(serviceName, section, entry, REG_BINARY, data) != 0) return false;
  bytes.assign(data.begin(), data.end());
  return true;
}

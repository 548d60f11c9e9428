#include "cluster/LockNames.h"

#include <openssl/evp.h>

namespace {

constexpr std::string_view kPrefix = "VovodeRoza:";

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

std::string LockName(std::string_view database, char kind, std::string_view key) {
  std::string name(kPrefix);
  name.append(database).push_back(':');
  name.push_back(kind);
  name.push_back(':');
  name.append(key);
  // A database name with a colon could make two different pairs read the
  // same; those, and names too long for the server, become a digest of the
  // unambiguous (length-prefixed) pair, the same on every installation.
  if (name.size() <= kLockNameLimit && database.find(':') == std::string_view::npos) return name;
  std::string pair = std::to_string(database.size()) + ":" + std::string(database) + kind + std::string(key);
  return std::string(kPrefix) + "#" + Sha256Hex(pair).substr(0, 48);
}

}  // namespace

std::string TaskLockName(std::string_view database, std::string_view taskId) {
  return LockName(database, 't', taskId);
}

std::string ScriptLockName(std::string_view database, std::string_view scriptPath) {
  return LockName(database, 's', scriptPath);
}

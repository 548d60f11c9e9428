/*
 * Wraps OpenSSL's EVP digest calls. The constructor fetches the MD5 implementation once. Digest
 * runs a fresh context over the given bytes on each call, and MD5hex turns those bytes into hex
 * text, or into zeros when Digest fails.
 */
#include "util/Md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "util/StringUtil.h"

namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

CMD5::CMD5() : CMD5(nullptr) {}

CMD5::CMD5(const char* propertyQuery) : md_(EVP_MD_fetch(nullptr, "MD5", propertyQuery)) {}

CMD5::~CMD5() { EVP_MD_free(md_); }

bool CMD5::Digest(const void* data, size_t length, unsigned char* digest) const {
  // Null data is accepted only with length 0, which digests the empty input.
  if (md_ == nullptr || digest == nullptr || (data == nullptr && length != 0)) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context) return false;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int valueLength = 0;
  if (EVP_DigestInit_ex2(context.get(), md_, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data, length) != 1 ||
      EVP_DigestFinal_ex(context.get(), value, &valueLength) != 1 ||
      valueLength != kDigestSize) {
    return false;
  }
  // The copy happens only after every step has succeeded, so a failed call leaves the caller's
  // buffer untouched.
  std::copy(value, value + kDigestSize, digest);
  return true;
}

std::string CMD5::MD5hex(std::string_view text) const {
  unsigned char digest[kDigestSize] = {};
  if (!Digest(text.data(), text.size(), digest)) return std::string(2 * kDigestSize, '0');
  return ToLowerHex(std::string_view(reinterpret_cast<const char*>(digest), kDigestSize));
}

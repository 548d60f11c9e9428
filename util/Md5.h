#pragma once
// MD5 digests (RFC 1321) on OpenSSL's EVP interface.

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_st;  // OpenSSL's EVP_MD

// Holds the MD5 implementation fetched from OpenSSL for the lifetime of the
// object. When none can be fetched (no provider offers MD5, e.g. a FIPS-only
// configuration), the object still works but computes nothing: Digest
// returns false and MD5hex gives 32 "0" characters.
//
// Objects are meant to be short-lived locals; each belongs to the thread
// that created it. Nothing here throws.
class CMD5 {
 public:
  static constexpr size_t kDigestSize = 16;

  CMD5();
  // Fetches MD5 with an OpenSSL property query (e.g. "provider=default");
  // nullptr means the library's defaults.
  explicit CMD5(const char* propertyQuery);
  virtual ~CMD5();
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  // True when an MD5 implementation was fetched.
  bool Available() const { return md_ != nullptr; }

  // Computes the MD5 of `length` bytes at `data` into `digest`
  // (kDigestSize bytes). False when it could not be computed; `digest` is
  // then left as it was.
  bool Digest(const void* data, size_t length, unsigned char* digest) const;

  // The MD5 of the bytes of `text` as 32 lower-case hexadecimal digits, or
  // 32 "0" characters when the digest cannot be computed.
  std::string MD5hex(std::string_view text) const;

 private:
  evp_md_st* md_ = nullptr;
};

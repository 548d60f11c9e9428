#pragma once
// Where crash dumps are sent: the administrator's bug-report endpoint, an
// http or https URL such as https://host/dmp/recv.php, split into its parts.
// There is no built-in endpoint: dumps hold process memory and go only to a
// host the administrator named.

#include <cstdint>
#include <string>

// Service types of an endpoint; the secure one turns on TLS.
inline constexpr std::uint32_t INET_SERVICE_HTTP = 3;
inline constexpr std::uint32_t INET_SERVICE_HTTPS = 4107;

struct tagUploadEndpoint {
  std::uint32_t serviceType = INET_SERVICE_HTTP;
  std::string server;   // host name or address (an IPv6 address in brackets)
  std::uint16_t port = 80;
  std::string object;   // path and query, at least "/"
  // Certificates to trust for https instead of the system's store; empty for
  // the system's store. Certificate checks are on either way.
  std::string caFile;
};

// Splits `url` into `endpoint` (caFile untouched). False, with `endpoint`
// unchanged, when it is not an absolute http or https URL with a host.
bool ParseUploadUrl(const std::string& url, tagUploadEndpoint& endpoint);

// The URL to request for `endpoint`.
std::string UploadUrl(const tagUploadEndpoint& endpoint);

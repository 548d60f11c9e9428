/*
 * Converts between an upload URL and a tagUploadEndpoint using libcurl's URL API. ParseUploadUrl
 * splits the URL and checks its parts. UploadUrl joins the parts again and always writes the port
 * out. The local deleters return libcurl's handle and strings through curl_url_cleanup and
 * curl_free.
 */
#include "bugreport/UploadEndpoint.h"

#include <curl/curl.h>

#include <memory>

#include "util/StringUtil.h"

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One part of `url`; null when it is not there.
CurlText Part(CURLU* url, CURLUPart what, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

}  // namespace

bool ParseUploadUrl(const std::string& url, tagUploadEndpoint& endpoint) {
  const std::string trimmed = Trim(url);
  if (trimmed.empty()) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return false;

  CurlText scheme = Part(parsed.get(), CURLUPART_SCHEME);
  CurlText host = Part(parsed.get(), CURLUPART_HOST);
  CurlText port = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  CurlText path = Part(parsed.get(), CURLUPART_PATH);
  CurlText query = Part(parsed.get(), CURLUPART_QUERY);
  if (!scheme || !host || !port || host.get()[0] == '\0') return false;

  tagUploadEndpoint result;
  // The result starts with the caller's caFile, so the final move keeps it. Every other field
  // comes from the URL.
  result.caFile = endpoint.caFile;
  if (EqualsNoCase(scheme.get(), "https")) {
    result.serviceType = INET_SERVICE_HTTPS;
  } else if (EqualsNoCase(scheme.get(), "http")) {
    result.serviceType = INET_SERVICE_HTTP;
  } else {
    return false;
  }
  const long long portNumber = LeadingInteger(port.get());
  if (portNumber < 1 || portNumber > 65535) return false;
  result.server = host.get();
  result.port = static_cast<std::uint16_t>(portNumber);
  result.object = path && path.get()[0] != '\0' ? path.get() : "/";
  if (query) result.object += std::string("?") + query.get();
  // This is the only place the endpoint is written, so every earlier false return leaves it
  // unchanged.
  endpoint = std::move(result);
  return true;
}

std::string UploadUrl(const tagUploadEndpoint& endpoint) {
  const char* scheme = endpoint.serviceType == INET_SERVICE_HTTPS ? "https://" : "http://";
  std::string object = endpoint.object.empty() || endpoint.object[0] != '/' ? "/" + endpoint.object : endpoint.object;
  return scheme + endpoint.server + ":" + std::to_string(endpoint.port) + object;
}

#pragma once
// The host-name lookups of an upload, made on a thread of the service rather
// than on the resolver threads libcurl would start for them: a thread the
// service makes has its alternate signal stack, so even a stack overflow
// during a lookup leaves a crash dump, and libcurl's own threads have none.
//
// Looked up: the server's host of the URL, and every proxy host the
// environment names for the URL's scheme (<scheme>_proxy, HTTPS_PROXY for
// https, all_proxy, ALL_PROXY), with libcurl's default proxy port (443 for
// an https proxy, else 1080) where the variable gives none. Whichever of them
// libcurl then uses (no_proxy decides as before) it finds resolved. Any
// other lookup libcurl would start itself is refused: that transfer fails
// with libcurl's own "Could not resolve host: <name>" (or proxy), as it
// would for a name that does not resolve. An IPv6 address written as the
// host cannot be handed over resolved; when one is among the hosts, libcurl
// is left to read it (which it does without a lookup thread).
//
// Thread safety: one object belongs to one upload on one thread.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "bugreport/UploadCancel.h"

class CUploadHosts {
 public:
  // Looks the hosts up, on a thread of its own (on the calling thread when
  // none can be started). False when `cancel` was cancelled first; the
  // lookup is then left to end on its own.
  bool Resolve(const std::string& url, const CUploadCancel& cancel);

  // Hands the addresses found to `easy` (CURLOPT_RESOLVE) and refuses every
  // lookup of libcurl's own. The object must outlive the transfer.
  void Apply(CURL* easy);

  // "host:port" of each lookup for `url` (hosts as written, IPv6 in
  // brackets); public for tests.
  static std::vector<std::string> Lookups(const std::string& url);

 private:
  struct tagListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, tagListDeleter> entries_;
  long allowOwnLookups_ = 0;  // 1: an IPv6 address is among the hosts
};

/*
 * Resolves the upload host and any proxy hosts before libcurl does, and hands the addresses to
 * each transfer as CURLOPT_RESOLVE entries. This keeps a slow lookup from holding up a cancelled
 * upload. Lookups collects "host:port" pairs from the URL and the proxy variables. Resolve runs
 * getaddrinfo on them in a separate thread while polling the cancellation. Apply, called after a
 * successful Resolve, installs the entries and refuses libcurl's own lookups unless an IPv6
 * literal needs one.
 */
#include "bugreport/UploadHosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/ServiceThread.h"

namespace {

struct tagUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string text = value;
  curl_free(value);
  return text;
}

// The parts as libcurl reads them; `guessScheme` for proxy variables, which
// may leave out "http://".
bool ParseUrl(const std::string& text, bool guessScheme, tagUrlParts& parts) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return false;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0u);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return false;
  parts.scheme = Part(url.get(), CURLUPART_SCHEME, 0);
  parts.host = Part(url.get(), CURLUPART_HOST, 0);
  parts.port = Part(url.get(), CURLUPART_PORT, guessScheme ? 0u : static_cast<unsigned>(CURLU_DEFAULT_PORT));
  // For proxy variables no default port is asked for, so an unnamed port is empty here. It becomes
  // 443 for an https proxy and 1080 otherwise.
  if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "1080";  // a proxy's default
  return !parts.host.empty();
}

// The proxy variables libcurl reads for a transfer of `scheme`.
std::vector<const char*> ProxyVariables(const std::string& scheme) {
  if (scheme == "https") return {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return {"http_proxy", "all_proxy", "ALL_PROXY"};
}

// "host:port:address,address" for a host name, a host written as an IPv4
// address, or nothing (a name that does not resolve).
std::string Resolved(const std::string& lookup) {
  // The lookup is "host:port", split at the last colon. Bracketed IPv6 hosts never arrive here
  // because Resolve keeps them out.
  const std::size_t colon = lookup.rfind(':');
  const std::string host = lookup.substr(0, colon);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return lookup + ":" + host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  std::string addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (at->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, text, sizeof text)) {
      address = text;
    } else if (at->ai_family == AF_INET6 &&
               inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, text,
                         sizeof text)) {
      address = std::string("[") + text + "]";
    }
    if (address.empty() || ("," + addresses + ",").find("," + address + ",") != std::string::npos) continue;
    if (!addresses.empty()) addresses += ",";
    addresses += address;
  }
  freeaddrinfo(found);
  return addresses.empty() ? "" : lookup + ":" + addresses;
}

// The lookups' outcome, shared with the thread that makes them: it may
// outlive an upload that was cancelled meanwhile.
struct tagLookupWork {
  std::vector<std::string> lookups;
  std::mutex lock;  // guards entries and done
  std::condition_variable finished;
  std::vector<std::string> entries;
  bool done = false;

  // Results are gathered without the lock and published at once under it, so a waiter sees either
  // nothing or the full list.
  void Run() {
    std::vector<std::string> found;
    for (const std::string& lookup : lookups) {
      std::string entry = Resolved(lookup);
      if (!entry.empty()) found.push_back(std::move(entry));
    }
    {
      std::lock_guard guard(lock);
      entries = std::move(found);
      done = true;
    }
    finished.notify_all();
  }
};

int RefuseOwnLookup(void* /*resolverState*/, void* /*reserved*/, void* allow) {
  // A nonzero return makes libcurl abort the lookup it was about to start. So only the
  // CURLOPT_RESOLVE entries are used unless allowOwnLookups_ is set.
  return *static_cast<const long*>(allow) != 0 ? 0 : 1;
}

}  // namespace

std::vector<std::string> CUploadHosts::Lookups(const std::string& url) {
  std::vector<std::string> lookups;
  tagUrlParts target;
  if (!ParseUrl(url, false, target)) return lookups;
  lookups.push_back(target.host + ":" + target.port);
  for (const char* name : ProxyVariables(target.scheme)) {
    const char* value = std::getenv(name);
    tagUrlParts proxy;
    if (value == nullptr || *value == '\0' || !ParseUrl(value, true, proxy)) continue;
    const std::string lookup = proxy.host + ":" + proxy.port;
    bool known = false;
    // Duplicates are skipped, so a proxy named in two variables, or equal to the target, is looked
    // up once.
    for (const std::string& seen : lookups) known = known || seen == lookup;
    if (!known) lookups.push_back(lookup);
  }
  return lookups;
}

bool CUploadHosts::Resolve(const std::string& url, const CUploadCancel& cancel) {
  // The work is shared with the thread through a shared_ptr, so a thread detached on cancellation
  // still owns its state.
  auto work = std::make_shared<tagLookupWork>();
  allowOwnLookups_ = 0;
  for (std::string& lookup : Lookups(url)) {
    if (lookup[0] == '[') {
      allowOwnLookups_ = 1;  // an IPv6 address: libcurl reads it itself
    } else {
      work->lookups.push_back(std::move(lookup));
    }
  }
  std::thread thread;
  try {
    // If no thread can be started, the lookups run here. Cancellation then cannot cut them short.
    thread = StartThread([work] { work->Run(); });
  } catch (const std::system_error&) {
    work->Run();
  }
  std::unique_lock guard(work->lock);
  while (!work->done) {
    // The cancel flag is checked every 50 ms. On a cancel the thread is detached and finishes into
    // the shared work, and entries_ is left untouched.
    if (cancel.Cancelled()) {
      guard.unlock();
      if (thread.joinable()) thread.detach();
      return false;
    }
    work->finished.wait_for(guard, std::chrono::milliseconds(50));
  }
  guard.unlock();
  if (thread.joinable()) thread.join();
  entries_.reset();
  for (const std::string& entry : work->entries) {
    curl_slist* list = curl_slist_append(entries_.get(), entry.c_str());
    if (list == nullptr) throw std::bad_alloc();
    // curl_slist_append returns the same head once the list is non-empty. Ownership is released
    // before taking the returned pointer back, so the reset does not free the list it just
    // extended.
    static_cast<void>(entries_.release());
    entries_.reset(list);
  }
  return true;
}

void CUploadHosts::Apply(CURL* easy) {
  // libcurl keeps this pointer and the one to allowOwnLookups_, so this object must outlive the
  // transfer.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, entries_.get());
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, RefuseOwnLookup);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &allowOwnLookups_);
}

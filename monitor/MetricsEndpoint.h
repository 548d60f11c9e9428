#pragma once
// The small HTTP endpoint for monitoring: GET /health and GET /metrics on the
// one address the administrator named ([Metrics] Listen= in Service.ini).
// Served by libmicrohttpd on a thread of its own; it reads the process-wide
// metrics registry only, never the database, so it answers whatever the
// database does. Other paths go to the page handler when one is set (the
// status page), else get 404.

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

// "127.0.0.1:9710", "[::1]:9710", "0.0.0.0:9710" → a socket address. Host
// names are not taken: the address must be written as numbers. False with
// `error` set when the text is not such an address.
bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& error);

class CMetricsEndpoint {
 public:
  explicit CMetricsEndpoint(std::string version) : version_(std::move(version)) {}
  ~CMetricsEndpoint() { Stop(); }
  CMetricsEndpoint(const CMetricsEndpoint&) = delete;
  CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

  // Starts serving on `listen` (port 0: a free one, see Port). False with
  // `error` set when the address is not valid or cannot be bound.
  bool Start(const std::string& listen, std::string& error);
  void Stop();
  bool Running() const { return daemon_ != nullptr; }
  unsigned Port() const;

  // The answer to one request (status, content type, body); public for tests.
  struct tagAnswer {
    unsigned Status = 404;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body = "not found\n";
    std::vector<std::pair<std::string, std::string>> Headers;  // more header lines
  };
  tagAnswer Answer(const std::string& method, const std::string& path) const;

  // Answers the paths other than /health and /metrics; nothing: not found.
  // Called on the endpoint's thread. Set before Start.
  using PageHandler = std::function<std::optional<tagAnswer>(const std::string& method, const std::string& path)>;
  void SetPageHandler(PageHandler handler) { pages_ = std::move(handler); }

 private:
  std::string version_;
  PageHandler pages_;
  MHD_Daemon* daemon_ = nullptr;
};

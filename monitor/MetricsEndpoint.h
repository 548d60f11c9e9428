#pragma once
// The small HTTP endpoint for monitoring: GET /health and GET /metrics on the
// one address the administrator named ([Metrics] Listen= in Service.ini).
// Served by libmicrohttpd, whose event loop runs on a thread the endpoint
// starts (so that thread is one of the service's own, with its alternate
// signal stack, and not one the library makes); it reads the process-wide
// metrics registry only, never the database, so it answers whatever the
// database does. Other paths go to the page handler when one is set (the
// status page), else get 404.
//
// No sender can hold it hostage: one address may keep at most
// `perAddress` connections open (more are closed at once), the endpoint
// takes `total` in all (well above that), a request must be complete
// within `requestTimeout` of its connection's opening however slowly its
// bytes trickle in, its body included (a thread of the endpoint closes it
// then), an idle
// connection goes after `idleTimeout`, and each connection serves one
// request. So /health and /metrics stay answered for every other sender
// while one address holds thousands of idle or trickling connections.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Connection;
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

  struct tagLimits {
    unsigned perAddress = 16;
    unsigned total = 512;
    std::chrono::milliseconds requestTimeout{5000};
    unsigned idleTimeoutSeconds = 5;
  };

  // Starts serving on `listen` (port 0: a free one, see Port). False with
  // `error` set when the address is not valid or cannot be bound.
  bool Start(const std::string& listen, std::string& error) { return Start(listen, error, tagLimits{}); }
  bool Start(const std::string& listen, std::string& error, const tagLimits& limits);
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

  // Called by the server's thread (public for its callbacks).
  void ConnectionOpened(MHD_Connection* connection);
  void ConnectionClosed(MHD_Connection* connection);
  void RequestComplete(MHD_Connection* connection);

 private:
  // Runs the server's event loop, waiting on its descriptor `serverFd`,
  // until Stop wakes it.
  void ServeLoop(int serverFd);
  // Closes connections whose request is not complete in time.
  void Sweep();

  struct tagPending {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    std::chrono::steady_clock::time_point opened;
    bool closing = false;
  };

  std::string version_;
  tagLimits limits_;
  PageHandler pages_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex pendingLock_;                           // guards pending_ and stopping_
  std::map<MHD_Connection*, tagPending> pending_;    // connections whose request is not complete
  bool stopping_ = false;
  std::condition_variable wake_;
  int stopFd_ = -1;  // readable once Stop asks the server's loop to end
  std::thread server_;
  std::thread sweeper_;
};

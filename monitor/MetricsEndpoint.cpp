/*
 * Serves GET /health and GET /metrics over HTTP with libmicrohttpd, whose event loop is driven by
 * a thread of the endpoint (ServeLoop) while a second thread (Sweep) cuts slow requests. The
 * server calls Notify as each connection opens and closes, and Serve as each request arrives.
 * ConnectionOpened lists a connection in pending_ with its opening time, and RequestComplete or
 * ConnectionClosed takes it off again. Sweep shuts down the socket of any connection still listed
 * after requestTimeout. Answer builds each reply from the metrics registry or the page handler,
 * and Start and Stop create and tear down the server, the stop eventfd and both threads.
 */
#include "monitor/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "monitor/Metrics.h"
#include "platform/ServiceThread.h"

namespace {

MHD_Result Serve(void* context, MHD_Connection* connection, const char* url, const char* method,
                 const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize, void** state) {
  auto* endpoint = static_cast<CMetricsEndpoint*>(context);
  // The first call for a request only announces it: its head is complete.
  // A body may follow; the request is complete (and out of the time limit's
  // reach) only at the last call, so a body trickled in byte by byte is
  // bounded by the same limit as a head.
  static int announced;
  // The first call sets *state to the address of a static int, so later calls for the same request
  // find it non-null; the int's value is never read.
  if (*state == nullptr) {
    *state = &announced;
    return MHD_YES;
  }
  // Body bytes arrive in calls with a nonzero *uploadSize; setting it to 0 tells the server they
  // were consumed, and only the final call comes with 0.
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a body is not wanted: read and forget it
    return MHD_YES;
  }
  // Taking the connection off pending_ before answering keeps Sweep from cutting a connection
  // whose answer is already on its way.
  endpoint->RequestComplete(connection);
  CMetricsEndpoint::tagAnswer answer = endpoint->Answer(method, url);
  // The body must be copied because `answer` is a local that is gone once Serve returns.
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.Body.size(), answer.Body.data(), MHD_RESPMEM_MUST_COPY);
  // Returning MHD_NO makes the server drop the connection without an answer.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  for (const auto& [name, value] : answer.Headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  // One request per connection: nobody keeps a connection by keeping it alive.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result result = MHD_queue_response(connection, answer.Status, response);
  // The queued response holds its own reference, so releasing ours here leaves it alive until it
  // is sent.
  MHD_destroy_response(response);
  return result;
}

void Notify(void* context, MHD_Connection* connection, void** /*socketContext*/,
            enum MHD_ConnectionNotificationCode code) {
  auto* endpoint = static_cast<CMetricsEndpoint*>(context);
  // Only STARTED adds an entry; every other code is taken as the connection's close.
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    endpoint->ConnectionOpened(connection);
  } else {
    endpoint->ConnectionClosed(connection);
  }
}

// Compares the socket's current peer with the one recorded at opening, by length and byte for
// byte; false when getpeername fails, for instance when the number no longer names a connected
// socket.
bool SamePeer(int fd, const sockaddr_storage& peer, socklen_t length) {
  sockaddr_storage now{};
  socklen_t nowLength = sizeof now;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&now), &nowLength) != 0) return false;
  return nowLength == length && std::memcmp(&now, &peer, length) == 0;
}

}  // namespace

void CMetricsEndpoint::ConnectionOpened(MHD_Connection* connection) {
  tagPending pending;
  pending.opened = std::chrono::steady_clock::now();
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    pending.fd = info->connect_fd;
  }
  pending.peerLength = sizeof pending.peer;
  // Without a recorded peer the entry keeps fd -1, and Sweep skips it, so such a connection is
  // bounded only by the server's own connection timeout.
  if (pending.fd < 0 ||
      ::getpeername(pending.fd, reinterpret_cast<sockaddr*>(&pending.peer), &pending.peerLength) != 0) {
    pending.fd = -1;
  }
  // The lock covers only the insertion; the descriptor and peer lookups are done before taking it.
  std::lock_guard guard(pendingLock_);
  pending_[connection] = pending;
}

void CMetricsEndpoint::ConnectionClosed(MHD_Connection* connection) {
  std::lock_guard guard(pendingLock_);
  pending_.erase(connection);
}

// Erasing an absent key does nothing, so this and ConnectionClosed may both run for one
// connection, in either order.
void CMetricsEndpoint::RequestComplete(MHD_Connection* connection) {
  std::lock_guard guard(pendingLock_);
  pending_.erase(connection);
}

void CMetricsEndpoint::ServeLoop(int serverFd) {
  for (;;) {
    // Sleep until the server has work, its next time limit falls due, or
    // Stop asks for the end.
    int wait = -1;
    MHD_UNSIGNED_LONG_LONG due = 0;
    // MHD_get_timeout gives the milliseconds until the server's next time limit. When there is
    // none, wait stays -1 and poll blocks until a descriptor is ready. A value such as
    // 3,000,000,000 is clamped to INT_MAX because poll takes an int.
    if (MHD_get_timeout(daemon_, &due) == MHD_YES) wait = due > INT_MAX ? INT_MAX : static_cast<int>(due);
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {serverFd, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0) continue;  // interrupted: look again
    // The stop descriptor is checked before MHD_run, so a stop ends the loop even when the server
    // also has work; the eventfd is never read, so it stays readable.
    if ((fds[0].revents & POLLIN) != 0) return;
    MHD_run(daemon_);
  }
}

void CMetricsEndpoint::Sweep() {
  std::unique_lock guard(pendingLock_);
  // stopping_ is read under pendingLock_, which wait_for releases while asleep, so Stop can set it
  // and then notify.
  while (!stopping_) {
    // Waking at least every 200 ms means a connection is cut between requestTimeout and about 200
    // ms later: with 5000 ms, one opened at 0 s is shut by about 5.2 s.
    wake_.wait_for(guard, std::chrono::milliseconds(200));
    auto now = std::chrono::steady_clock::now();
    for (auto& [connection, pending] : pending_) {
      if (pending.closing || pending.fd < 0 || now - pending.opened < limits_.requestTimeout) continue;
      // The connection is still listed, so its socket should be open; were
      // its number already reused, the peer would differ and nothing is
      // done. Shutting the socket down makes the server's next read end the
      // connection; the server closes it.
      if (SamePeer(pending.fd, pending.peer, pending.peerLength)) ::shutdown(pending.fd, SHUT_RDWR);
      // closing is set even when the peer differs, so each entry is handled once; it stays listed
      // until ConnectionClosed erases it.
      pending.closing = true;
    }
  }
}

bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& error) {
  std::memset(&address, 0, sizeof address);
  std::string host;
  std::string port;
  // A leading bracket selects the IPv6 form: the host lies between the brackets and the port
  // follows "]:".
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "address not of the form [IPv6]:port";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    // Without brackets exactly one colon is allowed, so "::1:9710" fails here.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "address not of the form IPv4:port or [IPv6]:port";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits reach stoul, so it never meets a number it cannot hold. "99999" passes the
  // digit check and is rejected by the bound, while "0" is accepted and asks for a free port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    error = "port not a number from 0 to 65535";
    return false;
  }
  auto number = static_cast<std::uint16_t>(std::stoul(port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (text[0] != '[' && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(number);
    length = sizeof *v4;
    return true;
  }
  if (text[0] == '[' && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(number);
    length = sizeof *v6;
    return true;
  }
  error = "host is not a numeric IPv4 or IPv6 address";
  return false;
}

bool CMetricsEndpoint::Start(const std::string& listen, std::string& error, const tagLimits& limits) {
  // Stopping first means a Start on a running endpoint replaces its server and threads.
  Stop();
  limits_ = limits;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ParseListenAddress(listen, address, length, error)) return false;
  // The server's loop is run by a thread of ours (ServeLoop), waiting on
  // the server's epoll descriptor.
  unsigned flags = MHD_USE_EPOLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::uint16_t port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &Serve, this, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, limits.total,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT,
                             limits.idleTimeoutSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
                             MHD_OPTION_NOTIFY_CONNECTION, &Notify, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot listen on " + listen;
    return false;
  }
  {
    std::lock_guard guard(pendingLock_);
    // Stop leaves stopping_ true, so it is cleared before the sweeper starts, or Sweep would
    // return at once.
    stopping_ = false;
  }
  // With MHD_USE_EPOLL and no internal thread, the server exposes its epoll descriptor, which
  // ServeLoop polls next to the stop eventfd.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const int serverFd = info != nullptr ? info->epoll_fd : -1;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    // A missing descriptor takes the same path as a thread that fails to start: Stop releases
    // whatever was made.
    if (serverFd < 0 || stopFd_ < 0) throw std::system_error(errno, std::generic_category());
    server_ = StartThread([this, serverFd] { ServeLoop(serverFd); });
    sweeper_ = StartThread([this] { Sweep(); });
  } catch (const std::system_error&) {
    Stop();
    error = "cannot start the threads of the endpoint on " + listen;
    return false;
  }
  return true;
}

void CMetricsEndpoint::Stop() {
  // Each step checks whether its part exists, so Stop is harmless when nothing, or only part, was
  // started, as Start's failure path and the destructor need.
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    // Writing the 8-byte value 1 makes the eventfd readable and ends ServeLoop; the write is
    // retried only when a signal interrupts it.
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    server_.join();
  }
  if (stopFd_ >= 0) {
    ::close(stopFd_);
    stopFd_ = -1;
  }
  if (sweeper_.joinable()) {
    {
      std::lock_guard guard(pendingLock_);
      stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
  }
  // The server is stopped only after both threads are joined, so neither drives it or touches its
  // sockets while it shuts down.
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  std::lock_guard guard(pendingLock_);
  // Entries of connections never reported closed are dropped, so a later Start begins with an
  // empty list.
  pending_.clear();
}

unsigned CMetricsEndpoint::Port() const {
  // With port 0 given to Start, the server reports here the port it actually bound; 0 means not
  // running.
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

CMetricsEndpoint::tagAnswer CMetricsEndpoint::Answer(const std::string& method, const std::string& path) const {
  tagAnswer answer;
  // Only these exact paths are served here; "/metrics/x" is another path and goes to the page
  // handler or gets 404.
  if (path != "/health" && path != "/metrics") {
    if (pages_) {
      // A handler that returns nothing falls through to the default 404 "not found" answer.
      if (std::optional<tagAnswer> page = pages_(method, path)) return *page;
    }
    return answer;
  }
  // HEAD is let through alongside GET; any other method on these two paths, such as POST, gets
  // 405.
  if (method != "GET" && method != "HEAD") {
    answer.Status = 405;
    answer.Body = "only GET\n";
    return answer;
  }
  if (path == "/health") {
    CMetrics::tagHealth health = CMetrics::Instance().Health(CMetrics::Clock::now());
    answer.Status = static_cast<unsigned>(health.Status);
    answer.Body = health.Text + "\n";
    return answer;
  }
  answer.Status = 200;
  answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  answer.Body = CMetrics::Instance().Render(version_);
  return answer;
}

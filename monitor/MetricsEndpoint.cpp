#include "monitor/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>

#include <cstring>

#include "monitor/Metrics.h"

namespace {

MHD_Result Serve(void* context, MHD_Connection* connection, const char* url, const char* method,
                 const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize, void** state) {
  // The first call for a request only announces it.
  static int announced;
  if (*state == nullptr) {
    *state = &announced;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a body is not wanted: read and forget it
    return MHD_YES;
  }
  auto* endpoint = static_cast<const CMetricsEndpoint*>(context);
  CMetricsEndpoint::tagAnswer answer = endpoint->Answer(method, url);
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.Body.size(), answer.Body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  for (const auto& [name, value] : answer.Headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(connection, answer.Status, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& error) {
  std::memset(&address, 0, sizeof address);
  std::string host;
  std::string port;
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
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "address not of the form IPv4:port or [IPv6]:port";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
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

bool CMetricsEndpoint::Start(const std::string& listen, std::string& error) {
  Stop();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ParseListenAddress(listen, address, length, error)) return false;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::uint16_t port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &Serve, this, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, 64u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot listen on " + listen;
    return false;
  }
  return true;
}

void CMetricsEndpoint::Stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

unsigned CMetricsEndpoint::Port() const {
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

CMetricsEndpoint::tagAnswer CMetricsEndpoint::Answer(const std::string& method, const std::string& path) const {
  tagAnswer answer;
  if (path != "/health" && path != "/metrics") {
    if (pages_) {
      if (std::optional<tagAnswer> page = pages_(method, path)) return *page;
    }
    return answer;
  }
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

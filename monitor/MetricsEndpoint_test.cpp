/*
 * Tests the metrics endpoint over real loopback connections: libcurl requests check answers and
 * status codes, raw sockets from chosen 127.x source addresses check the per-address limit and the
 * request time limit, and a table of listen texts checks ParseListenAddress. The registry is one
 * process-wide instance, so the fixture resets it around every test, and health answers depend on
 * whether a test has reported a scheduler beat and a database answer.
 */
#include "monitor/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "monitor/Metrics.h"

namespace {

struct tagReply {
  long Status = 0;
  std::string ContentType;
  std::string Body;
};

// libcurl's write callback appends each chunk to the string given as WRITEDATA and returns the
// full size, telling libcurl every byte was taken; returning less would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// One real HTTP request with libcurl; Status 0 when nothing answered.
tagReply Request(const std::string& url, const char* method = "GET") {
  tagReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // CUSTOMREQUEST puts `method` into the request line as given, so "POST" is sent without a body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // "*" bypasses any proxy set in the environment, so the request goes straight to the loopback
  // port.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // On any failure, such as a refused connection, Status stays 0, which the tests read as nothing
  // listening.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.ContentType = type;
  }
  curl_easy_cleanup(curl);
  return reply;
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  // Without the reset, counts and beats from one test would change the health and metrics answers
  // of the next.
  void SetUp() override { CMetrics::Instance().Reset(); }
  void TearDown() override { CMetrics::Instance().Reset(); }
};

TEST_F(MetricsEndpointTest, ServesHealthAndMetricsOverHttp) {
  CMetricsEndpoint endpoint("2018.01.31");
  std::string error;
  // Port 0 lets the system choose a free port, which Port then reports.
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0", error)) << error;
  ASSERT_NE(endpoint.Port(), 0u);
  std::string base = "http://127.0.0.1:" + std::to_string(endpoint.Port());

  tagReply health = Request(base + "/health");
  // After Reset no scheduler beat is known, so Health answers 503 with this reason.
  EXPECT_EQ(health.Status, 503);
  EXPECT_EQ(health.Body, "scheduler thread not running\n");

  // A beat and a database answer, both just now, fall within Health's default bounds of 120 s and
  // 60 s.
  CMetrics::Instance().SchedulerBeat(CMetrics::Clock::now());
  CMetrics::Instance().DbAnswered(CMetrics::Clock::now());
  health = Request(base + "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "OK\n");

  CMetrics::Instance().RunStarted("5", "nightly");
  tagReply metrics = Request(base + "/metrics");
  EXPECT_EQ(metrics.Status, 200);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  // The leading line feed makes this match a whole line, not the tail of a longer series name.
  EXPECT_NE(metrics.Body.find("\nvovoderoza_runs_started_total{task_id=\"5\",task_name=\"nightly\"} 1\n"),
            std::string::npos);
  // The served body is exactly the registry's rendering with the endpoint's version, with nothing
  // added.
  EXPECT_EQ(metrics.Body, CMetrics::Instance().Render("2018.01.31"));

  // Neither "/" nor "/metrics/x" is an exact path and no page handler is set, so both get 404; the
  // method check applies only to the exact paths.
  EXPECT_EQ(Request(base + "/").Status, 404);
  EXPECT_EQ(Request(base + "/metrics/x").Status, 404);
  EXPECT_EQ(Request(base + "/metrics", "POST").Status, 405);

  endpoint.Stop();
  // Stop closed the listening socket, so libcurl gets no answer at all.
  EXPECT_EQ(Request(base + "/health").Status, 0);  // nothing listens any more
}

TEST_F(MetricsEndpointTest, ListensOnlyWhereItIsToldAndReportsWhatCannotBeBound) {
  CMetricsEndpoint first("v");
  std::string error;
  ASSERT_TRUE(first.Start("127.0.0.1:0", error)) << error;
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  CMetricsEndpoint second("v");
  // The port held by `first` cannot be bound again, and the error names the address as it was
  // given.
  EXPECT_FALSE(second.Start(taken, error));
  EXPECT_EQ(error, "cannot listen on " + taken);
  EXPECT_FALSE(second.Running());

  // Bound to 127.0.0.1, it is not reached through another loopback address.
  EXPECT_EQ(Request("http://127.0.0.2:" + std::to_string(first.Port()) + "/health").Status, 0);

  CMetricsEndpoint v6("v");
  // The check runs only where [::1] can be bound, and it expects 503 because no beat was reported
  // since Reset.
  if (v6.Start("[::1]:0", error)) {
    EXPECT_EQ(Request("http://[::1]:" + std::to_string(v6.Port()) + "/health").Status, 503);
  }
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`;
// -1 when it cannot be made. Non-blocking once connected.
int ConnectFrom(const char* from, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Binding the local end to `from` makes it the peer address the server sees, so the per-address
  // limit counts by it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One whole request from `from`; the status line of the answer, empty when
// none came within `limit`.
std::string AskFrom(const char* from, unsigned port, const std::string& path, std::chrono::milliseconds limit) {
  int fd = ConnectFrom(from, port);
  if (fd < 0) return "";
  // The blank line completes the head, so the server can answer at once.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Reading stops at the first CRLF (the end of the status line) or at the deadline; each poll
    // waits at most 100 ms so the deadline is checked often.
    while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 or an error means the connection ended; what arrived before is kept.
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // With no CRLF, find gives npos and substr returns everything received, which is empty when
  // nothing came.
  return reply.substr(0, reply.find("\r\n"));
}

// True once the peer has closed `fd` (a read gives its end or an error).
bool ClosedByPeer(int fd) {
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  // On this non-blocking socket, EAGAIN or EWOULDBLOCK means still open with nothing to read, 0 is
  // an orderly close and other errors such as a reset count as closed; bytes received mean not
  // closed yet.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(MetricsEndpointTest, OneAddressHoldingThousandsOfConnectionsCannotKeepOthersOut) {
  constexpr int kHeld = 2000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // For example, a soft limit of 1024 with a hard limit of 4096 is raised to 3024; a hard limit
  // under 2512 leads to the skip below.
  if (files.rlim_cur < kHeld + 512) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kHeld + 1024);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kHeld + 512) GTEST_SKIP() << "the process may not open " << kHeld + 512 << " files";
  // Fresh beats keep /health at 200 throughout, so the later checks measure reachability rather
  // than health.
  CMetrics::Instance().SchedulerBeat(CMetrics::Clock::now());
  CMetrics::Instance().DbAnswered(CMetrics::Clock::now());
  CMetricsEndpoint endpoint("v");
  std::string error;
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0", error)) << error;
  const unsigned port = endpoint.Port();

  // 127.0.0.2 opens 2,000 connections: a third stay idle, a third send half a
  // request, a third trickle one byte of a request every 200 ms.
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    // Connections with i % 3 == 0 stay idle. Those with i % 3 == 1 get 31 bytes, the request line
    // and Host header without the closing blank line, so their head never completes. Those with i
    // % 3 == 2 are trickled below.
    if (i % 3 == 1) ::send(fd, "GET /health HTTP/1.1\r\nHost: x\r\n", 31, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const char request[] = "GET /health HTTP/1.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    // step + 1 < sizeof request leaves out the terminating NUL. The text never ends its header
    // line, so even fully sent it is not a complete head. At one byte per 200 ms, the first 29
    // bytes up to "X-Pad: " alone take 5.8 s, past the default 5000 ms request limit.
    for (std::size_t step = 0; trickling.load() && step + 1 < sizeof request; ++step) {
      // MSG_NOSIGNAL keeps a send to a connection the server already closed from raising SIGPIPE;
      // the send's result is ignored.
      for (int i = 2; i < kHeld; i += 3) ::send(held[static_cast<std::size_t>(i)], request + step, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // Meanwhile another address is answered at once, again and again.
  auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(AskFrom("127.0.0.3", port, "/health", std::chrono::seconds(30)), "HTTP/1.1 200 OK") << round;
    EXPECT_EQ(AskFrom("127.0.0.4", port, "/metrics", std::chrono::seconds(30)), "HTTP/1.1 200 OK") << round;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("10 requests from other addresses while 127.0.0.2 held %d connections: %.3f s\n", kHeld, seconds);
  RecordProperty("ten_requests_seconds", std::to_string(seconds));

  // None of the held connections outlives the time a request has to be
  // complete, not even the trickling ones.
  bool allClosed = false;
  // 60 s leaves ample room over the 5 s request limit, the 200 ms sweep period and the 5 s idle
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<bool> closed(held.size(), false);
  while (!allClosed && std::chrono::steady_clock::now() < deadline) {
    allClosed = true;
    for (std::size_t i = 0; i < held.size(); ++i) {
      // Once a connection is found closed it is not read again; its descriptor stays open on our
      // side until the close below.
      if (!closed[i]) closed[i] = ClosedByPeer(held[i]);
      allClosed = allClosed && closed[i];
    }
    if (!allClosed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The trickler stops only after the wait, so the trickled connections keep sending throughout
  // the check.
  trickling = false;
  trickler.join();
  EXPECT_TRUE(allClosed);
  // Our ends are closed only here, so every close observed above came from the server.
  for (int fd : held) ::close(fd);
  // The address that held them is served again afterwards.
  EXPECT_EQ(AskFrom("127.0.0.2", port, "/health", std::chrono::seconds(30)), "HTTP/1.1 200 OK");
}

TEST(ListenAddressTest, OnlyNumericAddressesWithAPortAreTaken) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    unsigned port;
  } cases[] = {
      {"127.0.0.1:9710", true, AF_INET, 9710},
      {"0.0.0.0:80", true, AF_INET, 80},
      {"[::1]:9710", true, AF_INET6, 9710},
      {"[::]:1", true, AF_INET6, 1},
      {"127.0.0.1", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:-1", false, 0, 0},
      {"127.0.0.1:99999999999999999999", false, 0, 0},
      {"localhost:9710", false, 0, 0},
      {"::1:9710", false, 0, 0},
      {"[::1]9710", false, 0, 0},
      {"[127.0.0.1]:9710", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, address, length, error), c.ok) << error;
    if (!c.ok) {
      // Every rejection must come with a reason in `error`.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.ss_family, c.family);
    // The port is read from the structure that the parsed family selects and turned into host byte
    // order.
    unsigned port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace

#include "monitor/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "monitor/Metrics.h"

namespace {

struct tagReply {
  long Status = 0;
  std::string ContentType;
  std::string Body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// One real HTTP request with libcurl; Status 0 when nothing answered.
tagReply Request(const std::string& url, const char* method = "GET") {
  tagReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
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
  void SetUp() override { CMetrics::Instance().Reset(); }
  void TearDown() override { CMetrics::Instance().Reset(); }
};

TEST_F(MetricsEndpointTest, ServesHealthAndMetricsOverHttp) {
  CMetricsEndpoint endpoint("2018.01.31");
  std::string error;
  ASSERT_TRUE(endpoint.Start("127.0.0.1:0", error)) << error;
  ASSERT_NE(endpoint.Port(), 0u);
  std::string base = "http://127.0.0.1:" + std::to_string(endpoint.Port());

  tagReply health = Request(base + "/health");
  EXPECT_EQ(health.Status, 503);
  EXPECT_EQ(health.Body, "scheduler thread not running\n");

  CMetrics::Instance().SchedulerBeat(CMetrics::Clock::now());
  CMetrics::Instance().DbAnswered(CMetrics::Clock::now());
  health = Request(base + "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "OK\n");

  CMetrics::Instance().RunStarted("5", "nightly");
  tagReply metrics = Request(base + "/metrics");
  EXPECT_EQ(metrics.Status, 200);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.Body.find("\nvovoderoza_runs_started_total{task_id=\"5\",task_name=\"nightly\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(metrics.Body, CMetrics::Instance().Render("2018.01.31"));

  EXPECT_EQ(Request(base + "/").Status, 404);
  EXPECT_EQ(Request(base + "/metrics/x").Status, 404);
  EXPECT_EQ(Request(base + "/metrics", "POST").Status, 405);

  endpoint.Stop();
  EXPECT_EQ(Request(base + "/health").Status, 0);  // nothing listens any more
}

TEST_F(MetricsEndpointTest, ListensOnlyWhereItIsToldAndReportsWhatCannotBeBound) {
  CMetricsEndpoint first("v");
  std::string error;
  ASSERT_TRUE(first.Start("127.0.0.1:0", error)) << error;
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  CMetricsEndpoint second("v");
  EXPECT_FALSE(second.Start(taken, error));
  EXPECT_EQ(error, "cannot listen on " + taken);
  EXPECT_FALSE(second.Running());

  // Bound to 127.0.0.1, it is not reached through another loopback address.
  EXPECT_EQ(Request("http://127.0.0.2:" + std::to_string(first.Port()) + "/health").Status, 0);

  CMetricsEndpoint v6("v");
  if (v6.Start("[::1]:0", error)) {
    EXPECT_EQ(Request("http://[::1]:" + std::to_string(v6.Port()) + "/health").Status, 503);
  }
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
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.ss_family, c.family);
    unsigned port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace

// The status page served over real HTTP by the monitoring endpoint, from a
// live task board and run history that other threads change meanwhile.
#include "statuspage/StatusPageSite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "monitor/Metrics.h"
#include "tasks/TaskBoard.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::system_clock;

// One HTTP reply as collected by curl. Header returns the first value for a lower-case name, or
// empty when the header is absent, so an absent header and an empty one read the same.
struct tagReply {
  long Status = 0;
  std::string Body;
  std::multimap<std::string, std::string> Headers;  // by lower-case name
  std::string Header(const std::string& name) const {
    auto found = Headers.find(name);
    return found == Headers.end() ? std::string() : found->second;
  }
};

// curl's body callback. Returning the full size*count tells curl that everything was taken; a
// smaller return would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// Called once per header line, including the status line and the blank line that ends the headers.
// Lines without a colon, such as the status line, are skipped. Names are lowered because HTTP
// header names ignore case.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* into) {
  std::string line(data, size * count);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // Leading spaces and the trailing CR/LF are trimmed: "Allow: GET, HEAD\r\n" is stored as
    // "allow" → "GET, HEAD".
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<std::multimap<std::string, std::string>*>(into)->emplace(name, value);
  }
  return size * count;
}

// Makes one request on a fresh handle. HEAD uses NOBODY, so curl reads no body; any other method
// is sent as a custom request. Status stays 0 when the transfer fails, which the tests' checks on
// the status then catch. NOPROXY "*" keeps any proxy set in the environment away from the loopback
// address.
tagReply Request(const std::string& url, const char* method = "GET") {
  tagReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (std::string(method) == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.Headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
  curl_easy_cleanup(curl);
  return reply;
}

// Counts matches that do not overlap: each search resumes just past the previous match.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class StatusPageSiteTest : public ::testing::Test {
 protected:
  // Builds a live setup. The metrics are reset and record a database answer now. The board gets
  // two fixed tasks, one with a space in its id, and a cycle task, and the history gets one failed
  // run of task 1 from an hour ago with markup in its output. The site is then attached and served
  // on an endpoint bound to port 0, so the system picks a free port, and base is built from that
  // port.
  StatusPageSiteTest() {
    CMetrics::Instance().Reset();
    CMetrics::Instance().DbAnswered(Clock::now());
    board->FixedTasks.push_back(Fixed("1", "nightly"));
    board->FixedTasks.push_back(Fixed("a b", "spaced id"));
    tagCycleTask poll;
    poll.TaskId = "2";
    poll.TaskName = "poll";
    poll.TaskType = "0";
    poll.Interval = 15;
    poll.TimerSetAt = Clock::now();
    board->CycleTasks.push_back(poll);
    tagRunRecord run;
    run.TaskId = "1";
    run.TaskName = "nightly";
    run.Start = Clock::now() - std::chrono::hours(1);
    run.End = run.Start + std::chrono::seconds(4);
    run.Result = kRunFailed;
    run.Reason = "PHP Execute Error";
    run.OutputHead = "<b>bad</b>";
    AppendRunRecord(history.path(), run);
    site.Attach(board);
    site.ServeOn(endpoint);
    std::string error;
    EXPECT_TRUE(endpoint.Start("127.0.0.1:0", error)) << error;
    base = "http://127.0.0.1:" + std::to_string(endpoint.Port());
  }
  // Stops serving before the members go, then resets the metrics singleton so no state from this
  // test carries into others.
  ~StatusPageSiteTest() override {
    endpoint.Stop();
    CMetrics::Instance().Reset();
  }
  // A daily task at 02:00:00. LastDate is what the concurrency test rewrites while pages are being
  // served.
  static tagFixedTask Fixed(const std::string& id, const std::string& name) {
    tagFixedTask t;
    t.TaskId = id;
    t.TaskName = name;
    t.TaskType = "1";
    t.ExecTime = "02:00:00";
    t.LastDate = "2026-12-12";
    return t;
  }

  TempDir history;
  std::shared_ptr<CTaskBoard> board = std::make_shared<CTaskBoard>(tagTaskEnvironment{});
  // In tagSettings order: service name, version, runs directory, installation "web-1", and since
  // now.
  CStatusPageSite site{{"Tessel_Task", "2018.01.31", history.path(), "web-1", Clock::now()}};
  CMetricsEndpoint endpoint{"2018.01.31"};
  std::string base;
};

TEST_F(StatusPageSiteTest, PagesCarryTheirPolicyAndOnlyGetAndHeadAreServed) {
  tagReply page = Request(base + "/");
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.Headers.count("set-cookie"), 0u);
  std::smatch nonce;
  const std::string policy = page.Header("content-security-policy");
  // 24 Base64 characters match the 16 random bytes of NewPageNonce.
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([A-Za-z0-9+/=]{24})'"))) << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.Body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
  EXPECT_NE(page.Body.find("<dd id=\"installation\">web-1（集群模式）</dd>"), std::string::npos);
  // Three rows, one for each task on the board, and one failed bar for the run written by the
  // fixture.
  EXPECT_EQ(Count(page.Body, "<tr data-task="), 3u);
  EXPECT_EQ(Count(page.Body, "class=\"run failed\""), 1u);
  // Each answer has a nonce of its own.
  std::string second = Request(base + "/").Header("content-security-policy");
  // Equal length but a different value: each answer gets its own nonce.
  EXPECT_EQ(second.size(), policy.size());
  EXPECT_NE(second, policy);

  tagReply head = Request(base + "/", "HEAD");
  EXPECT_EQ(head.Status, 200);
  // HEAD gets the status and the headers with an empty body.
  EXPECT_TRUE(head.Body.empty());
  EXPECT_EQ(head.Header("x-content-type-options"), "nosniff");

  struct Case {
    const char* method;
    std::string path;
    long status;
    std::string bodyPart;
  } cases[] = {
      {"GET", "/runs/1", 200, "&lt;b&gt;bad&lt;/b&gt;"},
      {"GET", "/runs/a%20b", 200, "spaced id"},
      {"GET", "/runs/%3Cq%3E", 404, "没有任务 &lt;q&gt;"},
      {"GET", "/runs/", 404, "没有任务"},
      {"POST", "/", 405, "only GET and HEAD"},
      {"DELETE", "/runs/1", 405, "only GET and HEAD"},
      {"GET", "/other", 404, "not found"},
  };
  // The "/runs/" case has an empty id and gets 404. "/other" is left to the endpoint, so its
  // headers are not checked for nosniff.
  for (const Case& c : cases) {
    tagReply reply = Request(base + c.path, c.method);
    EXPECT_EQ(reply.Status, c.status) << c.method << " " << c.path;
    EXPECT_NE(reply.Body.find(c.bodyPart), std::string::npos) << c.path << "\n" << reply.Body;
    if (c.path != "/other") {
      EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("allow"), "GET, HEAD");
    }
  }
}

// A second thread changes the board and the history while the main thread fetches pages. The row
// count must be 3 or 4, depending on whether the added task is present, and the count of ok bars
// must never fall, since runs are only ever appended. After the thread is joined, the bars on one
// last page must equal the ok records in the day files, so that no record is lost or shown twice.
TEST_F(StatusPageSiteTest, PagesWhileTheSchedulerAndTheRunsChange) {
  std::atomic<bool> done{false};
  std::thread scheduler([&] {
    for (int i = 0; !done.load(); ++i) {
      {
        // The board is changed only under FixedTaskLock, the lock the snapshot takes while it
        // copies.
        std::lock_guard fixed(board->FixedTaskLock);
        if (i % 2 == 0) {
          board->FixedTasks.push_back(Fixed("x" + std::to_string(i), "added"));
        } else {
          // Odd rounds always follow an even round's push, so pop_back removes the added task and
          // front() stays task "1".
          board->FixedTasks.pop_back();
        }
        board->FixedTasks.front().LastDate = i % 2 == 0 ? "2026-12-12" : "2026-12-13";
      }
      tagRunRecord run;
      run.TaskId = "2";
      run.TaskName = "poll";
      run.Start = Clock::now();
      run.End = run.Start;
      run.Result = kRunSucceeded;
      AppendRunRecord(history.path(), run);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::size_t lastBars = 0;
  for (int i = 0; i < 20; ++i) {
    tagReply page = Request(base + "/");
    ASSERT_EQ(page.Status, 200);
    std::size_t rows = Count(page.Body, "<tr data-task=");
    EXPECT_TRUE(rows == 3 || rows == 4) << rows;
    std::size_t bars = Count(page.Body, "class=\"run ok\"");
    EXPECT_GE(bars, lastBars);  // appended runs show on the next page
    lastBars = bars;
  }
  done = true;
  scheduler.join();
  // Every run written shows once.
  std::size_t written = 0;
  for (const std::string& name : RunDayFileNames(history.path())) {
    written += Count(ReadFileText(history.path() + "/" + name), "\"result\":\"ok\"");
  }
  EXPECT_GT(written, 0u);
  EXPECT_EQ(Count(Request(base + "/").Body, "class=\"run ok\""), written);
}

}  // namespace

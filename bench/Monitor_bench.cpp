// What the run history and the metrics cost, and how fast the endpoint answers.
//
//  TrivialRun/plain: a trivial child (/bin/true) started and reaped by the
//    runner, as a worker does.
//  TrivialRun/recorded: the same with the run counted in the metrics and
//    appended to the day's history file, as every worker now does.
//    Compare the two times per iteration (aim: ratio under 1.05).
//  Endpoint/health, Endpoint/metrics: one HTTP request on a kept-alive
//    loopback connection (libcurl) to the endpoint with 50 tasks' figures;
//    items_per_second is answers per second.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "monitor/Metrics.h"
#include "monitor/MetricsEndpoint.h"
#include "monitor/RunRecorder.h"
#include "tasks/ChildProcess.h"

namespace {

void TrivialRun(benchmark::State& state) {
  const bool recorded = state.range(0) != 0;
  char pattern[] = "/tmp/vr-monitor-bench.XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  ConfigureRunHistory(recorded ? dir : std::string(), 30, "bench");
  for (auto _ : state) {
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    tagRunRecord record;
    if (recorded) {
      record.TaskId = "1";
      record.TaskName = "trivial";
      record.Start = std::chrono::system_clock::now();
      RecordRunStart(record.TaskId, record.TaskName);
    }
    if (RunChildProcess("/bin/true", pid, output, error, run) != 1) state.SkipWithError(error.c_str());
    if (recorded) {
      record.End = std::chrono::system_clock::now();
      record.ExitCode = run.exitStatus;
      record.Result = 1;
      record.OutputBytes = run.outputBytes;
      record.OutputHead = output;
      RecordRunEnd(record);
    }
  }
  ConfigureRunHistory("", 30, "");
  std::filesystem::remove_all(dir);
}
BENCHMARK(TrivialRun)->Arg(0)->Arg(1)->ArgName("recorded")->UseRealTime()->MinTime(3.0);

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void Endpoint(benchmark::State& state) {
  CMetrics::Instance().Reset();
  for (int i = 0; i < 50; ++i) {
    std::string id = std::to_string(i);
    CMetrics::Instance().RunStarted(id, "task " + id);
    CMetrics::Instance().RunEnded(id, "task " + id, i % 3 != 0, std::chrono::seconds(i), std::chrono::system_clock::now());
  }
  CMetrics::Instance().SchedulerBeat(std::chrono::system_clock::now());
  CMetrics::Instance().DbAnswered(std::chrono::system_clock::now());
  CMetricsEndpoint endpoint("bench");
  std::string error;
  if (!endpoint.Start("127.0.0.1:0", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(endpoint.Port()) + (state.range(0) ? "/metrics" : "/health");
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  curl_easy_cleanup(curl);
}
BENCHMARK(Endpoint)->Arg(0)->Arg(1)->ArgName("metrics")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What the status page costs for 1,000 tasks and 10,000 runs of the last day.
//
//  StatusPage/format: the page built from data already gathered (the
//    scheduler's snapshot and the runs in memory): formatting only.
//  StatusPage/cold: a first request: the snapshot of a task board of 1,000
//    tasks, the day files of the run history read and parsed, the page built.
//  StatusPage/warm: a later request of the same site: the day files have
//    not grown, so only the snapshot and the formatting are left.
//  Snapshot: TakeSchedulerSnapshot of the 1,000 tasks alone (the list locks
//    are held only for the copy inside it).
// The argument is the bytes of output each run's record keeps (100: a
// typical "+OK ..." line; 4096: the most the history keeps). Counters:
// page_bytes, the size of the page; runs, the bars drawn.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "monitor/Metrics.h"
#include "statuspage/StatusPage.h"
#include "statuspage/StatusPageSite.h"
#include "tasks/SchedulerSnapshot.h"
#include "tasks/TaskBoard.h"

namespace {

using Clock = std::chrono::system_clock;
constexpr int kTasks = 1000;
constexpr int kRuns = 10000;

std::shared_ptr<CTaskBoard> BoardOfTasks() {
  auto board = std::make_shared<CTaskBoard>(tagTaskEnvironment{});
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    std::string id = std::to_string(i + 1);
    std::string name = "任务 " + id + " nightly report";
    if (i % 4 == 0) {
      tagCycleTask t;
      t.TaskId = id;
      t.TaskName = name;
      t.TaskType = "0";
      t.Interval = 5 + i % 60;
      t.TimerSetAt = now - std::chrono::hours(5);
      board->CycleTasks.push_back(t);
    } else {
      tagFixedTask t;
      t.TaskId = id;
      t.TaskName = name;
      t.TaskType = i % 3 == 0 ? "2" : "1";
      t.Interval = 1 + i % 7;
      char time[16];
      std::snprintf(time, sizeof time, "%02d:%02d:00", i % 24, i % 60);
      t.ExecTime = time;
      t.LastDate = "2026-12-12";
      board->FixedTasks.push_back(t);
    }
    CMetrics::tagTaskSeed seed;
    seed.TaskId = id;
    seed.TaskName = name;
    seed.LastStart = now - std::chrono::minutes(30 + i);
    seed.LastResult = i % 10 == 0 ? 2 : 1;
    CMetrics::Instance().SeedTask(seed);
  }
  return board;
}

tagRunRecord RunOf(int i, std::size_t headBytes, Clock::time_point now) {
  tagRunRecord r;
  int task = i % kTasks;
  r.TaskId = std::to_string(task + 1);
  r.TaskName = "任务 " + r.TaskId + " nightly report";
  r.Start = now - std::chrono::seconds(86000) + std::chrono::seconds(8 * i);
  r.End = r.Start + std::chrono::seconds(1 + i % 300);
  r.ExitCode = 0;
  switch (i % 20) {
    case 0:
    case 1:
      r.Result = kRunFailed;
      r.Reason = "PHP Execute Error";
      break;
    case 2:
      r.Result = kRunFailed;
      r.Reason = "PHP Execute Error";
      r.Signal = 9;
      break;
    case 3:
      r.Result = kRunMissed;
      r.Due = r.Start;
      r.Reason = "late-check";
      break;
    default:
      r.Result = kRunSucceeded;
  }
  if (r.Result != kRunMissed) {
    r.OutputHead = "+OK " + std::string(headBytes > 4 ? headBytes - 4 : 0, 'x');
    r.OutputBytes = r.OutputHead.size();
  }
  return r;
}

struct tagFixture {
  explicit tagFixture(std::size_t headBytes) {
    char pattern[] = "/tmp/vr-statuspage-bench.XXXXXX";
    directory = ::mkdtemp(pattern);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < kRuns; ++i) AppendRunRecord(directory, RunOf(i, headBytes, now));
    board = BoardOfTasks();
    CMetrics::Instance().DbAnswered(now);
  }
  ~tagFixture() {
    std::filesystem::remove_all(directory);
    CMetrics::Instance().Reset();
  }
  CStatusPageSite::tagSettings Settings() const {
    return {"Tessel_Task", "2018.01.31", directory, "", Clock::now() - std::chrono::hours(30)};
  }
  std::string directory;
  std::shared_ptr<CTaskBoard> board;
};

void Format(benchmark::State& state) {
  tagFixture fixture(static_cast<std::size_t>(state.range(0)));
  CStatusPageSite site(fixture.Settings());
  site.Attach(fixture.board);
  tagStatusPageData data = site.Gather(Clock::now());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = BuildStatusPage(data, "bm9uY2Vub25jZW5vbmNlbm8=");
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["runs"] = static_cast<double>(data.Runs.size());
}

void Cold(benchmark::State& state) {
  tagFixture fixture(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    CStatusPageSite site(fixture.Settings());
    site.Attach(fixture.board);
    std::optional<tagPageAnswer> answer = site.Answer("GET", "/");
    bytes = answer->Body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void Warm(benchmark::State& state) {
  tagFixture fixture(static_cast<std::size_t>(state.range(0)));
  CStatusPageSite site(fixture.Settings());
  site.Attach(fixture.board);
  site.Answer("GET", "/");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<tagPageAnswer> answer = site.Answer("GET", "/");
    bytes = answer->Body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void Snapshot(benchmark::State& state) {
  std::shared_ptr<CTaskBoard> board = BoardOfTasks();
  for (auto _ : state) {
    tagSchedulerView view = TakeSchedulerSnapshot(*board);
    benchmark::DoNotOptimize(view.Tasks.data());
  }
  CMetrics::Instance().Reset();
}

}  // namespace

BENCHMARK(Format)->Name("StatusPage/format")->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Cold)->Name("StatusPage/cold")->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Warm)->Name("StatusPage/warm")->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Snapshot)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();

// The start and reap of a trivial child (/bin/true) against its floors, in
// alternating blocks on one fixed CPU.
//
// Contenders, each starting and reaping <children> children per block:
//   floor   the least a program can do: posix_spawn + waitpid in a loop of C
//           (bench/floor/spawn_floor.c, timed by itself);
//   shell   /bin/sh running /bin/true in a while loop (timed with the shell's
//           own start, which is about 1 ms a block);
//   runner  RunChildProcess with its defaults: a process group of the
//           child's own, the parent-death signal, /dev/null input, one pipe
//           for both streams, the child table, a pidfd, the default put
//           back for every signal the program does not leave at it;
//   worker  the runner as a task's worker drives it: besides, a run tag in
//           the child's environment, the run registry's line at the start
//           and at the end of the run, the run counted in the metrics and
//           its line appended to the day's history file;
//   thread  the same, each run on a thread of its own as the workers run
//           (the thread's start and end, and what each new thread sets up
//           for itself, on top);
//   +tag, +reg, +record
//           the runner with one of the worker's steps only (the run tag, the
//           registry's lines, the metrics and the history record): what each
//           step costs among the runs, where the caches are cold, rather
//           than alone in a loop.
// The order of the contenders turns from block to block. Each block gives the
// ratios of the wall times per child and of the processor times (user and
// system, of the program and of its children) per child; the medians of the
// ratios and their quartiles are printed.
//
//   child_process_bench [blocks, default 60] [children per block, default 100] [cpu, default 1] [contender]
//
// After the blocks it times each step the worker adds, alone and without a
// child. With a contender's name as the fourth argument, that contender
// alone starts blocks × children children (for a profiler).
//
// The whole program, and so every child, runs on the one CPU given, as under
// `taskset -c <cpu>`: the figures are CPU costs, not wake-up times on an idle
// second core.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BlockRatio.h"
#include "bench/ShellRun.h"
#include "monitor/Metrics.h"
#include "monitor/RunRecorder.h"
#include "tasks/ChildProcess.h"
#include "tasks/RunRegistry.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTrivial = "/bin/true";

// Microseconds of `count` children started and reaped by the floor program,
// as it timed them itself; negative on failure.
double FloorMicros(int count) {
  std::string countText = std::to_string(count);
  const char* argv[] = {VR_SPAWN_FLOOR, countText.c_str(), kTrivial, nullptr};
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, ends[0]);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  char text[64] = {};
  ssize_t length = spawned == 0 ? ::read(ends[0], text, sizeof text - 1) : -1;
  ::close(ends[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(child, &status, 0);
  if (length <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text);
}

double ShellMicros(int count) {
  std::string loop = "i=0; while [ $i -lt " + std::to_string(count) + " ]; do " + kTrivial + "; i=$((i+1)); done";
  auto start = Clock::now();
  if (!RunShell(loop)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double RunnerMicros(int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    if (RunChildProcess(kTrivial, pid, output, error, run) != 1) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The steps the worker adds around the runner; a contender may leave some
// out, to tell what each costs among the runs rather than alone.
enum WorkerStep : unsigned {
  kRunTag = 1,           // the run tag in the child's environment
  kRegistry = 2,         // the run registry's lines (start, reaped, ended)
  kRecord = 4,           // the metrics, and the record in the day's history file
  kEveryStep = kRunTag | kRegistry | kRecord,
};

// What CTaskWorker::RunChild and WriteStatus add around the runner (the
// status statements aside): keep this in step with them.
bool WorkerRun(CRunRegistry& registry, unsigned steps = kEveryStep) {
  const std::string taskId = "bench-task";
  {
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    std::string tag = registry.NewTag();
    std::uint32_t registered = 0;
    if (steps & kRunTag) run.environment.push_back(std::string(kRunTagVariable) + "=" + tag);
    if (steps & kRegistry) {
      run.started = [&](std::uint32_t id, unsigned long long startTicks) {
        registry.Add(taskId, id, tag, "2024-01-01 00:00:00", startTicks);
        registered = id;
      };
    }
    tagRunRecord record;
    record.TaskId = taskId;
    record.TaskName = "bench";
    record.Start = std::chrono::system_clock::now();
    if (steps & kRecord) RecordRunStart(record.TaskId, record.TaskName);
    if (RunChildProcess(kTrivial, pid, output, error, run) != 1) return false;
    if (registered != 0) registry.Reaped(taskId, registered);
    record.ExitCode = run.exitStatus;
    record.OutputBytes = run.outputBytes;
    if (registered != 0) registry.Remove(taskId, registered);
    record.End = std::chrono::system_clock::now();
    record.Result = 1;
    if (steps & kRecord) RecordRunEnd(record);
  }
  return true;
}

double WorkerMicros(int count, CRunRegistry& registry, unsigned steps = kEveryStep) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!WorkerRun(registry, steps)) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double ThreadMicros(int count, CRunRegistry& registry) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    bool ok = false;
    std::thread([&] { ok = WorkerRun(registry); }).join();
    if (!ok) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Processor microseconds per call of `step`, `count` calls in a row.
double StepMicros(int count, const std::function<void()>& step);

// What each step that the worker adds to the runner costs alone, without a
// child (processor time per run, the median of `rounds` rounds).
void PrintStepCosts(CRunRegistry& registry, int rounds) {
  const std::string taskId = "bench-task";
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const unsigned long long selfTicks = ProcessStartTicks(self);
  tagRunRecord record;
  record.TaskId = taskId;
  record.TaskName = "bench";
  record.Start = std::chrono::system_clock::now();
  record.End = record.Start + std::chrono::milliseconds(1);
  record.ExitCode = 0;
  record.Result = 1;
  struct tagStep {
    const char* name;
    std::function<void()> step;
    std::vector<double> micros;
  };
  std::vector<tagStep> steps = {
      {"run tag and its environment entry",
       [&] {
         std::string entry = std::string(kRunTagVariable) + "=" + registry.NewTag();
         if (entry.empty()) std::abort();
       },
       {}},
      {"registry: the start's line and the end's", [&] {
         registry.Add(taskId, self, "tag", "2024-01-01 00:00:00", selfTicks);
         registry.Remove(taskId, self);
       }, {}},
      {"registry: the child's start time read from /proc", [&] {
         if (ProcessStartTicks(self) == 0) std::abort();
       }, {}},
      {"metrics: start and end", [&] {
         RecordRunStart(record.TaskId, record.TaskName);
         CMetrics::Instance().RunEnded(record.TaskId, record.TaskName, true, std::chrono::milliseconds(1), record.End);
       }, {}},
      {"history: the record as one line of JSON", [&] {
         if (RunRecordToJson(record).empty()) std::abort();
       }, {}},
      {"history: the record appended (its JSON too)", [&] { AppendToRunHistory(record); }, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (tagStep& s : steps) s.micros.push_back(StepMicros(200, s.step));
  }
  std::printf("steps alone, processor per run (median of %d rounds of 200):\n", rounds);
  for (tagStep& s : steps) std::printf("  %-44s %6.2f µs\n", s.name, Summarize(s.micros).median);
}

// Processor time (user and system) of this program and of its reaped
// children, in microseconds.
double CpuMicros() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return total;
}

double ThreadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double StepMicros(int count, const std::function<void()>& step) {
  double before = ThreadCpuMicros();
  for (int i = 0; i < count; ++i) step();
  return (ThreadCpuMicros() - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const int children = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int cpu = argc > 3 ? std::atoi(argv[3]) : 1;
  // A fourth argument names one contender, which then runs alone for all
  // the blocks (to be profiled, for example under `perf record`).
  const std::string only = argc > 4 ? argv[4] : "";
  if (!PinToCpu(cpu)) {
    std::fprintf(stderr, "cannot pin to CPU %d\n", cpu);
    return 1;
  }
  char folderTemplate[] = "/tmp/child_process_bench.XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) return 1;
  const std::string folder = folderTemplate;
  ConfigureRunHistory(folder + "/runs", 30, "bench");
  CRunRegistry registry(folder + "/runs.txt");

  struct tagContender {
    const char* name;
    std::function<double(int)> micros;
    std::vector<double> wall;  // per child, one per block
    std::vector<double> cpu;
  };
  std::vector<tagContender> contenders = {
      {"floor", FloorMicros, {}, {}},
      {"shell", ShellMicros, {}, {}},
      {"runner", RunnerMicros, {}, {}},
      {"worker", [&](int n) { return WorkerMicros(n, registry); }, {}, {}},
      {"thread", [&](int n) { return ThreadMicros(n, registry); }, {}, {}},
      {"+tag", [&](int n) { return WorkerMicros(n, registry, kRunTag); }, {}, {}},
      {"+reg", [&](int n) { return WorkerMicros(n, registry, kRegistry); }, {}, {}},
      {"+record", [&](int n) { return WorkerMicros(n, registry, kRecord); }, {}, {}},
  };
  enum { kFloor, kShell, kRunner, kWorker, kThread, kTagOnly, kRegistryOnly, kRecordOnly };
  struct tagRatio {
    const char* name;
    int over;
    int under;
    std::vector<double> wall;
    std::vector<double> cpu;
  };
  std::vector<tagRatio> ratios = {{"worker/floor", kWorker, kFloor, {}, {}},
                                  {"worker/shell", kWorker, kShell, {}, {}},
                                  {"runner/floor", kRunner, kFloor, {}, {}},
                                  {"runner/shell", kRunner, kShell, {}, {}},
                                  {"worker/runner", kWorker, kRunner, {}, {}},
                                  {"thread/floor", kThread, kFloor, {}, {}},
                                  {"+tag/runner", kTagOnly, kRunner, {}, {}},
                                  {"+reg/runner", kRegistryOnly, kRunner, {}, {}},
                                  {"+record/runner", kRecordOnly, kRunner, {}, {}}};
  if (!only.empty()) {
    for (tagContender& c : contenders) {
      if (only != c.name) continue;
      double cpuBefore = CpuMicros();
      double micros = c.micros(blocks * children);
      std::printf("%s alone: %d children, wall %.1f µs, processor %.1f µs per child\n", c.name, blocks * children,
                  micros / (blocks * children), (CpuMicros() - cpuBefore) / (blocks * children));
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return micros > 0 ? 0 : 1;
    }
    std::fprintf(stderr, "no contender %s\n", only.c_str());
    return 1;
  }
  const double loadBefore = LoadAverage();
  for (int block = 0; block < blocks; ++block) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      tagContender& c = contenders[(k + static_cast<size_t>(block)) % contenders.size()];
      double cpuBefore = CpuMicros();
      double micros = c.micros(children);
      double spent = CpuMicros() - cpuBefore;
      if (micros <= 0) {
        std::fprintf(stderr, "%s failed\n", c.name);
        return 1;
      }
      c.wall.push_back(micros / children);
      c.cpu.push_back(spent / children);
    }
    for (tagRatio& r : ratios) {
      r.wall.push_back(contenders[r.over].wall.back() / contenders[r.under].wall.back());
      r.cpu.push_back(contenders[r.over].cpu.back() / contenders[r.under].cpu.back());
    }
  }
  std::printf("%d blocks of %d children of %s each, all on CPU %d; load average %.1f before, %.1f after\n", blocks,
              children, kTrivial, cpu, loadBefore, LoadAverage());
  std::printf("per child (median, quartiles):\n");
  for (const tagContender& c : contenders) {
    tagRatioSummary w = Summarize(c.wall);
    tagRatioSummary p = Summarize(c.cpu);
    std::printf("  %-7s wall %7.1f µs (%.1f – %.1f)   processor %7.1f µs (%.1f – %.1f)\n", c.name, w.median, w.lower,
                w.upper, p.median, p.lower, p.upper);
  }
  std::printf("ratios, median (quartiles):\n");
  for (const tagRatio& r : ratios) {
    std::printf("  %-14s wall %s   processor %s\n", r.name, RatioText(Summarize(r.wall)).c_str(),
                RatioText(Summarize(r.cpu)).c_str());
  }
  PrintStepCosts(registry, 15);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

// The child-process runner against a shell doing the same work.
//
//  Capture: a child writes 200 MiB; the runner keeps its first MiB and
//  counts the rest, the shell pipes it into `cat >/dev/null`. Compare the
//  two wall times (bench/OutputCapture_bench.cpp takes turns and measures
//  the memory too).
//  CapturePlainLoop is the bare minimum of keeping that output in a string.
//  (The start and reap of a trivial child is child_process_bench's.)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench/ShellRun.h"
#include "tasks/ChildProcess.h"

extern char** environ;

namespace {

constexpr const char* kBigWriter = "head -c 209715200 /dev/zero";
constexpr std::size_t kBigSize = 209715200;

void BM_CaptureRunner(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    if (RunChildProcess(kBigWriter, pid, output, error, run) != 1 || run.outputBytes != kBigSize) {
      state.SkipWithError("the runner failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_CaptureRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CaptureShellPipe(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunShell(std::string(kBigWriter) + " | cat >/dev/null")) {
      state.SkipWithError("the shell failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_CaptureShellPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The least any in-process capture can do: the same child on a plain pipe,
// appended to a string. Shows how much of the runner's time is the cost of
// keeping the output rather than the runner's own.
void BM_CapturePlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", kBigWriter, nullptr};
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string output;
    char buffer[64 * 1024];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(count));
    ::close(ends[0]);
    if (spawned == 0) ::waitpid(child, nullptr, 0);
    if (output.size() != kBigSize) {
      state.SkipWithError("the plain loop failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_CapturePlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

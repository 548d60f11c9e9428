// The capture of a task's output that floods: a child writes 200 MiB.
//
// Time: the runner (which keeps the first MiB and reads and drops the rest)
// against `sh -c 'CHILD | cat >/dev/null'`, taking turns, medians of the
// rounds. Memory: the peak resident size of a fresh process that runs one
// such capture, with the default limit and with nothing dropped (what a
// capture that keeps everything costs).
//
// Usage: output_capture_bench [rounds]   (default 9)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench/ShellRun.h"
#include "tasks/ChildProcess.h"

namespace {

constexpr const char* kBigWriter = "head -c 209715200 /dev/zero";
constexpr std::uint64_t kBigSize = 209715200;

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Capture(std::size_t limit) {
  std::atomic<std::uint32_t> pid{0};
  std::string output;
  std::string error;
  tagChildRun run;
  run.outputLimit = limit;
  return RunChildProcess(kBigWriter, pid, output, error, run) == 1 && run.outputBytes == kBigSize;
}

// Prints the peak resident size in KiB of a fresh process that runs one
// capture (-1 when the capture failed).
void PrintPeakKib(std::size_t limit) {
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = Capture(limit);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", ok ? usage.ru_maxrss : -1L);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<double> runner;
  std::vector<double> shell;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!Capture(kDefaultOutputLimit)) return 1;
    runner.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    if (!RunShell(std::string(kBigWriter) + " | cat >/dev/null")) return 1;
    shell.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double r = Median(runner);
  double s = Median(shell);
  std::printf("capture 200 MiB, median of %d rounds: runner %.1f ms, shell pipe %.1f ms, ratio %.3f\n", rounds, r, s,
              r / s);
  std::printf("peak resident KiB of a process capturing 200 MiB, default limit: ");
  std::fflush(stdout);
  PrintPeakKib(kDefaultOutputLimit);
  std::printf("peak resident KiB of a process capturing 200 MiB, everything kept: ");
  std::fflush(stdout);
  PrintPeakKib(std::numeric_limits<std::size_t>::max());
  return 0;
}

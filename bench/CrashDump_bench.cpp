// Time to write a crash dump of a process with many threads: the crash
// program with 50 idle threads besides its main thread is killed with
// SIGSEGV from outside, and the time from the kill until the process has
// ended is taken, with the crash-dump handler and without it (the baseline:
// the system ending a process of that size). The difference is the dump.
//   crash_dump_bench [RUNS] [EXTRA_THREADS]

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double milliseconds = 0;
  std::uintmax_t dumpBytes = 0;
  bool ok = false;
};

Sample RunOnce(bool withHandler, int extraThreads) {
  Sample sample;
  char dirTemplate[] = "/tmp/crash_dump_bench_XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return sample;
  const std::string dir = dirTemplate;

  int out[2];
  if (pipe(out) != 0) return sample;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string program = VR_CRASH_VICTIM;
  std::string mode = "wait";
  std::string threads = std::to_string(extraThreads);
  std::string dirArg = dir;
  char* argv[] = {program.data(), mode.data(), dirArg.data(), threads.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!withHandler) env.emplace_back("VR_VICTIM_NO_HANDLER=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) {
    close(out[0]);
    return sample;
  }
  std::string text;
  char buffer[256];
  ssize_t got;
  while (text.find("ready\n") == std::string::npos && (got = read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  const auto start = std::chrono::steady_clock::now();
  kill(pid, SIGSEGV);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  close(out[0]);
  sample.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
  sample.ok = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  if (std::filesystem::exists(dir + "/dmp")) {
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/dmp")) sample.dumpBytes = entry.file_size();
  }
  std::filesystem::remove_all(dir);
  return sample;
}

void Report(const char* name, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.milliseconds < b.milliseconds; });
  const bool allOk = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.ok; });
  std::printf("%-16s min %7.2f ms  median %7.2f ms  max %7.2f ms  dump %ju bytes%s\n", name,
              samples.front().milliseconds, samples[samples.size() / 2].milliseconds,
              samples.back().milliseconds, samples.front().dumpBytes, allOk ? "" : "  (some runs failed)");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  const int extra = argc > 2 ? std::atoi(argv[2]) : 50;
  std::vector<Sample> with;
  std::vector<Sample> without;
  // Taking turns spreads the machine's other load over both.
  for (int i = 0; i < runs; ++i) {
    with.push_back(RunOnce(true, extra));
    without.push_back(RunOnce(false, extra));
  }
  std::printf("%d runs, %d threads besides the main thread\n", runs, extra);
  Report("with dump", with);
  Report("without handler", without);
  return 0;
}

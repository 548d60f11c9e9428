// Upload of a large dump to a server on loopback: throughput against the
// curl command line posting the same file to the same server, and the growth
// of this process's peak resident memory during one upload.
//
//   upload_bench [size in MiB, default 100] [runs, default 5]
//
// The server is the tests' recording server with bodies discarded. Each kind
// of transfer runs `runs` times, in turns; the medians are compared.
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bugreport/HttpFlieThread.h"
#include "bugreport/UploadEndpoint.h"
#include "tests/support/RecordingHttpServer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// Processor time (user and system) this process has used.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// curl posting the file: --data-binary reads it into memory first, -T
// streams it.
// Returns curl's exit status; `cpu` gets the processor time it used.
int RunCurl(const std::string& file, const std::string& url, const std::string& boundary, bool streamed,
            double& cpu) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Expect:",
                                   "-H", "Content-Type: multipart/form-data; boundary=" + boundary};
  if (streamed) {
    args.insert(args.end(), {"-X", "POST", "-T", file, url});
  } else {
    args.insert(args.end(), {"--data-binary", "@" + file, url});
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const long sizeMiB = argc > 1 ? std::atol(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  setenv("no_proxy", "127.0.0.1", 1);

  CRecordingHttpServer::tagOptions options;
  options.discardBody = true;
  CRecordingHttpServer server(options);
  if (!server.ready()) {
    std::fprintf(stderr, "server: %s\n", server.failure().c_str());
    return 1;
  }
  const std::string file = server.dir() + "/VovodeRoza_2015_20180131_20240315093000.dmp";
  {
    std::ofstream out(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (long mib = 0; mib < sizeMiB; ++mib) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 31 + static_cast<size_t>(mib)) & 0xff);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(file));

  CHttpFlieThread upload;
  tagUploadEndpoint endpoint;
  ParseUploadUrl(server.Url(), endpoint);
  upload.Server = endpoint.server;
  upload.Port = endpoint.port;
  upload.Object = endpoint.object;
  upload.FilePath = file;

  // libcurl's one-time set-up (TLS library included), which the first
  // upload of a process pays.
  const long beforeInit = StatusKb("VmRSS");
  ResetPeak();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const long initGrowth = StatusKb("VmHWM") - beforeInit;

  // The three kinds of transfer take turns, so that a change in the
  // machine's load touches all of them alike.
  std::vector<double> ours;
  std::vector<long> growth;
  std::vector<double> buffered;
  std::vector<double> streamed;
  std::vector<double> ourCpu, bufferedCpu, streamedCpu;
  for (int run = 0; run < runs; ++run) {
    const long before = StatusKb("VmRSS");
    const bool reset = ResetPeak();
    auto start = Clock::now();
    const double cpuBefore = OwnCpuSeconds();
    const int result = upload.Upload();
    ourCpu.push_back(OwnCpuSeconds() - cpuBefore);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    growth.push_back(reset ? StatusKb("VmHWM") - before : -1);
    if (result != 1) {
      std::fprintf(stderr, "upload %d failed\n", run + 1);
      return 1;
    }
    for (bool stream : {false, true}) {
      start = Clock::now();
      double cpu = 0;
      if (RunCurl(file, server.Url(), upload.Boundary, stream, cpu) != 0) {
        std::fprintf(stderr, "curl %d failed\n", run + 1);
        return 1;
      }
      (stream ? streamed : buffered).push_back(std::chrono::duration<double>(Clock::now() - start).count());
      (stream ? streamedCpu : bufferedCpu).push_back(cpu);
    }
  }

  const double ourRate = bytes / Median(ours) / (1 << 20);
  const double curlRate = bytes / Median(buffered) / (1 << 20);
  const double streamRate = bytes / Median(streamed) / (1 << 20);
  std::printf("file: %ld MiB, %d runs each, median\n", sizeMiB, runs);
  std::printf("upload thread:              %.3f s  %5.0f MiB/s              cpu %.3f s\n", Median(ours), ourRate,
              Median(ourCpu));
  std::printf("curl --data-binary @file:   %.3f s  %5.0f MiB/s  ratio %.2f  cpu %.3f s\n", Median(buffered), curlRate,
              ourRate / curlRate, Median(bufferedCpu));
  std::printf("curl -X POST -T file:       %.3f s  %5.0f MiB/s  ratio %.2f  cpu %.3f s\n", Median(streamed),
              streamRate, ourRate / streamRate, Median(streamedCpu));
  std::printf("(ratio: our throughput / curl's)\n");
  std::printf("peak resident growth: libcurl set-up %ld KiB; during an upload: first %ld KiB, later at most %ld KiB\n",
              initGrowth, growth[0], runs > 1 ? *std::max_element(growth.begin() + 1, growth.end()) : growth[0]);
  return 0;
}

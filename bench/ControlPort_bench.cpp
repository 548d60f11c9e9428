// Round trips on loopback: the control-port listener against socat's UDP
// echo server (`socat UDP4-LISTEN:<port>,bind=127.0.0.1 PIPE`), run side by
// side. For each server and request: round trips per second and the median
// latency, measured one request at a time by one client, after a warm-up.
// Loopback figures on a small machine swing with where the scheduler puts the
// threads, so the four measurements are taken in turn, in several rounds, and
// the median of the rounds is reported.
//
//   control_port_bench [round trips per measurement, default 10000] [rounds, default 5]
//
// The listener answers "RELOAD_TASK 1" by posting to a thread that stands in
// for the scheduler and ignores it; the database is not used. Needs socat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/ServerSocketThread.h"
#include "db/DbConnection.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskBoard.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the scheduler's messages and does nothing with them.
class IdleThread : public CMessageThread {};

int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

struct Result {
  double perSecond = 0;
  double medianMicros = 0;
  bool complete = false;
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~Client() { ::close(fd_); }

  bool RoundTrip(const std::string& request) {
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0) {
      return false;
    }
    char answer[512];
    return ::recv(fd_, answer, sizeof answer, 0) > 0;
  }

  Result Measure(const std::string& request, int count) {
    Result result;
    for (int i = 0; i < count / 10; ++i) {
      if (!RoundTrip(request)) return result;  // warm-up
    }
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const auto before = Clock::now();
      if (!RoundTrip(request)) return result;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::nth_element(micros.begin(), micros.begin() + count / 2, micros.end());
    result.perSecond = count / seconds;
    result.medianMicros = micros[static_cast<size_t>(count / 2)];
    result.complete = true;
    return result;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

pid_t StartSocat(int port) {
  const std::string listen = "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
  std::vector<std::string> args = {"socat", listen, "PIPE"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

double MedianOf(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // The listener, as the service starts it, with a stand-in scheduler.
  const ThreadId scheduler = BeginMessageThread<IdleThread>();
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db(settings, codePage);
  auto board = std::make_shared<CTaskBoard>(tagTaskEnvironment{});
  std::atomic<ThreadId> listenerThread{0};
  const int listenerPort = FreeUdpPort();
  if (StartServerSocketThread(listenerPort, scheduler, board, db, listenerThread) == 0) {
    std::fprintf(stderr, "the listener did not start\n");
    return 1;
  }

  const int socatPort = FreeUdpPort();
  const pid_t socat = StartSocat(socatPort);
  if (socat == 0) {
    std::fprintf(stderr, "socat cannot be started (apt-get install socat)\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // socat binds its port

  const std::string echo = "1\x01ping";
  const std::string reload = "RELOAD_TASK 1";
  Client toListener(listenerPort);
  Client toSocat(socatPort);
  struct Series {
    const char* server;
    const char* request;
    Client* client;
    const std::string* text;
    std::vector<Result> rounds;
  } series[] = {{"socat", "echo request", &toSocat, &echo, {}},
                {"listener", "echo request", &toListener, &echo, {}},
                {"socat", "RELOAD_TASK 1", &toSocat, &reload, {}},
                {"listener", "RELOAD_TASK 1", &toListener, &reload, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (Series& s : series) {
      const Result r = s.client->Measure(*s.text, count);
      if (!r.complete) {
        std::fprintf(stderr, "%s gave no answer to %s within 2 s\n", s.server, s.request);
        return 1;
      }
      s.rounds.push_back(r);
    }
  }
  std::printf("%d round trips per measurement, %d rounds, one client, loopback; medians of the rounds\n", count,
              rounds);
  std::printf("%-10s %-16s %14s %12s\n", "server", "request", "round trips/s", "median µs");
  double perSecond[4];
  for (int i = 0; i < 4; ++i) {
    std::vector<double> rates, latencies;
    for (const Result& r : series[i].rounds) {
      rates.push_back(r.perSecond);
      latencies.push_back(r.medianMicros);
    }
    perSecond[i] = MedianOf(rates);
    std::printf("%-10s %-16s %14.0f %12.1f\n", series[i].server, series[i].request, perSecond[i],
                MedianOf(latencies));
  }
  std::printf("ratio listener/socat, round trips per second: echo request %.2f, RELOAD_TASK 1 %.2f\n",
              perSecond[1] / perSecond[0], perSecond[3] / perSecond[2]);

  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  StopServerSocketThread(listenerThread);
  PostThreadMessage(scheduler, WM_QUIT, 0, 0);
  ThreadEndedEvent.WaitFor(scheduler);
  return 0;
}

// Round trips on loopback: the control-port listener against the least a UDP
// echo server can do (bench/floor/udp_echo_floor.c), asked in alternating
// blocks with the CPU placement fixed.
//
// The listener runs in this program as the service starts it, with the
// datagram gate fully on (an allow list, here 127.0.0.0/8, and the flood
// count, with a limit no block reaches), and a stand-in scheduler thread
// that takes the reload messages and does nothing with them (no database).
// The floor echo server, the listener and the stand-in all run on the
// servers' CPU. One client sends one request at a time, first from that
// same CPU (every round trip then costs the processor time of both sides:
// a CPU cost), then from the other CPU (the round trip then waits for the
// servers' thread to wake: a wake-up bound). For each placement and each
// request (the echo request `1` 0x01 `ping`, `RELOAD_TASK 1`,
// `RELOAD_ALL_TASK`), the two servers are asked in blocks of <round trips>,
// taking turns (the one that goes first changes from block to block); each
// pair of blocks gives one ratio listener/floor of round trips per second.
// The median of the ratios and their quartiles are printed, with the
// median time of one round trip on each side.
//
//   control_port_bench [blocks, default 60] [round trips per block, default 500]
//                      [servers' CPU, default 1] [other CPU, default 0]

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

#include "bench/BlockRatio.h"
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

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~Client() { ::close(fd_); }

  bool RoundTrip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), 0) < 0) return false;
    char answer[512];
    return ::recv(fd_, answer, sizeof answer, 0) > 0;
  }

  // Seconds for `count` round trips one after another; negative when an
  // answer did not come within 2 s.
  double Block(const std::string& request, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!RoundTrip(request)) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  int fd_ = -1;
};

pid_t StartFloor(int port) {
  const std::string portText = std::to_string(port);
  const char* argv[] = {VR_UDP_ECHO_FLOOR, portText.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
  const int serverCpu = argc > 3 ? std::atoi(argv[3]) : 1;
  const int otherCpu = argc > 4 ? std::atoi(argv[4]) : 0;

  // Every thread made from here on, and the floor server, inherit the
  // servers' CPU.
  if (!PinToCpu(serverCpu)) {
    std::fprintf(stderr, "cannot pin to CPU %d\n", serverCpu);
    return 1;
  }
  const ThreadId scheduler = BeginMessageThread<IdleThread>();
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db(settings, codePage);
  auto board = std::make_shared<CTaskBoard>(tagTaskEnvironment{});
  tagControlSettings control;
  control.allowEveryone = false;
  std::string badEntry;
  ParseAddressRanges("127.0.0.0/8", control.allowFrom, badEntry);
  control.maxDatagramsPerSecond = 1000000000;
  std::atomic<ThreadId> listenerThread{0};
  const int listenerPort = FreeUdpPort();
  if (StartServerSocketThread(listenerPort, scheduler, board, db, listenerThread, control) == 0) {
    std::fprintf(stderr, "the listener did not start\n");
    return 1;
  }
  const int floorPort = FreeUdpPort();
  const pid_t floor = StartFloor(floorPort);
  if (floor == 0) {
    std::fprintf(stderr, "the floor server cannot be started\n");
    return 1;
  }

  Client toListener(listenerPort);
  Client toFloor(floorPort);
  // Until the floor has bound its port, its answers do not come.
  for (int i = 0; i < 100 && toFloor.Block("1\x01ping", 1) < 0; ++i) {
  }

  const std::string requests[] = {"1\x01ping", "RELOAD_TASK 1", "RELOAD_ALL_TASK"};
  const char* names[] = {"echo request", "RELOAD_TASK 1", "RELOAD_ALL_TASK"};
  const double loadBefore = LoadAverage();
  std::printf("%d blocks of %d round trips per server, placement and request; servers on CPU %d\n", blocks, count,
              serverCpu);
  for (int placement = 0; placement < 2; ++placement) {
    const int clientCpu = placement == 0 ? serverCpu : otherCpu;
    PinToCpu(clientCpu);
    std::printf("client on CPU %d (%s):\n", clientCpu,
                placement == 0 ? "the servers' CPU: processor cost" : "another CPU: wake-up bound");
    for (int r = 0; r < 3; ++r) {
      // Warm-up: the first round trips fill caches and set up the path.
      toListener.Block(requests[r], count / 5);
      toFloor.Block(requests[r], count / 5);
      std::vector<double> ratios, listenerMicros, floorMicros;
      for (int block = 0; block < blocks; ++block) {
        double listenerSeconds = 0;
        double floorSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn == 0) == (block % 2 == 0)) {
            listenerSeconds = toListener.Block(requests[r], count);
          } else {
            floorSeconds = toFloor.Block(requests[r], count);
          }
        }
        if (listenerSeconds <= 0 || floorSeconds <= 0) {
          std::fprintf(stderr, "%s: no answer within 2 s\n", listenerSeconds <= 0 ? "listener" : "floor");
          return 1;
        }
        ratios.push_back(floorSeconds / listenerSeconds);
        listenerMicros.push_back(listenerSeconds * 1e6 / count);
        floorMicros.push_back(floorSeconds * 1e6 / count);
      }
      std::printf("  %-16s listener %5.2f µs, floor %5.2f µs per round trip; ratio listener/floor %s\n", names[r],
                  Summarize(listenerMicros).median, Summarize(floorMicros).median,
                  RatioText(Summarize(ratios)).c_str());
    }
  }
  std::printf("load average %.1f before, %.1f after\n", loadBefore, LoadAverage());

  ::kill(floor, SIGTERM);
  ::waitpid(floor, nullptr, 0);
  StopServerSocketThread(listenerThread);
  PostThreadMessage(scheduler, WM_QUIT, 0, 0);
  ThreadEndedEvent.WaitFor(scheduler);
  return 0;
}

// The runner used from several threads at once: kills from other threads,
// concurrent runs, and descriptors opened by other threads while children
// start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tasks/ChildProcess.h"
#include "tasks/ChildProcessTestChild.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ChildProcessThreadsTest : public ::testing::Test {
 protected:
  std::vector<std::string> LogMessages() const { return folder_.Log(); }

  static std::string Helper(const std::string& arguments) { return std::string("\"") + VR_CHILD_HELPER + "\" " + arguments; }

  CTestLogFolder folder_;
};

// The name the process `pid` runs under, empty when it is gone.
std::string ProcessName(std::uint32_t pid) {
  std::string name = ReadFileText("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST_F(ChildProcessThreadsTest, HangingChildIsReleasedByAKillFromAnotherThread) {
  // The child keeps its output open and never ends: only a kill from another
  // thread can end the run, which must then finish normally.
  const std::string commandLine = "/bin/sh -c \"echo started; exec sleep 600\"";
  std::atomic<std::uint32_t> pid{0};
  std::string output;
  std::string error;
  int result = -1;
  std::thread runner([&] { result = RunChildProcess(commandLine, pid, 1, output, error); });

  std::uint32_t id = 0;
  for (int i = 0; i < 1000 && (id == 0 || ProcessName(id) != "sleep"); ++i) {
    std::this_thread::sleep_for(10ms);
    if (id == 0) id = pid.load();
  }
  ASSERT_NE(id, 0u) << "the id was not published while the output was being read";
  EXPECT_EQ(KillChildProcess(pid), 1);
  runner.join();

  EXPECT_EQ(result, 1) << error;
  EXPECT_EQ(output, "started\n");
  EXPECT_EQ(pid.load(), 0u);
  std::string id_text = std::to_string(id);
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(messages, (std::vector<std::string>{"进程（" + id_text + ":" + commandLine + "）开始执行",
                                                "子进程（" + id_text + "）被强制结束",
                                                "进程(" + id_text + ":" + commandLine + ")退出代码：89"}));
}

TEST_F(ChildProcessThreadsTest, KillsRacingWithTheEndOfARunAreHarmless) {
  // A killer hammers the run's id slot while short children start and end;
  // whichever wins, the run ends normally and no other process is hit.
  for (int round = 0; round < 20; ++round) {
    std::atomic<std::uint32_t> pid{0};
    std::atomic<bool> done{false};
    std::atomic<int> kills{0};
    std::thread killer([&] {
      while (!done.load()) kills += KillChildProcess(pid);
    });
    std::string output;
    std::string error;
    EXPECT_EQ(RunChildProcess("/bin/echo hello", pid, 1, output, error), 1) << error;
    done = true;
    killer.join();
    EXPECT_TRUE(output == "hello\n" || (output.empty() && kills.load() == 1)) << "output: " << output;
    EXPECT_LE(kills.load(), 1);
    EXPECT_EQ(pid.load(), 0u);
  }
}

TEST_F(ChildProcessThreadsTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kRunners = 4;
  std::vector<std::string> outputs(kRunners);
  std::vector<int> results(kRunners, -1);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.emplace_back([&, i] {
      std::atomic<std::uint32_t> pid{0};
      std::string error;
      results[i] = RunChildProcess(Helper("pattern " + std::to_string(100000 + i)), pid, 1, outputs[i], error);
    });
  }
  for (std::thread& runner : runners) runner.join();
  for (int i = 0; i < kRunners; ++i) {
    EXPECT_EQ(results[i], 1);
    EXPECT_TRUE(outputs[i] == TestPattern(100000 + static_cast<size_t>(i))) << "runner " << i;
  }
}

TEST_F(ChildProcessThreadsTest, DescriptorsOpenedByOtherThreadsNeverReachTheChild) {
  // Other threads keep opening descriptors without close-on-exec; a child
  // started meanwhile must still see nothing but 0, 1 and 2.
  std::atomic<bool> stop{false};
  std::vector<std::thread> openers;
  for (int i = 0; i < 2; ++i) {
    openers.emplace_back([&] {
      while (!stop.load()) {
        int fd = ::open("/dev/null", O_RDONLY);
        int ends[2];
        bool piped = ::pipe(ends) == 0;
        if (fd >= 0) ::close(fd);
        if (piped) {
          ::close(ends[0]);
          ::close(ends[1]);
        }
      }
    });
  }
  for (int run = 0; run < 30; ++run) {
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    ASSERT_EQ(RunChildProcess(Helper("fds"), pid, 1, output, error), 1) << error;
    size_t lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
    EXPECT_EQ(lines, 3u) << output;
    EXPECT_TRUE(output.starts_with("0 /dev/null\n1 pipe:[")) << output;
  }
  stop = true;
  for (std::thread& opener : openers) opener.join();
}

}  // namespace

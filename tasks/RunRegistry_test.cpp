#include "tasks/RunRegistry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tasks/ChildProcess.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

// A `sleep 300` of this test, with `extra` added to its environment.
pid_t StartSleeper(const std::string& extra = "") {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  if (!extra.empty()) entries.push_back(extra);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/bin/sleep", "300", nullptr};
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
  // posix_spawn returns once the child has begun its exec, before the new
  // program's environment is in place: until then the child cannot be found
  // by it.
  if (!extra.empty()) {
    bool visible = false;
    for (int i = 0; i < 2000 && !visible; ++i) {
      std::string environment = ReadFileText("/proc/" + std::to_string(child) + "/environ");
      for (size_t at = 0; at < environment.size() && !visible; at = environment.find('\0', at) + 1) {
        visible = environment.compare(at, extra.size() + 1, extra + '\0') == 0;
        if (environment.find('\0', at) == std::string::npos) break;
      }
      if (!visible) ::usleep(10000);
    }
    EXPECT_TRUE(visible) << "the sleeper's environment never showed " << extra;
  }
  return child;
}

void EndAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The task ids and recorded starts of what TakeEnded handed back.
std::vector<std::string> Described(const std::vector<tagEndedRun>& runs) {
  std::vector<std::string> described;
  for (const tagEndedRun& run : runs) described.push_back(run.taskId + "@" + run.startText);
  return described;
}

// True once `child` has ended, within 20 s (reaped by this call).
bool Ends(pid_t child) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(RunRegistryTest, TheNextInstanceKnowsWhichEarlierRunsGoOnAndRepairsTheEndedOnce) {
  TempDir dir;
  const std::string path = dir.path() + "/Tessel_Task.runs";
  pid_t running = StartSleeper();
  pid_t ended = StartSleeper();
  pid_t reused = StartSleeper();
  std::string endedTag;
  {
    CRunRegistry first(path);
    first.Add("going on", running, first.NewTag());
    endedTag = first.NewTag();
    first.Add("ended", ended, endedTag, "2026-12-13 10:00:00");
    first.Add("finished", reused, first.NewTag());
    first.Remove("finished", static_cast<std::uint32_t>(reused));  // ended normally, row written
    EXPECT_FALSE(first.EarlierRunGoesOn("going on")) << "this instance's own runs are not earlier runs";
  }
  // The first instance is killed: the child of "ended" died with it, but
  // something it started (carrying the run's tag) still runs.
  EndAndReap(ended);
  pid_t leftBehind = StartSleeper(std::string(kRunTagVariable) + "=" + endedTag);

  CRunRegistry second(path);
  struct Case {
    const char* taskId;
    bool goesOn;
  };
  for (const Case& c : {Case{"going on", true}, Case{"ended", false}, Case{"finished", false}, Case{"unknown", false}}) {
    EXPECT_EQ(second.EarlierRunGoesOn(c.taskId), c.goesOn) << c.taskId;
  }
  EXPECT_EQ(Described(second.TakeEnded()), std::vector<std::string>{"ended@2026-12-13 10:00:00"})
      << "the start its row recorded comes back with it";
  EXPECT_TRUE(Ends(leftBehind)) << "what the ended run left behind must go";
  EXPECT_TRUE(second.TakeEnded().empty()) << "an ended run is repaired once";

  // A third instance still sees the run that goes on; once it has ended,
  // it is handed back for repair.
  CRunRegistry third(path);
  EXPECT_TRUE(third.EarlierRunGoesOn("going on"));
  EXPECT_TRUE(third.TakeEnded().empty());
  EndAndReap(running);
  EXPECT_FALSE(third.EarlierRunGoesOn("going on"));
  EXPECT_EQ(Described(third.TakeEnded()), std::vector<std::string>{"going on@"});
  EXPECT_TRUE(CRunRegistry(path).TakeEnded().empty());
  EndAndReap(reused);
}

TEST(RunRegistryTest, AProcessIdGivenToAnotherProcessIsNotTheRun) {
  TempDir dir;
  const std::string path = dir.path() + "/runs";
  pid_t stranger = StartSleeper();
  // An earlier instance's line for a child with this id but another start.
  WriteFileText(path, "7461736b " + std::to_string(stranger) + " 1 " +
                          ReadFileText("/proc/sys/kernel/random/boot_id").substr(0, 36) + " 1.2.3\n");
  CRunRegistry registry(path);
  EXPECT_FALSE(registry.EarlierRunGoesOn("task"));
  EXPECT_EQ(Described(registry.TakeEnded()), std::vector<std::string>{"task@"})
      << "a line of an older version (no recorded start) still reads";
  EXPECT_EQ(::kill(stranger, 0), 0) << "an unrelated process was touched";
  EndAndReap(stranger);
}

// The runner tells the child's start time without reading /proc whenever
// it can; what it tells is what /proc shows, so the next instance knows the
// run's process from a process that was given its id later.
TEST(RunRegistryTest, TheStartTimeTheRunnerTellsIsTheOneTheNextInstanceReads) {
  TempDir dir;
  const std::string path = dir.path() + "/runs";
  CRunRegistry registry(path);
  int told = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    run.cancelled = &cancelled;
    std::uint32_t child = 0;
    bool goesOn = false;
    run.started = [&](std::uint32_t id, unsigned long long startTicks) {
      child = id;
      if (startTicks != 0) {
        ++told;
        EXPECT_EQ(startTicks, ProcessStartTicks(id));
      }
      registry.Add("task", id, registry.NewTag(), "", startTicks);
      goesOn = CRunRegistry(path).EarlierRunGoesOn("task");
      cancelled = true;  // the runner ends the sleeper once this returns
    };
    ASSERT_EQ(RunChildProcess("/bin/sleep 30", pid, output, error, run), 1);
    EXPECT_TRUE(goesOn);
    EXPECT_TRUE(run.killed);
    registry.Remove("task", child);
    EXPECT_FALSE(CRunRegistry(path).EarlierRunGoesOn("task"));
  }
  // A start falls on the edge of a clock tick only now and then.
  EXPECT_GT(told, 0);
}

}  // namespace

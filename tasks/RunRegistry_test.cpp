#include "tasks/RunRegistry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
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

// Lines of this version and of the versions before it: a run line with or
// without the recorded start and the mark of a run that outlives the
// service, a run of no task, the mark of a reap and the strike-out.
TEST(RunRegistryTest, TheLinesOfEveryVersionAreReadWithTheirMarks) {
  const std::string boot = "b00t";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> listed;  // "<task>/<pid>/<start>/<o|->/<r|->"
  } cases[] = {
      {"older: ends after the tag", "7461736b 12 5 " + boot + " 1.2.3\n", {"task/12//-/-"}},
      {"older: ends after the start", "7461736b 12 5 " + boot + " 1.2.3 3130\n", {"task/12/10/-/-"}},
      {"outlives", "7461736b 12 5 " + boot + " 1.2.3 3130 o\n", {"task/12/10/o/-"}},
      {"no task", "* 12 5 " + boot + " 1.2.3 - -\n", {"/12//-/-"}},
      {"reaped", "7461736b 12 5 " + boot + " 1.2.3 - -\n7461736b 13 5 " + boot + " 1.2.4 - -\nr 7461736b 12 5\n",
       {"task/12//-/r", "task/13//-/-"}},
      {"reaped, another start", "7461736b 12 5 " + boot + " 1.2.3 - -\nr 7461736b 12 6\n", {"task/12//-/-"}},
      {"struck out", "7461736b 12 5 " + boot + " 1.2.3 - -\nr 7461736b 12 5\n- 7461736b 12 5\n", {}},
      {"no task struck out", "* 12 5 " + boot + " 1.2.3 - -\n- * 12 5\n", {}},
      {"last line cut short", "7461736b 12 5 " + boot + " 1.2.3 - -\n- 7461736b 12 5", {"task/12//-/-"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> listed;
    for (const tagListedRun& run : ReadListedRuns(c.text)) {
      listed.push_back(run.taskId + "/" + std::to_string(run.pid) + "/" + run.startText + "/" +
                       (run.outlives ? "o" : "-") + "/" + (run.reaped ? "r" : "-"));
    }
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

// A run whose child was reaped no longer goes on, whatever has its process
// id now, but its row is still repaired by the next instance when the
// service died before writing it; a run of no task has no row, but what
// carries its tag is ended all the same. The marks survive the file's
// rewrite.
TEST(RunRegistryTest, AReapedRunNoLongerGoesOnButItsRowIsStillRepaired) {
  TempDir dir;
  const std::string path = dir.path() + "/runs";
  pid_t holder = StartSleeper();
  pid_t script = StartSleeper();
  std::string scriptTag;
  {
    CRunRegistry first(path);
    first.Add("reaped", holder, first.NewTag(), "2026-12-13 10:00:00");
    first.Reaped("reaped", holder);  // its row waits for the database
    scriptTag = first.NewTag();
    first.Add("", script, scriptTag);  // a script run by its path, killed with the service
    // Enough ended runs to have the file rewritten.
    for (int run = 0; run < 1100; ++run) {
      first.Add("done", holder, first.NewTag());
      first.Reaped("done", holder);
      first.Remove("done", holder);
    }
  }
  EXPECT_LT(ReadFileText(path).size(), 65536u) << "the file was never rewritten";
  EndAndReap(script);
  pid_t leftBehind = StartSleeper(std::string(kRunTagVariable) + "=" + scriptTag);
  CRunRegistry second(path);
  EXPECT_FALSE(second.EarlierRunGoesOn("reaped")) << "the id of a reaped child is not the run's";
  EXPECT_EQ(Described(second.TakeEnded()), std::vector<std::string>{"reaped@2026-12-13 10:00:00"});
  EXPECT_TRUE(Ends(leftBehind)) << "what the script run left behind must go";
  EXPECT_EQ(::kill(holder, 0), 0);
  EndAndReap(holder);
}

// On a full disk a line goes into the runs file whole or not at all: a
// line cut short would glue the next one to it once there is space again,
// and a lost or glued strike-out reads as a run that goes on.
TEST(RunRegistryTest, OnAFullDiskEveryLineIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const std::string path = dir.path() + "/runs";
  const std::string filler = dir.path() + "/filler";
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  {
    CRunRegistry registry(path);
    registry.Add("before", self, registry.NewTag());
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    // Until the file's last page is full, and beyond: what does not fit is
    // not written at all.
    for (int run = 0; run < 100; ++run) {
      const std::string task = "full" + std::to_string(run);
      registry.Add(task, self, registry.NewTag(), "2026-12-13 10:00:00");
      registry.Reaped(task, self);
    }
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    registry.Add("after", self, registry.NewTag());
    registry.Reaped("after", self);
  }
  const std::string text = ReadFileText(path);
  ASSERT_TRUE(text.ends_with("\n"));
  static const std::regex kRun("[0-9a-f]+ [0-9]+ [0-9]+ \\S+ [0-9.]+ [0-9a-f-]+ [o-]");
  static const std::regex kMark("[r-] [0-9a-f]+ [0-9]+ [0-9]+");
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(line, kRun) || std::regex_match(line, kMark)) << line;
    ++lines;
  }
  std::vector<std::string> tasks;
  for (const tagListedRun& run : ReadListedRuns(text)) tasks.push_back(run.taskId + (run.reaped ? " reaped" : ""));
  ASSERT_GE(tasks.size(), 2u);
  EXPECT_EQ(tasks.front(), "before");
  EXPECT_EQ(tasks.back(), "after reaped");
  EXPECT_LT(tasks.size(), 102u) << "the disk was never full";
  std::cout << lines << " whole lines, " << 102 - tasks.size() << " runs lost to the full disk\n";
}

}  // namespace

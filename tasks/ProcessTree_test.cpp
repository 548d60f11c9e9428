// A run owns the whole tree of processes its child starts: grandchildren
// that keep the output open, time-outs counted from the start, kills from
// other threads, children that die with the service, and detached orphans
// that come back to the service as their reaper.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tasks/ChildProcess.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Waits until the file holds a whole line, and gives its number.
pid_t PidWrittenTo(const std::string& file, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::string text = ReadFileText(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// True once process `id` has ended (or is a zombie), within `limit`.
bool ProcessEnds(pid_t id, std::chrono::milliseconds limit = 20s) {
  int pidfd = ::pidfd_open(id, 0);
  if (pidfd < 0) return errno == ESRCH;
  pollfd ready{pidfd, POLLIN, 0};
  bool ended = ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
  ::close(pidfd);
  return ended;
}

bool ProcessRuns(pid_t id) { return !ProcessEnds(id, 0ms); }

void EndProcess(pid_t id) {
  if (id > 0) ::kill(id, SIGKILL);
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  std::string File(const char* name) const { return folder_.root + "/" + name; }

  // Runs `script` with /bin/sh as a run with this time-out and a grace of
  // 300 ms after the child's end (the rest of `run` as given).
  static int RunScript(const std::string& script, std::chrono::milliseconds timeout, tagChildRun& run,
                       std::string& output, std::string& error) {
    std::atomic<std::uint32_t> pid{0};
    run.timeout = timeout;
    run.exitGrace = 300ms;
    int result = RunChildProcess("/bin/sh -c \"" + script + "\"", pid, output, error, run);
    EXPECT_EQ(pid.load(), 0u) << "the run must reap its child in every case";
    return result;
  }

  CTestLogFolder folder_;
};

TEST_F(ProcessTreeTest, WhatTheChildStartedEndsWithTheRun) {
  // Each child starts a grandchild in its own group that writes its id to
  // a file and sleeps; whatever way the run ends, the grandchild goes too.
  // A grandchild that shares the output cannot hold the run up beyond the
  // short grace after the child's end, nor past the time-out.
  const std::string grandchild = "sleep 300 & echo $! >'" + File("grandchild") + "'; ";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    int result;
    const char* output;
  };
  const Case cases[] = {
      {"child ends, grandchild keeps the pipe", grandchild + "echo +OK", 600s, 1, "+OK\n"},
      {"child ends, grandchild without the pipe", "sleep 300 >/dev/null 2>&1 & echo $! >'" + File("grandchild") +
                                                      "'; echo +OK", 600s, 1, "+OK\n"},
      {"time-out while the child writes nothing", grandchild + "echo before; sleep 300", 500ms, 0, "before\n"},
      {"time-out after the child closed its output", grandchild + "echo before; exec >&- 2>&-; sleep 300", 500ms,
       0, "before\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File("grandchild").c_str());
    std::string output;
    std::string error;
    tagChildRun run;
    int result = RunScript(c.script, c.timeout, run, output, error);
    pid_t left = PidWrittenTo(File("grandchild"));
    EXPECT_EQ(result, c.result) << error;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(error, c.result == 0 ? kProcessTimeoutText : "");
    ASSERT_NE(left, 0);
    EXPECT_TRUE(ProcessEnds(left)) << "the grandchild outlived the run";
    EXPECT_FALSE(run.killed) << "nobody killed this run";
    EndProcess(left);
  }
}

TEST_F(ProcessTreeTest, OutputThatNeverStopsHoldsNoRunUp) {
  // A writer that never pauses keeps the pipe from ever running dry: the
  // run still ends at its time-out, or once the grace after the child's end
  // is over, and the writer goes with the run.
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    int result;
  };
  const Case cases[] = {
      {"the child writes until its time-out", "echo $$ >'" + File("writer") + "'; exec yes", 500ms, 0},
      {"a grandchild writes after the child's end", "yes & echo $! >'" + File("writer") + "'; echo +OK", 600s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File("writer").c_str());
    std::string output;
    std::string error;
    tagChildRun run;
    run.outputLimit = 4096;
    int result = RunScript(c.script, c.timeout, run, output, error);
    pid_t writer = PidWrittenTo(File("writer"));
    EXPECT_EQ(result, c.result) << error;
    EXPECT_EQ(error, c.result == 0 ? kProcessTimeoutText : "");
    EXPECT_EQ(output.size(), 4096u) << "the beginning is kept up to the limit";
    EXPECT_GT(run.outputBytes, output.size()) << "the rest is read and counted";
    ASSERT_NE(writer, 0);
    EXPECT_TRUE(ProcessEnds(writer)) << "the writer outlived the run";
    EndProcess(writer);
  }
}

TEST_F(ProcessTreeTest, AKillFromAnotherThreadEndsTheWholeGroup) {
  std::atomic<std::uint32_t> pid{0};
  std::string output;
  std::string error;
  tagChildRun run;
  int result = -1;
  std::thread runner([&] {
    result = RunChildProcess("/bin/sh -c \"sleep 300 & echo $! >'" + File("grandchild") + "'; printf +OK; wait\"",
                             pid, output, error, run);
  });
  pid_t left = PidWrittenTo(File("grandchild"));
  ASSERT_NE(left, 0);
  EXPECT_EQ(KillChildProcess(pid), 1);
  runner.join();
  EXPECT_EQ(result, 1) << error;
  EXPECT_TRUE(run.killed) << "a killed run must say so, whatever it printed";
  EXPECT_EQ(output, "+OK");
  EXPECT_TRUE(ProcessEnds(left));
  EndProcess(left);
}

// Runs `body` in a process of its own and gives its exit status: what a
// test does there (a process that dies, a reaper of orphans) cannot touch
// the test process.
int InOwnProcess(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ProcessTreeTest, ChildrenDieWithTheServiceUnlessTheyOutliveIt) {
  for (bool outlives : {false, true}) {
    SCOPED_TRACE(outlives ? "outlives the service" : "dies with the service");
    ::unlink(File("child").c_str());
    // The "service" starts a run and is killed while the run goes on.
    pid_t service = ::fork();
    if (service == 0) {
      std::atomic<std::uint32_t> pid{0};
      std::string output;
      std::string error;
      tagChildRun run;
      run.outlivesService = outlives;
      RunChildProcess("/bin/sh -c \"echo $$ >'" + File("child") + "'; exec sleep 300\"", pid, output, error, run);
      ::_exit(0);
    }
    pid_t child = PidWrittenTo(File("child"));
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    ASSERT_NE(child, 0);
    if (outlives) {
      EXPECT_FALSE(ProcessEnds(child, 500ms)) << "an automatic task's child must survive the service";
      std::string environ = ReadFileText("/proc/" + std::to_string(child) + "/environ");
      EXPECT_NE(environ.find(std::string(kOutlivesServiceVariable) + "=1"), std::string::npos);
    } else {
      EXPECT_TRUE(ProcessEnds(child)) << "the child outlived the service";
    }
    EndProcess(child);
  }
}

TEST_F(ProcessTreeTest, DetachedOrphansComeBackAndAreEndedAtStopUnlessMarked) {
  // A script that starts a daemon in a session of its own and ends: the
  // daemon leaves the run's group, so only its reaper can find it.
  const std::string detach = "/bin/sh -c \"setsid sh -c 'echo $$ >" + File("daemon") +
                             "; exec sleep 300' </dev/null >/dev/null 2>&1 & while [ ! -s " + File("daemon") +
                             " ]; do sleep 0.05; done; echo +OK\"";
  for (bool outlives : {false, true}) {
    SCOPED_TRACE(outlives ? "started by an automatic task" : "started by an ordinary task");
    ::unlink(File("daemon").c_str());
    int status = InOwnProcess([&] {
      if (!BecomeChildSubreaper()) return 10;
      std::atomic<std::uint32_t> pid{0};
      std::string output;
      std::string error;
      tagChildRun run;
      run.outlivesService = outlives;
      if (RunChildProcess(detach, pid, output, error, run) != 1 || output != "+OK\n") return 11;
      pid_t daemon = PidWrittenTo(File("daemon"));
      if (daemon == 0 || !ProcessRuns(daemon)) return 12;
      // Once its parent has gone, the daemon is this process's child.
      bool adopted = false;
      for (int i = 0; i < 2000 && !adopted; ++i) {
        std::string stat = ReadFileText("/proc/" + std::to_string(daemon) + "/stat");
        size_t close = stat.rfind(')');
        long parent = 0;
        char state = 0;
        if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent);
        adopted = parent == ::getpid();
        if (!adopted) std::this_thread::sleep_for(10ms);
      }
      if (!adopted) return 13;
      int ended = EndAdoptedProcesses();
      if (outlives) {
        bool kept = ended == 0 && ProcessRuns(daemon);
        EndProcess(daemon);
        return kept ? 0 : 14;
      }
      if (ended != 1 || !ProcessEnds(daemon, 0ms)) return 15;
      // Ended and reaped: nothing of it is left.
      return ::pidfd_open(daemon, 0) < 0 && errno == ESRCH ? 0 : 16;
    });
    EXPECT_EQ(status, 0);
    pid_t daemon = static_cast<pid_t>(std::atol(ReadFileText(File("daemon")).c_str()));
    EndProcess(daemon);
  }
}

}  // namespace

#include "tasks/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/SignalDispositions.h"
#include "tasks/ChildProcessTestChild.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kUntouchedPid = 4242424242u;

// Descriptors of this process, not counting the one used to list them.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Waits up to `limit` for the process behind `pidfd` to end.
bool EndsWithin(int pidfd, std::chrono::milliseconds limit) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
}

// True when some child of this process has ended and not been reaped.
bool UnreapedChildLeft() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children at all
  return info.si_pid != 0;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The children's input stays open for the life of the process.
    ASSERT_GE(ChildInputDescriptor(), 3);
    descriptorsBefore_ = OpenDescriptors();
  }

  void TearDown() override {
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore_) << "a descriptor was leaked or closed twice";
    EXPECT_FALSE(UnreapedChildLeft());
  }

  std::vector<std::string> LogMessages() const { return folder_.Log(); }

  static std::string Helper(const std::string& arguments) { return std::string("\"") + VR_CHILD_HELPER + "\" " + arguments; }

  // Runs `commandLine` and expects it to succeed.
  std::string RunOk(const std::string& commandLine, std::chrono::milliseconds timeout = 10s) {
    std::atomic<std::uint32_t> pid{0};
    std::string output = "stale";
    std::string error = "untouched";
    EXPECT_EQ(RunChildProcess(commandLine, pid, timeout, output, error), 1) << commandLine;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(pid.load(), 0u) << "the id of a reaped child must not stay published";
    return output;
  }

  // The process id the child wrote into `file` ("echo $$ >file").
  std::uint32_t PidFromFile(const std::string& file) const {
    return static_cast<std::uint32_t>(std::stoul(ReadFileText(folder_.root + "/" + file)));
  }

  CTestLogFolder folder_;
  std::vector<int> descriptorsBefore_;
};

TEST_F(ChildProcessTest, ChildPrintingOkIsCapturedAndLogged) {
  std::string commandLine = "/bin/sh -c \"echo $$ >'" + folder_.root + "/pid'; printf +OK\"";
  EXPECT_EQ(RunOk(commandLine), "+OK");
  std::string pid = std::to_string(PidFromFile("pid"));
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"进程（" + pid + ":" + commandLine + "）开始执行",
                                                     "进程(" + pid + ":" + commandLine + ")退出代码：0"}));
}

TEST_F(ChildProcessTest, ExitCodeIsLoggedInHexAndNeverDecidesTheResult) {
  struct Case {
    const char* script;
    const char* loggedCode;
  };
  const Case cases[] = {
      {"exit 3", "3"},
      {"exit 171", "AB"},
      {"kill -KILL $$", "89"},  // 128 + SIGKILL
      {"kill -TERM $$", "8F"},  // 128 + SIGTERM
  };
  for (const Case& c : cases) {
    std::string commandLine = std::string("/bin/sh -c \"") + c.script + "\"";
    RunOk(commandLine);
    std::vector<std::string> messages = LogMessages();
    ASSERT_FALSE(messages.empty());
    std::string suffix = ":" + commandLine + ")退出代码：" + c.loggedCode;
    EXPECT_TRUE(messages.back().ends_with(suffix)) << messages.back() << " should end in " << suffix;
  }
}

TEST_F(ChildProcessTest, KeepsTheBeginningOfBothStreamsInOrderAndCountsTheRest) {
  // Sizes: nothing; the interleaving case; more than a pipe holds, with NUL
  // bytes all over, not a multiple of any read size; each under, at and
  // beyond the limit of what is kept.
  struct Case {
    size_t written;
    size_t limit;
  };
  const Case cases[] = {
      {0, kDefaultOutputLimit},
      {5000, kDefaultOutputLimit},
      {5000, 5000},
      {5000, 100},
      {5000, 0},
      {3 * 1024 * 1024 + 17, 3 * 1024 * 1024 + 17},
      {3 * 1024 * 1024 + 17, kDefaultOutputLimit},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint32_t> pid{0};
    std::string output = "stale";
    std::string error;
    tagChildRun run;
    run.outputLimit = c.limit;
    ASSERT_EQ(RunChildProcess(Helper("pattern " + std::to_string(c.written)), pid, output, error, run), 1) << error;
    const size_t kept = std::min(c.written, c.limit);
    EXPECT_EQ(run.outputBytes, c.written);
    EXPECT_EQ(output.size(), kept);
    EXPECT_TRUE(output == TestPattern(c.written).substr(0, kept))
        << "the first " << kept << " of " << c.written << " bytes differ from what the child wrote";
    EXPECT_FALSE(run.killed);
  }
}

TEST_F(ChildProcessTest, OnlyNonPhpProgramsAreLoggedByTheRunner) {
  std::string bin = folder_.root + "/bin";
  ASSERT_EQ(::symlink("/usr/bin/php", (bin + "/PHP").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/php", (bin + "/tool").c_str()), 0);
  MakeDirs(folder_.root + "/php dir");
  ASSERT_EQ(::symlink("/usr/bin/php", (folder_.root + "/php dir/runner").c_str()), 0);
  const std::string script = " -r \"echo '+OK';\"";
  struct Case {
    std::string program;
    bool logged;
  };
  const Case cases[] = {
      {"/usr/bin/php", false},
      {"/usr/bin/php8.2", false},
      {"php", false},  // found in PATH
      {"\"" + bin + "/PHP\"", true},
      {bin + "/tool", true},
      {"\"" + folder_.root + "/php dir/runner\"", true},
  };
  for (const Case& c : cases) {
    size_t linesBefore = LogMessages().size();
    EXPECT_EQ(RunOk(c.program + script), "+OK") << c.program;
    EXPECT_EQ(IsPhpCommandLine(c.program + script), !c.logged) << c.program;
    EXPECT_EQ(LogMessages().size() - linesBefore, c.logged ? 2u : 0u) << c.program;
  }
}

TEST_F(ChildProcessTest, TaskCommandLinesReachThePrograms) {
  // The two command-line shapes of the task workers, with blanks in the
  // paths and shell metacharacters in the arguments: nothing may be lost to
  // quoting or to a shell.
  std::string webRoot = folder_.root + "/web root";
  MakeDirs(webRoot + "/task");
  WriteFileText(webRoot + "/task/run.php", "<?php echo '+OK', implode('|', array_slice($argv, 1));");
  EXPECT_EQ(RunOk("/usr/bin/php -f \"" + webRoot + "/task/run.php\" \"TASK_ID=7&USER_ID=u;x&PWD=$p w\""),
            "+OKTASK_ID=7&USER_ID=u;x&PWD=$p w");

  std::string exeDir = folder_.root + "/exe dir";
  MakeDirs(exeDir);
  ASSERT_EQ(::symlink(VR_CHILD_HELPER, (exeDir + "/ziderivodi").c_str()), 0);
  EXPECT_EQ(RunOk("\"" + exeDir + "/ziderivodi\" args 12 \"a \\\"b\\\" c\" `x` *"), "[12]\n[a \"b\" c]\n[`x`]\n[*]\n");
}

TEST_F(ChildProcessTest, ProgramThatCannotStartLeavesPidAndOutputUntouched) {
  std::string noShebang = folder_.root + "/bin/script";
  WriteFileText(noShebang, "echo started through a shell\n");
  ASSERT_EQ(::chmod(noShebang.c_str(), 0755), 0);
  std::string notExecutable = folder_.root + "/bin/plain";
  WriteFileText(notExecutable, "#!/bin/sh\necho hi\n");
  const std::string cases[] = {
      "/nonexistent/program arg", "no-such-program-in-path", folder_.root, noShebang, notExecutable, "", "  \t",
  };
  for (const std::string& commandLine : cases) {
    std::atomic<std::uint32_t> pid{kUntouchedPid};
    std::string output = "untouched output";
    std::string error;
    EXPECT_EQ(RunChildProcess(commandLine, pid, 1, output, error), 0) << commandLine;
    EXPECT_EQ(error, "创建进程失败") << commandLine;
    EXPECT_EQ(pid.load(), kUntouchedPid) << commandLine;
    EXPECT_EQ(output, "untouched output") << commandLine;
  }
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ChildProcessTest, DescriptorShortageFailsCleanly) {
  // With the descriptor limit just above what is open, each step of the
  // start fails in turn: the pipe, the pidfd that comes with the child (no
  // child is then left behind). The child's input was opened before.
  struct Case {
    int freeDescriptors;
    const char* error;
  };
  const Case cases[] = {{0, "创建管道失败"}, {2, "创建进程失败"}};
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  for (const Case& c : cases) {
    // Descriptors take the lowest free numbers, so the limit is set just
    // above the c.freeDescriptors lowest free ones.
    std::vector<int> open = OpenDescriptors();
    int limit = 0;
    for (int found = 0; found < c.freeDescriptors || std::binary_search(open.begin(), open.end(), limit); ++limit) {
      if (!std::binary_search(open.begin(), open.end(), limit)) ++found;
    }
    std::atomic<std::uint32_t> pid{kUntouchedPid};
    std::string output = "untouched output";
    std::string error;
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int result = RunChildProcess(Helper("pattern 10"), pid, 1, output, error);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(result, 0) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(pid.load(), kUntouchedPid) << c.error;
    EXPECT_EQ(output, "untouched output") << c.error;
    EXPECT_EQ(OpenDescriptors(), open) << c.error;
  }
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ChildProcessTest, ChildSeesOnlyNullInputAndOnePipeForBothOutputs) {
  auto checkListing = [](const std::string& listing) {
    // "0 /dev/null", "1 pipe:[N]", "2 pipe:[N]" and nothing else.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(listing.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << listing;
    EXPECT_EQ(lines[0], "0 /dev/null");
    EXPECT_TRUE(lines[1].starts_with("1 pipe:[")) << lines[1];
    EXPECT_EQ(lines[1].substr(1), lines[2].substr(1)) << "stdout and stderr are not the same pipe";
    EXPECT_TRUE(lines[2].starts_with("2 ")) << lines[2];
  };

  int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 0);
  checkListing(RunOk(Helper("fds")));
  ::close(inheritable);

  // A service started with its standard descriptors closed: the pipe then
  // gets numbers among 0 to 2 and must not be mixed up with the child's
  // standard descriptors. (The children's /dev/null is kept above them.)
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  std::atomic<std::uint32_t> pid{0};
  std::string output;
  std::string error;
  int result = RunChildProcess(Helper("fds"), pid, 1, output, error);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(result, 1) << error;
  checkListing(output);
}

TEST_F(ChildProcessTest, ARunEndsWithItsChildWhenNothingElseHoldsTheOutput) {
  // The grace after the child's end is for what it started and left on the
  // pipe; with nothing there, the run ends with the child, long before a
  // grace of an hour or a time-out of minutes.
  const char* scripts[] = {"echo +OK", "sleep 300 >/dev/null 2>&1 & echo +OK"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    run.exitGrace = std::chrono::hours(1);
    run.timeout = std::chrono::seconds(150);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunChildProcess(std::string("/bin/sh -c \"") + script + "\"", pid, output, error, run), 1) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100)) << "the run waited for its grace";
    EXPECT_EQ(output, "+OK\n");
  }
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalHandling) {
  // The service ignores signals it did not ignore when the last run
  // started; a run started after the change is announced finds every one
  // at its default, and nothing blocked. (A handler never survives the
  // exec; an ignored signal would.)
  NonDefaultSignals();  // as a run just before would have asked
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous[2] {};
  const int ignored[] = {SIGPIPE, SIGHUP};
  ASSERT_EQ(ChangeSignalAction(ignored[0], ignore, &previous[0]), 0);
  ASSERT_EQ(ChangeSignalAction(ignored[1], ignore, &previous[1]), 0);
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  std::string output = RunOk(Helper("signals"));

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ChangeSignalAction(ignored[0], previous[0]);
  ChangeSignalAction(ignored[1], previous[1]);
  // Signals 32 and 33 are the C library's own; its process start leaves
  // them ignored until the child's library needs them.
  const unsigned long long libraryOwn = (1ull << 31) | (1ull << 32);
  auto mask = [&](const char* name) {
    size_t at = output.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(output.substr(at + std::strlen(name)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << output;
  EXPECT_EQ(mask("SigIgn:\t") & ~libraryOwn, 0u) << output;
}

TEST_F(ChildProcessTest, OnlyOurUnreapedChildrenAreEverKilled) {
  EXPECT_EQ(KillChildProcess(0u), 0);
  std::atomic<std::uint32_t> none{0};
  EXPECT_EQ(KillChildProcess(none), 0);

  // A child that has ended and was reaped: its id may belong to anyone now.
  RunOk("/bin/sh -c \"echo $$ >'" + folder_.root + "/pid'\"");
  size_t lines = LogMessages().size();
  EXPECT_EQ(KillChildProcess(PidFromFile("pid")), 0);

  // A process this runner did not start.
  pid_t stranger = -1;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawn(&stranger, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int watch = ::pidfd_open(stranger, 0);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(KillChildProcess(static_cast<std::uint32_t>(stranger)), 0);
  EXPECT_FALSE(EndsWithin(watch, 100ms)) << "a process that is not ours was killed";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  ::close(watch);
  EXPECT_EQ(LogMessages().size(), lines);
}

}  // namespace

TEST_F(ChildProcessTest, ACancelledRunEndsItsChildAsSoonAsItExists) {
  // The canceller came before the child existed: its kill found no id, so
  // the run itself ends the child once the id is published. A child left to
  // run would print "alive" after a second.
  for (bool cancel : {true, false}) {
    std::atomic<bool> cancelled{cancel};
    std::atomic<std::uint32_t> pid{0};
    std::string output;
    std::string error;
    tagChildRun run;
    run.cancelled = &cancelled;
    EXPECT_EQ(RunChildProcess("/bin/sh -c \"sleep 1; echo alive\"", pid, output, error, run), 1);
    EXPECT_EQ(pid.load(), 0u);
    EXPECT_EQ(output, cancel ? "" : "alive\n");
    EXPECT_EQ(run.killed, cancel);
  }
}

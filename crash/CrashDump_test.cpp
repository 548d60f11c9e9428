// Crashes a real program in every way the handler covers and opens each dump
// with lldb, as an administrator would.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

struct VictimRun {
  int status = 0;  // as waitpid gives it
  std::string output;
};

// Starts the crash program with its output on a pipe. `whenReady` runs once
// the program has printed "ready" (the case that waits to be killed).
template <class WhenReady>
VictimRun RunVictim(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    WhenReady whenReady) {
  VictimRun run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<std::string> all{VR_CRASH_VICTIM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, VR_CRASH_VICTIM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (error != 0) {
    close(pipeFds[0]);
    return run;
  }
  bool ready = false;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(got));
    if (!ready && run.output.find("ready\n") != std::string::npos) {
      ready = true;
      whenReady(pid);
    }
  }
  close(pipeFds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

VictimRun RunVictim(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  return RunVictim(args, extraEnv, [](pid_t) {});
}

// The number the program printed as "threads N": every thread it had.
int ReportedThreads(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("threads (\\d+)"))) return -1;
  return std::stoi(match[1]);
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

struct LldbView {
  std::string text;             // everything lldb printed
  int threadCount = 0;          // lines of "thread list"
  std::string selectedThread;   // the line of the thread lldb selects
  std::string backtrace;        // "bt" of that thread
};

LldbView OpenWithLldb(const std::string& dump) {
  LldbView view;
  const std::string command = "lldb --no-lldbinit --batch --core '" + dump + "' '" VR_CRASH_VICTIM
                              "' -o 'thread list' -o 'bt' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return view;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) view.text.append(buffer, got);
  pclose(pipe);
  const std::size_t list = view.text.find("(lldb) thread list");
  const std::size_t bt = view.text.find("(lldb) bt");
  if (list == std::string::npos || bt == std::string::npos || bt < list) return view;
  const std::string listText = view.text.substr(list, bt - list);
  const std::regex threadLine("^([* ]) thread #\\d+:.*$", std::regex::multiline);
  for (auto it = std::sregex_iterator(listText.begin(), listText.end(), threadLine); it != std::sregex_iterator();
       ++it) {
    ++view.threadCount;
    if ((*it)[1] == "*") view.selectedThread = it->str();
  }
  view.backtrace = view.text.substr(bt);
  return view;
}

// The second the dump's name is taken from: the precise real-time clock.
// time() reads a copy the kernel refreshes at its tick and may still name
// the second before one the crash handler has already seen.
std::time_t ClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

const std::regex kDumpName("VovodeRoza_2015_20180131_(\\d{14})\\.dmp");

// The one dump in `dir`/dmp, checked against the time of the run.
std::string OnlyDump(const std::string& dir, std::time_t before, std::time_t after) {
  const std::vector<std::string> names = DirectoryEntries(dir + "/dmp");
  EXPECT_EQ(names.size(), 1u) << "files in dmp/";
  if (names.size() != 1) return "";
  std::smatch match;
  EXPECT_TRUE(std::regex_match(names[0], match, kDumpName)) << names[0];
  if (match.empty()) return "";
  // The name carries the local time of the crash.
  EXPECT_LE(LocalTimeStamp(before), match[1].str());
  EXPECT_GE(LocalTimeStamp(after), match[1].str());
  return dir + "/dmp/" + names[0];
}

struct CrashCase {
  const char* name;      // the program's case
  int signal;            // that ends the process
  const char* function;  // ours, in the crashed thread's backtrace
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.name; }

class CrashCaseTest : public ::testing::TestWithParam<CrashCase> {};

// Every way to crash, on the main thread and on threads started later: the
// process ends by the signal, one dump named by the crash's local time holds
// every thread, and lldb shows the crashing function of ours.
TEST_P(CrashCaseTest, LeavesADumpThatLldbOpensThenEndsByTheSignal) {
  const CrashCase& c = GetParam();
  TempDir dir;
  const std::time_t before = ClockSeconds();
  const VictimRun run = RunVictim({c.name, dir.path()});
  const std::time_t after = ClockSeconds();

  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << ", output: " << run.output;
  EXPECT_EQ(WTERMSIG(run.status), c.signal);
  EXPECT_EQ(run.output.find("survived"), std::string::npos);

  const std::string dump = OnlyDump(dir.path(), before, after);
  ASSERT_FALSE(dump.empty());
  const LldbView view = OpenWithLldb(dump);
  EXPECT_EQ(view.threadCount, ReportedThreads(run.output)) << view.text;
  EXPECT_NE(view.selectedThread.find(std::string("stop reason = signal SIG") + sigabbrev_np(c.signal)),
            std::string::npos)
      << view.text;
  EXPECT_NE(view.backtrace.find(c.function), std::string::npos) << view.text;
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashCaseTest,
    ::testing::Values(CrashCase{"segv", SIGSEGV, "CrashByNullWrite"}, CrashCase{"bus", SIGBUS, "CrashByBusError"},
                      CrashCase{"fpe", SIGFPE, "CrashByDivision"},
                      CrashCase{"ill", SIGILL, "CrashByIllegalInstruction"},
                      CrashCase{"abrt", SIGABRT, "CrashByAbort"}, CrashCase{"trap", SIGTRAP, "CrashByTrap"},
                      CrashCase{"sys", SIGSYS, "CrashBySystemCall"},
                      CrashCase{"terminate", SIGABRT, "ThrowPastNoexcept"},
                      CrashCase{"overflow", SIGSEGV, "RecurseForever"},
                      CrashCase{"segv-thread", SIGSEGV, "CrashByNullWrite"},
                      CrashCase{"terminate-thread", SIGABRT, "ThrowPastNoexcept"},
                      CrashCase{"overflow-thread", SIGSEGV, "RecurseForever"},
                      // Two threads at once: one dump, by whichever came first.
                      CrashCase{"segv-threads", SIGSEGV, "CrashByNullWrite"},
                      // A stack overflow on each kind of thread the service
                      // makes outside its message threads.
                      CrashCase{"overflow-on-started", SIGSEGV, "RecurseForever"},
                      CrashCase{"overflow-on-command", SIGSEGV, "RecurseForever"},
                      CrashCase{"overflow-on-watch", SIGSEGV, "RecurseForever"},
                      CrashCase{"overflow-on-endpoint", SIGSEGV, "RecurseForever"}),
    [](const ::testing::TestParamInfo<CrashCase>& param) {
      std::string name = param.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// An administrator captures a hung process with kill: the dump shows where
// the process waited, and the process still ends by that signal.
TEST(CrashDumpTest, FatalSignalSentFromOutsideWritesADump) {
  for (int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    TempDir dir;
    const std::time_t before = ClockSeconds();
    const VictimRun run = RunVictim({"wait", dir.path()}, {}, [signal](pid_t pid) { kill(pid, signal); });
    const std::time_t after = ClockSeconds();
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    EXPECT_EQ(WTERMSIG(run.status), signal);
    const std::string dump = OnlyDump(dir.path(), before, after);
    ASSERT_FALSE(dump.empty());
    const LldbView view = OpenWithLldb(dump);
    EXPECT_EQ(view.threadCount, ReportedThreads(run.output)) << view.text;
    EXPECT_NE(view.text.find("WaitForever"), std::string::npos) << view.text;
  }
}

// Where the system forbids tracing, the other threads cannot be stopped: the
// dump still holds the crashed thread with its backtrace.
TEST(CrashDumpTest, WithoutTracingTheDumpHoldsTheCrashedThread) {
  TempDir dir;
  const std::time_t before = ClockSeconds();
  const VictimRun run = RunVictim({"segv-thread", dir.path()}, {"VR_VICTIM_DENY_PTRACE=1"});
  const std::time_t after = ClockSeconds();
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  const std::string dump = OnlyDump(dir.path(), before, after);
  ASSERT_FALSE(dump.empty());
  const LldbView view = OpenWithLldb(dump);
  EXPECT_EQ(view.threadCount, 1) << view.text;
  EXPECT_NE(view.backtrace.find("CrashByNullWrite"), std::string::npos) << view.text;
}

// The dump directory is made one level deep only; when it cannot be made (a
// plain file has its name, or its parent is missing) there is no dump and
// the process still ends by its signal.
TEST(CrashDumpTest, DirectoryThatCannotBeMadeMeansNoDumpButTheProcessEnds) {
  struct Case {
    const char* what;
    bool plainFileNamedDmp;
    const char* exeDirBelow;  // the executable's directory, below the test's
  };
  const Case cases[] = {
      {"dmp is a plain file", true, ""},
      {"parent of dmp missing", false, "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.plainFileNamedDmp) WriteFileText(dir.path() + "/dmp", "not a directory");
    const VictimRun run = RunVictim({"segv", dir.path() + c.exeDirBelow});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    if (c.plainFileNamedDmp) {
      EXPECT_EQ(ReadFileText(dir.path() + "/dmp"), "not a directory");
      EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"dmp"});
    } else {
      EXPECT_TRUE(DirectoryEntries(dir.path()).empty());
    }
  }
}

// A crash in a later second writes a second file beside the first.
TEST(CrashDumpTest, LaterCrashAddsASecondDump) {
  TempDir dir;
  const VictimRun first = RunVictim({"segv", dir.path()});
  ASSERT_TRUE(WIFSIGNALED(first.status));
  const std::vector<std::string> firstNames = DirectoryEntries(dir.path() + "/dmp");
  ASSERT_EQ(firstNames.size(), 1u);
  const std::time_t firstSecond = ClockSeconds();
  while (ClockSeconds() == firstSecond) usleep(10 * 1000);
  const VictimRun second = RunVictim({"abrt", dir.path()});
  ASSERT_TRUE(WIFSIGNALED(second.status));
  const std::vector<std::string> names = DirectoryEntries(dir.path() + "/dmp");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), firstNames[0]), names.end());
}

}  // namespace

// Installations sharing their tasks while one installation's path to the
// database breaks at the worst moment: at its start write, while its run
// goes on, across a whole daily check window. Each installation runs in this
// process with its own connection, lock session and scheduler; the one whose
// path breaks reaches the database through a relay the test cuts on cue.
// The task program writes one line per run into a shared file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tasks/SchedulerInstallation.h"
#include "tests/support/DbRelay.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kLimit = 120s;
constexpr char kStartWrite[] = "update TESSEL_TASK set EXEC_FLAG='0'";
const std::string kUndecided = "未能判定该任务是否已在其他服务器执行";
constexpr char kPossibleDouble[] = "任务（d1）的集群锁已被另一台服务器取得，该任务可能在两台服务器上同时执行";

class ClusterFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n" +
                  DailyTasksStatement(1, "record", "08:00:00", "2026-11-30 08:00:05"));
  }
  void TearDown() override {
    // The paths are whole again, so that the installations stop as usual.
    for (auto& relay : relays) relay->Restore();
    for (auto& installation : installations) installation->Stop();
    EXPECT_TRUE(WaitForAllMessageThreads(kLimit));
    installations.clear();
    relays.clear();
  }

  // A relay to the test's database that outlives the installations using it.
  CDbRelay& NewRelay() {
    relays.push_back(std::make_unique<CDbRelay>(database.Settings().port));
    return *relays.back();
  }

  // An installation on its own clock; through `relay` when given.
  CSchedulerInstallation& Add(const std::string& name, bool sharesTasks, std::shared_ptr<CSteppingClock> clock,
                              const CDbRelay* relay = nullptr) {
    tagInstallationSetup setup;
    setup.name = name;
    setup.sharesTasks = sharesTasks;
    setup.clock = [clock] { return clock->Now(); };
    setup.timings.checkPeriod = 20ms;
    setup.timings.taskTimeout = 90s;
    setup.lockTimings.keepAlive = 100ms;
    // Run-now must not wait out a young session's distrust of a row that
    // says started.
    setup.lockTimings.freshGrace = 0ms;
    tagDbSettings settings = database.Settings();
    // Nothing here waits for the server long.
    settings.connectTimeout = settings.readTimeout = settings.writeTimeout = 10;
    if (relay != nullptr) {
      settings.host = "127.0.0.1";
      settings.port = relay->Port();
    }
    installations.push_back(
        std::make_unique<CSchedulerInstallation>(folder.root + "/" + name, settings, std::move(setup)));
    installations.back()->WriteRecordingExecutable("record", recording);
    return *installations.back();
  }
  std::vector<std::string> Runners() {
    std::vector<std::string> names;
    for (const tagRecordedRun& run : ReadRecordedRuns(recording.linesFile)) names.push_back(run.installation);
    return names;
  }
  std::vector<std::string> Row() {
    auto rows = database.Rows("select EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID='d1'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
  size_t LogCount(const std::string& text) {
    auto log = folder.Log();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  static std::shared_ptr<CSteppingClock> Clock(const char* text) {
    tagLocalDateTime moment;
    EXPECT_TRUE(ParseDateTimeText(text, moment));
    return std::make_shared<CSteppingClock>(moment);
  }
  static bool Decided(const CSchedulerInstallation& installation, const std::string& date) {
    std::vector<tagFixedTask> tasks = installation.Fixed();
    return tasks.size() == 1 && tasks[0].LastDate == date && tasks[0].Worker == nullptr;
  }

  CTestLogFolder folder;
  CTestDatabase database{"gbk", "clusterfaults"};
  const tagRunRecording recording{folder.root + "/runs.txt", "", folder.root + "/hold"};
  std::vector<std::unique_ptr<CDbRelay>> relays;
  std::vector<std::unique_ptr<CSchedulerInstallation>> installations;
};

struct tagStartFaultCase {
  const char* what;
  bool otherInstallation;  // another installation meets the due moment while the path is cut
};

void PrintTo(const tagStartFaultCase& c, std::ostream* out) { *out << c.what; }

class StartWriteFaultTest : public ClusterFaultsTest, public ::testing::WithParamInterface<tagStartFaultCase> {};

// The path of installation a is cut at its start write: the run does not
// start, its lock goes back, and the due run happens once: on b, which meets
// the moment meanwhile, or on a itself once its path is back.
TEST_P(StartWriteFaultTest, ARunWhoseStartWasNotRecordedDoesNotRunAndTheDueRunHappensOnce) {
  const tagStartFaultCase& c = GetParam();
  CDbRelay& relay = NewRelay();
  auto clockA = Clock("2026-12-01 07:00:00");
  auto clockB = Clock("2026-12-01 07:00:00");
  CSchedulerInstallation& a = Add("web-a", true, clockA, &relay);
  CSchedulerInstallation& b = Add("web-b", true, clockB);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();

  relay.ArmAt(kStartWrite, CDbRelay::Fault::Cut);
  clockA->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return relay.Fired() == 1 && a.Idle(); }, kLimit));
  EXPECT_TRUE(WaitUntil([&] { return LogCount("任务（d1）的开始状态未能写入(") == 1; }, 10s));
  if (c.otherInstallation) {
    clockB->Set("2026-12-01 08:00:06");
    ASSERT_TRUE(WaitUntil([&] { return Decided(b, "2026-12-01") && Row()[0] == "1"; }, kLimit));
  }
  // Past the due rule's window: a decides by its retry, once its path is back.
  clockA->Set("2026-12-01 08:01:00");
  relay.Restore();
  ASSERT_TRUE(WaitUntil([&] { return Decided(a, "2026-12-01"); }, kLimit));
  ASSERT_TRUE(WaitUntil([&] { return Row()[0] == "1"; }, kLimit));

  const std::string runner = c.otherInstallation ? "web-b" : "web-a";
  EXPECT_EQ(Runners(), std::vector<std::string>{runner}) << "every run of the due moment, by installation";
  EXPECT_EQ(Row()[1], c.otherInstallation ? "2026-12-01 08:00:06" : "2026-12-01 08:01:00");
  EXPECT_EQ(LogCount("原定于2026-12-01 08:00:00的执行推迟至现在开始"), c.otherInstallation ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartWriteFaultTest,
                         ::testing::Values(tagStartFaultCase{"AnotherInstallationTakesOver", true},
                                           tagStartFaultCase{"TriedAgainWhenThePathIsBack", false}),
                         [](const auto& param) { return std::string(param.param.what); });

class DelayedWriteTest : public ClusterFaultsTest, public ::testing::WithParamInterface<bool> {};

// Installation a's status writes wait for its path while installation b
// runs the task again; when a's path is back, what a kept finds b's later
// run in the row and is dropped: the row keeps b's run. With the cluster
// mode (a's start was written, its end waits) and without it (a's start and
// end both wait: a ran without the database).
TEST_P(DelayedWriteTest, AKeptWriteNeverRollsTheRowBackOverALaterRun) {
  const bool shared = GetParam();
  CDbRelay& relay = NewRelay();
  auto clockA = Clock("2026-12-01 07:00:00");
  auto clockB = Clock("2026-12-01 08:10:00");
  CSchedulerInstallation& a = Add("web-a", shared, clockA, &relay);
  CSchedulerInstallation& b = Add("web-b", shared, clockB);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();

  WriteFileText(recording.holdFile, "");
  if (!shared) relay.Cut();
  clockA->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return Runners().size() == 1; }, kLimit));
  if (shared) {
    ASSERT_EQ(Row()[1], "2026-12-01 08:00:05");
    relay.Cut();
  }
  std::remove(recording.holdFile.c_str());
  ASSERT_TRUE(WaitUntil([&] { return a.Idle(); }, kLimit));
  ASSERT_EQ(a.Board()->StatusBacklog.Size(), 1u);

  // b runs the task now; its run ends before a's path is back.
  ASSERT_TRUE(WaitUntil([&] { return b.Board()->RunTaskNow("d1") == CTaskBoard::RunNowResult::Started; }, kLimit));
  const std::vector<std::string> ofB = {"1", "2026-12-01 08:10:00", "2026-12-01 08:10:00"};
  ASSERT_TRUE(WaitUntil([&] { return b.Idle() && Row() == ofB; }, kLimit));

  relay.Restore();
  ASSERT_TRUE(WaitUntil([&] { return a.Board()->StatusBacklog.Size() == 0; }, kLimit));
  EXPECT_EQ(Row(), ofB);
  EXPECT_EQ(Runners(), (std::vector<std::string>{"web-a", "web-b"}));
  EXPECT_TRUE(folder.LogHas("任务d1(d1)的结束状态（开始于2026-12-01 08:00:05）已被其后的执行取代，未写入"));
  EXPECT_EQ(folder.LogHas("任务d1(d1)的开始状态（开始于2026-12-01 08:00:05）已被其后的执行取代，未写入"), !shared);
}

INSTANTIATE_TEST_SUITE_P(Modes, DelayedWriteTest, ::testing::Values(true, false),
                         [](const auto& param) { return std::string(param.param ? "Shared" : "EachRunsAll"); });

struct tagAwayCase {
  const char* what;
  const char* backAt;  // the clock when the database is back
  bool runs;
};

void PrintTo(const tagAwayCase& c, std::ostream* out) { *out << c.what; }

class DatabaseAwayTest : public ClusterFaultsTest, public ::testing::WithParamInterface<tagAwayCase> {};

// The database is away for both installations across the daily task's whole
// check window: the due run stays due and runs once when the database is
// back within the hour; after the hour it is given up with one line each.
TEST_P(DatabaseAwayTest, ADailyRunUndecidedThroughItsWindowIsTriedUntilDecidedForAnHour) {
  const tagAwayCase& c = GetParam();
  CDbRelay& relayA = NewRelay();
  CDbRelay& relayB = NewRelay();
  auto clock = Clock("2026-12-01 07:00:00");
  CSchedulerInstallation& a = Add("web-a", true, clock, &relayA);
  CSchedulerInstallation& b = Add("web-b", true, clock, &relayB);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();

  relayA.Cut();
  relayB.Cut();
  clock->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return LogCount("，任务（d1）暂不启动") == 2; }, kLimit));
  for (const char* later : {"2026-12-01 08:00:40", "2026-12-01 08:01:10", c.backAt}) {
    clock->Set(later);
    // A check of each installation at this moment: a row read would show,
    // but there is none while the database is away; the scheduler's own
    // lists are read under their lock after each check.
    std::this_thread::sleep_for(200ms);
  }
  if (!c.runs) {
    ASSERT_TRUE(WaitUntil([&] { return LogCount("任务d1(d1)错过了2026-12-01 08:00:00的执行：" + kUndecided) == 2; },
                          kLimit));
  }
  relayA.Restore();
  relayB.Restore();
  if (c.runs) {
    ASSERT_TRUE(WaitUntil([&] { return Decided(a, "2026-12-01") && Decided(b, "2026-12-01"); }, kLimit));
    ASSERT_TRUE(WaitUntil([&] { return Row()[0] == "1"; }, kLimit));
    EXPECT_EQ(Runners().size(), 1u);
    EXPECT_EQ(LogCount("原定于2026-12-01 08:00:00的执行推迟至现在开始"), 1u);
  } else {
    ASSERT_TRUE(WaitUntil([&] { return a.Board()->cluster->SessionId() != 0 && b.Board()->cluster->SessionId() != 0; },
                          kLimit));
    std::this_thread::sleep_for(500ms);  // checks after the database is back
    EXPECT_TRUE(Runners().empty());
    EXPECT_EQ(Row()[1], "2026-11-30 08:00:05");
  }
  // The lock that could not be had is logged once per installation, not at
  // every retry.
  EXPECT_EQ(LogCount("，任务（d1）暂不启动"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseAwayTest,
                         ::testing::Values(tagAwayCase{"BackWithinTheHour", "2026-12-01 08:30:00", true},
                                           tagAwayCase{"BackAfterTheHour", "2026-12-01 09:00:06", false}),
                         [](const auto& param) { return std::string(param.param.what); });

// Installation a's lock session is lost while its run goes on; b runs the
// task meanwhile and gives the lock back. When a's session is back the lock
// is free, but the row shows b's later start: the log says the task may have
// run twice.
TEST_F(ClusterFaultsTest, ARetakeThatFindsALaterStartInTheRowSaysTheTaskMayHaveRunTwice) {
  CDbRelay& relay = NewRelay();
  auto clockA = Clock("2026-12-01 07:00:00");
  auto clockB = Clock("2026-12-01 08:10:00");
  CSchedulerInstallation& a = Add("web-a", true, clockA, &relay);
  CSchedulerInstallation& b = Add("web-b", true, clockB);
  // b's runs do not wait for the hold file: only a's run goes on.
  b.WriteRecordingExecutable("record", tagRunRecording{recording.linesFile, "", ""});
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();
  WriteFileText(recording.holdFile, "");
  clockA->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return Runners().size() == 1 && Row()[1] == "2026-12-01 08:00:05"; }, kLimit));

  relay.Cut();
  ASSERT_TRUE(WaitUntil([&] { return b.Board()->RunTaskNow("d1") == CTaskBoard::RunNowResult::Started; }, kLimit));
  ASSERT_TRUE(WaitUntil([&] { return b.Idle() && Row()[1] == "2026-12-01 08:10:00" && Row()[0] == "1"; }, kLimit));
  EXPECT_EQ(LogCount(kPossibleDouble), 0u);

  relay.Restore();
  ASSERT_TRUE(WaitUntil([&] { return LogCount(kPossibleDouble) == 1; }, kLimit));
  std::remove(recording.holdFile.c_str());
}

}  // namespace

// Installations sharing their tasks while one installation's path to the
// database breaks at the worst moment: at its start write, while its run
// goes on, across a whole daily check window. Each installation runs in this
// process with its own connection, lock session and scheduler; the one whose
// path breaks reaches the database through a relay the test cuts on cue.
// The task program writes one line per run into a shared file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/Metrics.h"
#include "tasks/SchedulerInstallation.h"
#include "tasks/TaskMessages.h"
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

  // An installation on its own clock (the time of day when null); through
  // `relay` when given; an interval task's minute lasts `minute`.
  CSchedulerInstallation& Add(const std::string& name, bool sharesTasks, std::shared_ptr<CSteppingClock> clock,
                              const CDbRelay* relay = nullptr, std::chrono::milliseconds minute = 60s) {
    tagInstallationSetup setup;
    setup.name = name;
    setup.sharesTasks = sharesTasks;
    if (clock != nullptr) setup.clock = [clock] { return clock->Now(); };
    setup.timings.minute = minute;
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
  // The installations that ran task `taskId`, in the order of their runs.
  std::vector<std::string> Runners(const std::string& taskId = "d1") {
    std::vector<std::string> names;
    for (const tagRecordedRun& run : ReadRecordedRuns(recording.linesFile)) {
      if (run.taskId == taskId) names.push_back(run.installation);
    }
    return names;
  }
  std::vector<std::string> Row(const std::string& taskId = "d1") {
    auto rows = database.Rows("select EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID='" + taskId + "'");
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

struct tagDelayedCase {
  const char* what;
  bool shared;     // the cluster mode
  bool duringRun;  // b runs the task while a's run still goes on (a's path cut)
};

void PrintTo(const tagDelayedCase& c, std::ostream* out) { *out << c.what; }

class DelayedWriteTest : public ClusterFaultsTest, public ::testing::WithParamInterface<tagDelayedCase> {};

// Installation a's status writes wait for its path while installation b
// runs the task again; when a's path is back, what a kept finds b's later
// run in the row and is dropped: the row keeps b's run. With the cluster
// mode (a's start was written, its end waits) and without it (a's start and
// end both wait: a ran without the database). When b's run began before a's
// run ended, the two ran at once: the log says the task may have run on two
// installations.
TEST_P(DelayedWriteTest, AKeptWriteNeverRollsTheRowBackOverALaterRun) {
  const tagDelayedCase& c = GetParam();
  CDbRelay& relay = NewRelay();
  auto clockA = Clock("2026-12-01 07:00:00");
  auto clockB = Clock("2026-12-01 08:10:00");
  CSchedulerInstallation& a = Add("web-a", c.shared, clockA, &relay);
  CSchedulerInstallation& b = Add("web-b", c.shared, clockB);
  // b's runs do not wait for the hold file: only a's run does.
  b.WriteRecordingExecutable("record", tagRunRecording{recording.linesFile, "", ""});
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();

  WriteFileText(recording.holdFile, "");
  if (!c.shared) relay.Cut();
  clockA->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return Runners().size() == 1; }, kLimit));
  if (c.shared) {
    ASSERT_EQ(Row()[1], "2026-12-01 08:00:05");
    relay.Cut();
  }
  // a's run ends (by a's clock) before b's run, or after it.
  auto endRunOfA = [&](const char* at) {
    clockA->Set(at);
    std::remove(recording.holdFile.c_str());
    ASSERT_TRUE(WaitUntil([&] { return a.Idle(); }, kLimit));
    ASSERT_EQ(a.Board()->StatusBacklog.Size(), 1u);
  };
  if (!c.duringRun) endRunOfA("2026-12-01 08:05:00");

  // b runs the task now; its run ends before a's path is back.
  ASSERT_TRUE(WaitUntil([&] { return b.Board()->RunTaskNow("d1") == CTaskBoard::RunNowResult::Started; }, kLimit));
  const std::vector<std::string> ofB = {"1", "2026-12-01 08:10:00", "2026-12-01 08:10:00"};
  ASSERT_TRUE(WaitUntil([&] { return b.Idle() && Row() == ofB; }, kLimit));
  if (c.duringRun) endRunOfA("2026-12-01 08:20:00");

  relay.Restore();
  ASSERT_TRUE(WaitUntil([&] { return a.Board()->StatusBacklog.Size() == 0; }, kLimit));
  EXPECT_EQ(Row(), ofB);
  EXPECT_EQ(Runners(), (std::vector<std::string>{"web-a", "web-b"}));
  EXPECT_TRUE(folder.LogHas("任务d1(d1)的结束状态（开始于2026-12-01 08:00:05）已被其后的执行取代，未写入"));
  EXPECT_EQ(folder.LogHas("任务d1(d1)的开始状态（开始于2026-12-01 08:00:05）已被其后的执行取代，未写入"), !c.shared);
  EXPECT_EQ(LogCount("该任务可能在两台服务器上同时执行"), c.duringRun ? 1u : 0u);
  if (c.duringRun) {
    EXPECT_TRUE(folder.LogHas("任务d1(d1)在本服务器执行期间（开始于2026-12-01 08:00:05，结束于2026-12-01 08:20:00），"
                              "另一台服务器于2026-12-01 08:10:00开始执行了该任务，该任务可能在两台服务器上同时执行"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayedWriteTest,
                         ::testing::Values(tagDelayedCase{"Shared", true, false},
                                           tagDelayedCase{"EachRunsAll", false, false},
                                           tagDelayedCase{"SharedAnotherRunMeanwhile", true, true}),
                         [](const auto& param) { return std::string(param.param.what); });

class StartAheadTest : public ClusterFaultsTest, public ::testing::WithParamInterface<bool> {};

// A row whose start lies a day ahead of the clock (the clock was set back,
// the row edited by hand) holds no task back: an interval task runs every
// period and its row records its runs, with the cluster mode and without.
TEST_P(StartAheadTest, ARowWithAStartAheadOfTheClockDoesNotHoldTheTaskBack) {
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,USE_FLAG) "
                "values ('i1','3',1,now() + interval 1 day,'1','record','i1','1')");
  CSchedulerInstallation& a = Add("web-a", GetParam(), nullptr, nullptr, 2s);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(WaitUntil([&] { return Runners("i1").size() >= 2; }, kLimit));
  ASSERT_TRUE(WaitUntil([&] { return a.Idle() && Row("i1")[0] == "1"; }, kLimit));
  EXPECT_EQ(database.Value("select LAST_EXEC <= now() from TESSEL_TASK where TASK_ID='i1'"), "1");
  EXPECT_EQ(LogCount("任务（i1）的开始状态未能写入"), 0u);
  EXPECT_EQ(LogCount("任务i1(i1)的"), 0u) << "no status write of i1 was dropped";
}

INSTANTIATE_TEST_SUITE_P(Modes, StartAheadTest, ::testing::Values(true, false),
                         [](const auto& param) { return std::string(param.param ? "Shared" : "EachRunsAll"); });

struct tagWithdrawCase {
  const char* what;
  bool stop;  // a stop came while the start statement waited; else a run-now's answer went out first
};

void PrintTo(const tagWithdrawCase& c, std::ostream* out) { *out << c.what; }

class WithdrawnStartTest : public ClusterFaultsTest, public ::testing::WithParamInterface<tagWithdrawCase> {};

// Installation a has written a start of the daily task in its due window,
// but the run does not start after all: a stop came while the start
// statement waited for the database, or (a run-now of the task during a
// freeze spanning the due moment) its answer "busy" went out first. The row
// gets back the previous run, so the due moment is not taken for done: it
// runs once.
TEST_P(WithdrawnStartTest, AStartThatDidNotRunLeavesTheDueMomentToBeRun) {
  const tagWithdrawCase& c = GetParam();
  CDbRelay& relay = NewRelay();
  auto clockA = Clock("2026-12-01 07:00:00");
  auto clockB = Clock("2026-12-01 07:00:00");
  CSchedulerInstallation& a = Add("web-a", true, clockA, &relay);
  CSchedulerInstallation& b = Add("web-b", true, clockB);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(b.Start()) << b.Error();
  const std::vector<std::string> before = Row();

  std::atomic<int> runNow{-1};
  std::thread asker;
  CReplyWindow answer;
  if (c.stop) {
    relay.ArmAt(kStartWrite, CDbRelay::Fault::Pause);
    clockA->Set("2026-12-01 08:00:05");  // a's check writes the due run's start
    ASSERT_TRUE(WaitUntil([&] { return relay.Fired() == 1; }, kLimit));
    a.Board()->StopRequested = true;     // as the service's stop does first
  } else {
    // The run-now reads the row at 07:00 and writes its start at 08:00:02,
    // after the due moment; a's checks wait for it meanwhile.
    relay.ArmAt("select EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID='d1'", CDbRelay::Fault::Pause);
    relay.ArmAt(kStartWrite, CDbRelay::Fault::Pause);
    asker = std::thread([&] { runNow = static_cast<int>(a.Board()->RunTaskNow("d1", &answer)); });
    ASSERT_TRUE(WaitUntil([&] { return relay.Fired() == 1; }, kLimit));
    clockA->Set("2026-12-01 08:00:02");
    relay.Resume();
    ASSERT_TRUE(WaitUntil([&] { return relay.Fired() == 2; }, kLimit));
    ASSERT_TRUE(answer.Close());  // "busy" goes out while the start waits
  }
  relay.Resume();
  if (asker.joinable()) asker.join();
  const std::string withdrawn = std::string("任务（d1）本次不启动（") + (c.stop ? "服务停止" : "回复已超时") +
                                "），该任务的状态恢复为开始前的状态";
  ASSERT_TRUE(WaitUntil([&] { return LogCount(withdrawn) == 1; }, kLimit));
  if (!c.stop) {
    EXPECT_EQ(runNow.load(), static_cast<int>(CTaskBoard::RunNowResult::NotStarted));
  }
  if (c.stop) {
    // The line comes first, the row is put back right after it.
    EXPECT_TRUE(WaitUntil([&] { return Row() == before; }, kLimit));
  }

  clockB->Set("2026-12-01 08:00:10");
  ASSERT_TRUE(WaitUntil([&] { return Runners().size() == 1 && Row()[0] == "1"; }, kLimit));
  EXPECT_GE(Row()[1], "2026-12-01 08:00:00");
  if (c.stop) {
    EXPECT_EQ(Runners(), std::vector<std::string>{"web-b"});
  }
  // Neither installation takes the moment for done or missed once more.
  clockA->Set("2026-12-01 08:01:00");
  clockB->Set("2026-12-01 08:01:00");
  if (!c.stop) {
    ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 08:01:00"); }, kLimit));
  }
  ASSERT_TRUE(WaitUntil([&] { return b.CheckedAt("2026-12-01 08:01:00") && a.Idle() && b.Idle(); }, kLimit));
  EXPECT_EQ(Runners().size(), 1u);
  EXPECT_EQ(LogCount("任务d1(d1)错过了"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WithdrawnStartTest,
                         ::testing::Values(tagWithdrawCase{"StopDuringTheStartWrite", true},
                                           tagWithdrawCase{"RunNowAnsweredBusyFirst", false}),
                         [](const auto& param) { return std::string(param.param.what); });

// With the tasks shared, a daily moment whose 30 seconds pass without a
// check (the checks wait behind a status write on a database that hangs) is
// tried again like one not decided: the row shows no run of it, so it runs,
// late, once, and is not recorded as missed.
TEST_F(ClusterFaultsTest, AMomentNoCheckMetBecauseTheDatabaseHungRunsLateOnce) {
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
                "USE_FLAG) values ('x','2',1,'03:00:00','2026-12-01 03:00:00','1','record','x','1')");
  CDbRelay& relay = NewRelay();
  auto clock = Clock("2026-12-01 07:59:50");
  CSchedulerInstallation& a = Add("web-a", true, clock, &relay);
  ASSERT_TRUE(a.Start()) << a.Error();
  ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 07:59:50"); }, kLimit));

  // A run of x whose end write hangs, holding the database connection.
  relay.ArmAt("update TESSEL_TASK set EXEC_FLAG='1'", CDbRelay::Fault::Pause);
  ASSERT_EQ(a.Board()->RunTaskNow("x"), CTaskBoard::RunNowResult::Started);
  ASSERT_TRUE(WaitUntil([&] { return relay.Fired() == 1; }, kLimit));
  clock->Set("2026-12-01 08:00:40");  // d1's moment and its 30 seconds pass meanwhile
  relay.Resume();

  ASSERT_TRUE(WaitUntil([&] { return Runners("d1").size() == 1 && a.Idle() && Row()[0] == "1"; }, kLimit));
  EXPECT_EQ(Row()[1], "2026-12-01 08:00:40");
  EXPECT_EQ(LogCount("任务（d1）原定于2026-12-01 08:00:00的执行推迟至现在开始"), 1u);
  EXPECT_EQ(LogCount("任务d1(d1)错过了"), 0u);
}

// The value of series `name` of task `taskId` in `text`; "" when missing.
std::string SeriesValue(const std::string& text, const std::string& name, const std::string& taskId) {
  const std::string head = "\n" + name + "{task_id=\"" + taskId + "\",";
  std::size_t at = text.find(head);
  if (at == std::string::npos) return "";
  std::size_t end = text.find('\n', at + 1);
  std::string line = text.substr(at + 1, end - at - 1);
  return line.substr(line.rfind(' ') + 1);
}

std::string MomentText(const char* localTime) {
  tagLocalDateTime local;
  EXPECT_TRUE(ParseDateTimeText(localTime, local)) << localTime;
  return std::to_string(MomentOfLocal(local));
}

struct tagElsewhereCase {
  const char* what;
  bool outlastsTheHour;  // the run elsewhere goes on past the hour this installation retries
  const char* endAt;     // when it ends
  const char* seenAt;    // a check of this installation after that
};

void PrintTo(const tagElsewhereCase& c, std::ostream* out) { *out << c.what; }

class SeriesOfARunElsewhereTest : public ClusterFaultsTest, public ::testing::WithParamInterface<tagElsewhereCase> {};

// Installation a does not run the daily task: another installation does
// (here a stand-in that holds the task's lock and writes its row as an
// installation does). a's series show that run, its start, result and
// success, so that "no success since the last due moment" does not hold on
// a. A run elsewhere that outlasts a's hour of retries is not a moment a
// missed: the installation running it accounts for it.
TEST_P(SeriesOfARunElsewhereTest, AnInstallationThatDidNotRunTheTaskShowsTheRunMadeElsewhere) {
  const tagElsewhereCase& c = GetParam();
  CMetrics::Instance().Reset();
  auto clock = Clock("2026-12-01 07:00:00");
  CSchedulerInstallation& a = Add("web-a", true, clock);
  ASSERT_TRUE(a.Start()) << a.Error();

  CClusterLocks standIn(database.Settings(), "stand-in");
  standIn.Start();
  const std::string lock = standIn.TaskLock("d1");
  std::string error;
  ASSERT_EQ(standIn.TryTake(lock, "d1", error), CClusterLocks::Take::Taken) << error;
  database.Exec("update TESSEL_TASK set EXEC_FLAG='0',LAST_EXEC='2026-12-01 08:00:02',EXEC_MSG='' where TASK_ID='d1'");
  clock->Set("2026-12-01 08:00:05");
  ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 08:00:05"); }, kLimit));
  if (c.outlastsTheHour) {
    clock->Set("2026-12-01 09:00:06");
    ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 09:00:06"); }, kLimit));
    EXPECT_EQ(LogCount("任务（d1）原定于2026-12-01 08:00:00的执行：另一台服务器一直在执行该任务，本服务器不再等待"), 1u);
  }
  database.Exec(std::string("update TESSEL_TASK set EXEC_FLAG='1',EXEC_MSG='") + c.endAt + "' where TASK_ID='d1'");
  standIn.Release(lock);
  clock->Set(c.seenAt);
  ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt(c.seenAt); }, kLimit));

  const std::string series = CMetrics::Instance().Render("v");
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_start_timestamp_seconds", "d1"), MomentText("2026-12-01 08:00:02"))
      << series;
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_run_result", "d1"), "1");
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_success_timestamp_seconds", "d1"), MomentText(c.endAt));
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_due_timestamp_seconds", "d1"), MomentText("2026-12-01 08:00:00"));
  EXPECT_TRUE(Runners().empty());
  EXPECT_EQ(LogCount("任务d1(d1)错过了"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesOfARunElsewhereTest,
    ::testing::Values(tagElsewhereCase{"EndsWithinTheHour", false, "2026-12-01 08:00:30", "2026-12-01 08:00:40"},
                      tagElsewhereCase{"OutlastsTheHour", true, "2026-12-01 09:30:00", "2026-12-01 09:40:00"}),
    [](const auto& param) { return std::string(param.param.what); });

// A reload while a daily moment is still undecided (another installation
// holds the task's lock past the moment's 30 seconds) keeps it undecided:
// it is not taken for a moment no check met, and once the lock is free and
// the row shows no run of it, it runs late, once, with nothing missed.
TEST_F(ClusterFaultsTest, AReloadKeepsAnUndecidedMomentUndecided) {
  auto clock = Clock("2026-12-01 07:00:00");
  CSchedulerInstallation& a = Add("web-a", true, clock);
  ASSERT_TRUE(a.Start()) << a.Error();
  CClusterLocks standIn(database.Settings(), "stand-in");
  standIn.Start();
  const std::string lock = standIn.TaskLock("d1");
  std::string error;
  ASSERT_EQ(standIn.TryTake(lock, "d1", error), CClusterLocks::Take::Taken) << error;
  for (const char* at : {"2026-12-01 08:00:05", "2026-12-01 08:00:40"}) {
    clock->Set(at);
    ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt(at); }, kLimit)) << at;
  }
  // The reload comes before any later check (a check waits while a message
  // is queued).
  ASSERT_TRUE(PostThreadMessage(a.Scheduler(), WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  clock->Set("2026-12-01 08:00:50");
  ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 08:00:50"); }, kLimit));
  EXPECT_EQ(LogCount("任务d1(d1)错过了"), 0u);

  standIn.Release(lock);
  clock->Set("2026-12-01 08:01:20");
  ASSERT_TRUE(WaitUntil([&] { return Runners().size() == 1 && a.Idle() && Row()[0] == "1"; }, kLimit));
  EXPECT_EQ(Row()[1], "2026-12-01 08:01:20");
  EXPECT_EQ(LogCount("任务（d1）原定于2026-12-01 08:00:00的执行推迟至现在开始"), 1u);
  clock->Set("2026-12-01 09:30:00");  // past the hour of retries: nothing more
  ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 09:30:00"); }, kLimit));
  EXPECT_EQ(Runners().size(), 1u);
  EXPECT_EQ(LogCount("任务d1(d1)错过了"), 0u);
}

// An interval task that another installation runs every period: a's ticks
// find each period's run in the row, so a's last due moment is that run's
// start and a's series show its success: "no success since the last due
// moment" does not hold on a.
TEST_F(ClusterFaultsTest, TheTicksOfAnInstallationThatDidNotRunAnIntervalTaskTakeTheRunMadeElsewhere) {
  CMetrics::Instance().Reset();
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,LAST_EXEC,EXEC_FLAG,EXEC_MSG,SCRIPT,TASK_NAME,"
                "USE_FLAG) values ('i1','3',1,'2026-12-01 08:09:59','1','2026-12-01 08:10:00','record','i1','1')");
  // The clock stands still: every tick finds the period's run made (3 s
  // ticks, 1.5 s of tolerance).
  auto clock = Clock("2026-12-01 08:10:00");
  CSchedulerInstallation& a = Add("web-a", true, clock, nullptr, 3s);
  ASSERT_TRUE(a.Start()) << a.Error();
  // Another installation runs the task again.
  database.Exec("update TESSEL_TASK set LAST_EXEC='2026-12-01 08:10:00',EXEC_MSG='2026-12-01 08:10:01' "
                "where TASK_ID='i1'");
  std::string series;
  ASSERT_TRUE(WaitUntil([&] {
    series = CMetrics::Instance().Render("v");
    const std::string due = SeriesValue(series, "vovoderoza_last_due_timestamp_seconds", "i1");
    return !due.empty() && due != MomentText("2026-12-01 08:09:59");
  }, kLimit));
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_due_timestamp_seconds", "i1"), MomentText("2026-12-01 08:10:00"))
      << series;
  EXPECT_EQ(SeriesValue(series, "vovoderoza_last_success_timestamp_seconds", "i1"), MomentText("2026-12-01 08:10:01"));
  EXPECT_TRUE(Runners("i1").empty());
}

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
    // A check of each installation at this moment (while the database is
    // away nothing is read).
    ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt(later) && b.CheckedAt(later); }, kLimit)) << later;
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
    // Checks after the database is back.
    clock->Set("2026-12-01 09:00:20");
    ASSERT_TRUE(WaitUntil([&] { return a.CheckedAt("2026-12-01 09:00:20") && b.CheckedAt("2026-12-01 09:00:20"); },
                          kLimit));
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

// Several installations of the scheduler on one database, each with its own
// connection, named-lock session, folder and scheduler thread, in one
// process. Their task programs append one line per run to a shared file, so
// the test sees which installation ran what.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/DbLock.h"
#include "tasks/ClusterClaim.h"
#include "tasks/RunRegistry.h"
#include "tasks/SchedulerInstallation.h"
#include "tasks/TaskWorker.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kLimit = 120s;

tagLocalDateTime Moment(const char* text) {
  tagLocalDateTime moment;
  EXPECT_TRUE(ParseDateTimeText(text, moment)) << text;
  return moment;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

// A process id that was a child of this test and has ended: what a killed
// instance of the service leaves in its runs file for a child that died.
std::uint32_t DeadChild() {
  const char* argv[] = {"/bin/sleep", "300", nullptr};
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

class ClusterSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  }
  void TearDown() override {
    for (auto& installation : installations) installation->Stop();
    EXPECT_TRUE(WaitForAllMessageThreads(kLimit));
    installations.clear();
  }

  // A scheduler whose checks come often; its lock session is pinged often.
  static tagInstallationSetup Setup(const std::string& name, bool sharesTasks, LocalClock clock) {
    tagInstallationSetup setup;
    setup.name = name;
    setup.sharesTasks = sharesTasks;
    setup.clock = std::move(clock);
    setup.timings.checkPeriod = 20ms;
    setup.timings.taskTimeout = 90s;
    setup.lockTimings.keepAlive = 200ms;
    return setup;
  }
  CSchedulerInstallation& Add(tagInstallationSetup setup) {
    std::string root = folder.root + "/" + setup.name;
    installations.push_back(std::make_unique<CSchedulerInstallation>(root, database.Settings(), std::move(setup)));
    return *installations.back();
  }
  std::vector<CSchedulerInstallation*> All() {
    std::vector<CSchedulerInstallation*> all;
    for (auto& installation : installations) all.push_back(installation.get());
    return all;
  }
  std::string Row(const std::string& id, const char* column) {
    return database.Value(std::string("select ") + column + " from TESSEL_TASK where TASK_ID='" + id + "'");
  }
  bool LogHas(const std::string& text) {
    auto log = folder.Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  CTestLogFolder folder;
  CTestDatabase database{"gbk", "clustersched"};
  std::vector<std::unique_ptr<CSchedulerInstallation>> installations;
  const std::string lines = folder.root + "/runs.txt";
};

struct tagDailyCase {
  const char* what;
  bool sharesTasks;
  int days;
};

class DailyRunsTest : public ClusterSchedulerTest, public ::testing::WithParamInterface<tagDailyCase> {};

TEST_P(DailyRunsTest, EveryDueRunHappensOnceInTheClusterOrOnceOnEveryInstallation) {
  const tagDailyCase& c = GetParam();
  constexpr int kTasks = 20;
  const std::vector<std::string> names = {"web-1", "web-2", "web-3"};
  auto clock = std::make_shared<CSteppingClock>(Moment("2026-12-01 07:00:00"));
  database.Exec(DailyTasksStatement(kTasks, "record", "08:00:00", "2026-11-30 08:00:05"));
  const tagRunRecording recording{lines, folder.root + "/moment", ""};
  for (const std::string& name : names) {
    Add(Setup(name, c.sharesTasks, [clock] { return clock->Now(); })).WriteRecordingExecutable("record", recording);
  }
  for (auto& installation : installations) ASSERT_TRUE(installation->Start()) << installation->Error();

  // Each day's moment is met by all three; the clock moves on once every
  // installation has dealt with it.
  std::string error;
  ASSERT_TRUE(DriveDailyMoments(All(), *clock, recording.momentFile, Moment("2026-12-01 08:00:05"), c.days, kTasks,
                                kLimit, error))
      << error;

  RunsByTaskAndMoment runs = GroupRecordedRuns(ReadRecordedRuns(lines));
  EXPECT_EQ(runs.size(), static_cast<size_t>(kTasks * c.days)) << "a run of a task on a day that was not due";
  for (int day = 0; day < c.days; ++day) {
    const std::string date = FormatDate(AddDays(Moment("2026-12-01 08:00:05"), day));
    for (int t = 1; t <= kTasks; ++t) {
      const std::string id = "d" + std::to_string(t);
      std::vector<std::string> ran = runs[{id, date}];
      if (c.sharesTasks) {
        EXPECT_EQ(ran.size(), 1u) << id << " on " << date << " ran on: " << Joined(ran);
      } else {
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, names) << id << " on " << date;
      }
    }
  }
  const std::string lastStart = FormatDate(AddDays(Moment("2026-12-01 08:00:05"), c.days - 1)) + " 08:00:05";
  EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where EXEC_FLAG='1' and LAST_EXEC='" + lastStart + "'"),
            std::to_string(kTasks));
  // A run skipped because it happened elsewhere is nothing to log.
  for (const std::string& line : folder.Log()) {
    EXPECT_EQ(line.find("集群锁"), std::string::npos) << line;
    EXPECT_EQ(line.find("失败"), std::string::npos) << line;
    EXPECT_EQ(line.find("异常"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DailyRunsTest,
    ::testing::Values(tagDailyCase{"SharedByThree", true, 4}, tagDailyCase{"EachInstallationRunsAll", false, 2}),
    [](const ::testing::TestParamInfo<tagDailyCase>& param) { return std::string(param.param.what); });

TEST_F(ClusterSchedulerTest, IntervalRunsAcrossInstallationsKeepTheirSpacingAndEveryTaskRuns) {
  // Every start the rows record, as the server sees the statements.
  database.Exec(
      "create table RUN_STARTS (TASK_ID varchar(32), LAST_EXEC datetime);\n"
      "create trigger RUN_STARTS_LOG after update on TESSEL_TASK for each row "
      "insert into RUN_STARTS (TASK_ID,LAST_EXEC) select NEW.TASK_ID,NEW.LAST_EXEC from dual where NEW.EXEC_FLAG='0'");
  const std::vector<std::string> ids = {"i1", "i2", "i3", "i4", "i5"};
  for (const std::string& id : ids) {
    database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values ('" + id +
                  "','3',1,'record','" + id + "','1')");
  }
  // A minute of 6 s: the shortest period whose tolerance (2 s) leaves most of it.
  constexpr std::chrono::milliseconds kPeriod = 6s;
  const tagRunRecording recording{lines, "", ""};
  for (const char* name : {"web-1", "web-2", "web-3"}) {
    tagInstallationSetup setup = Setup(name, true, LocalNow);
    setup.timings.checkPeriod = 1h;
    setup.timings.minute = kPeriod;
    Add(setup).WriteRecordingExecutable("record", recording);
  }
  // Started a third of a period apart, each ticks at its own phase: a tick
  // of another installation comes soon after every run.
  for (auto& installation : installations) {
    ASSERT_TRUE(installation->Start()) << installation->Error();
    std::this_thread::sleep_for(kPeriod / 3);
  }
  auto startsOf = [&](const std::string& id) {
    return std::stoi(database.Value("select count(*) from RUN_STARTS where TASK_ID='" + id + "'"));
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return startsOf(id) >= 4; }); },
      180s));

  // A moment when no run goes on: every start recorded so far has its line,
  // and no start can be written while DbLock is held here.
  std::vector<std::vector<std::string>> starts;
  std::vector<tagRecordedRun> recorded;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard noStart(DbLock);
        for (auto& installation : installations) {
          if (!installation->Idle()) return false;
        }
        starts = database.Rows("select TASK_ID,to_seconds(LAST_EXEC) from RUN_STARTS order by TASK_ID,LAST_EXEC");
        recorded = ReadRecordedRuns(lines);
        return true;
      },
      kLimit));

  const long long closest =
      (kPeriod - IntervalTolerance(kPeriod) + 999ms) / std::chrono::milliseconds(1000);  // whole seconds
  std::map<std::string, std::vector<long long>> startSeconds;
  for (const auto& row : starts) startSeconds[row[0]].push_back(std::stoll(row[1]));
  std::map<std::string, size_t> linesOf;
  for (const tagRecordedRun& run : recorded) {
    ++linesOf[run.taskId];
    EXPECT_TRUE(run.installation == "web-1" || run.installation == "web-2" || run.installation == "web-3")
        << run.installation;
  }
  for (const std::string& id : ids) {
    const std::vector<long long>& seconds = startSeconds[id];
    EXPECT_GE(seconds.size(), 4u) << id;
    EXPECT_EQ(linesOf[id], seconds.size()) << id << ": every recorded start ran once";
    for (size_t i = 1; i < seconds.size(); ++i) {
      EXPECT_GE(seconds[i] - seconds[i - 1], closest) << id << ": runs " << i << " and " << i + 1 << " too close";
    }
  }
}

TEST_F(ClusterSchedulerTest, RunNowAndScriptsByPathAreBusyWhileAnotherInstallationRunsThem) {
  auto clock = std::make_shared<CSteppingClock>(Moment("2026-12-12 10:00:00"));
  // A daily task not due today.
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,"
                "TASK_NAME,USE_FLAG) values ('h','2',1,'03:00:00','2026-12-12 03:00:00','1','record','按住','1')");
  const tagRunRecording recording{lines, "", folder.root + "/hold"};
  for (const char* name : {"a", "b"}) {
    tagInstallationSetup setup = Setup(name, true, [clock] { return clock->Now(); });
    // Busy must come from the lock alone, not from a young session that
    // distrusts a row saying the task runs.
    setup.lockTimings.freshGrace = 0ms;
    CSchedulerInstallation& installation = Add(setup);
    installation.WriteRecordingExecutable("record", recording);
    installation.WriteRecordingScript("/task/held.php", recording);
  }
  for (auto& installation : installations) ASSERT_TRUE(installation->Start()) << installation->Error();

  CSchedulerInstallation& a = *installations[0];
  CSchedulerInstallation& b = *installations[1];
  struct Turn {
    CSchedulerInstallation& runner;
    CSchedulerInstallation& other;
  };
  const char* turnStarts[] = {"2026-12-12 10:01:00", "2026-12-12 10:02:00"};
  int turnNumber = 0;
  for (Turn turn : {Turn{a, b}, Turn{b, a}}) {
    const std::string who = turn.runner.Name() + " runs: ";
    // A start is recorded only over an older one: each turn's run starts a
    // minute after the last.
    clock->Set(Moment(turnStarts[turnNumber++]));
    WriteFileText(recording.holdFile, "");
    const size_t before = ReadRecordedRuns(lines).size();
    // A lock given back by the other installation's last run is free once
    // the server has read the give-back, which its run does not wait for.
    ASSERT_TRUE(WaitUntil([&] { return turn.runner.Board()->RunTaskNow("h") == CTaskBoard::RunNowResult::Started; },
                          kLimit))
        << who;
    ASSERT_TRUE(WaitUntil(
        [&] { return turn.runner.Board()->ExecHttpTask("/task/held.php") == CTaskBoard::RunNowResult::Started; },
        kLimit))
        << who;
    ASSERT_TRUE(WaitUntil([&] { return ReadRecordedRuns(lines).size() == before + 2; }, kLimit)) << who;

    EXPECT_EQ(turn.other.Board()->RunTaskNow("h"), CTaskBoard::RunNowResult::Busy) << who;
    EXPECT_EQ(turn.other.Board()->ExecHttpTask("/task/held.php"), CTaskBoard::RunNowResult::Busy) << who;
    EXPECT_EQ(turn.runner.Board()->RunTaskNow("h"), CTaskBoard::RunNowResult::Busy) << who;

    std::remove(recording.holdFile.c_str());
    ASSERT_TRUE(WaitUntil([&] { return turn.runner.Idle() && Row("h", "EXEC_FLAG") == "1"; }, kLimit)) << who;
  }
  std::vector<std::string> ran;
  for (const tagRecordedRun& run : ReadRecordedRuns(lines)) ran.push_back(run.installation + " " + run.taskId);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a /task/held.php", "a h", "b /task/held.php", "b h"}));
}

TEST_F(ClusterSchedulerTest, ARestartedInstallationRepairsTheRowsOfItsOwnRunsOnly) {
  auto clock = std::make_shared<CSteppingClock>(Moment("2026-12-12 10:00:00"));
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,"
                "TASK_NAME,USE_FLAG) values "
                // Its run here (started 01:00) died with the instance.
                "('own','2',1,'03:00:00','2026-12-12 01:00:00','0','record','自己','1'),"
                // Its run here (02:00) ended; installation b runs the task now.
                "('taken','2',1,'03:00:00','2026-12-12 02:00:00','1','record','被接手','1'),"
                // Its run here (02:00) ended; an installation that died since
                // started the task at 09:00, and will repair that itself.
                "('gone','2',1,'03:00:00','2026-12-12 09:00:00','0','record','已离开','1')");
  const tagRunRecording recording{lines, "", folder.root + "/hold"};
  tagInstallationSetup setupB = Setup("b", true, [clock] { return clock->Now(); });
  tagInstallationSetup setupA = Setup("a", true, [clock] { return clock->Now(); });
  setupA.keepsRuns = true;
  CSchedulerInstallation& b = Add(setupB);
  b.WriteRecordingExecutable("record", recording);
  ASSERT_TRUE(b.Start()) << b.Error();
  WriteFileText(recording.holdFile, "");
  ASSERT_EQ(b.Board()->RunTaskNow("taken"), CTaskBoard::RunNowResult::Started);
  ASSERT_TRUE(WaitUntil([&] { return ReadRecordedRuns(lines).size() == 1; }, kLimit));
  ASSERT_EQ(Row("taken", "EXEC_FLAG"), "0");
  const std::string takenStart = Row("taken", "LAST_EXEC");

  // What installation a left in its runs file when it was killed.
  CSchedulerInstallation& a = Add(setupA);
  {
    CRunRegistry killed(a.RunsPath());
    killed.Add("own", DeadChild(), killed.NewTag(), "2026-12-12 01:00:00");
    killed.Add("taken", DeadChild(), killed.NewTag(), "2026-12-12 02:00:00");
    killed.Add("gone", DeadChild(), killed.NewTag(), "2026-12-12 02:00:00");
  }
  ASSERT_TRUE(a.Start()) << a.Error();
  const std::string repaired = std::string("上次执行时服务已退出：") + kEndedUnwatchedText;
  // A row that shows a later run is left as it is, and the log says so.
  const std::string superseded = "上次执行时服务已退出，该任务其后已再次执行，状态未改";
  ASSERT_TRUE(
      WaitUntil([&] { return LogHas("任务（own）" + repaired) && LogHas("任务（gone）" + superseded); }, kLimit));
  // The repair holds DbLock from before its log lines to its end.
  { std::lock_guard repairEnded(DbLock); }
  EXPECT_EQ(Row("own", "EXEC_FLAG"), "2");
  EXPECT_EQ(Row("own", "EXEC_MSG"), kEndedUnwatchedText);
  EXPECT_EQ(Row("gone", "EXEC_FLAG"), "0") << "the run of another installation";
  EXPECT_EQ(Row("gone", "LAST_EXEC"), "2026-12-12 09:00:00");
  EXPECT_FALSE(LogHas("任务（gone）" + repaired));
  EXPECT_FALSE(LogHas("任务（taken）" + repaired) || LogHas("任务（taken）" + superseded))
      << "judged while another installation runs the task";

  // While b runs the task, a's checks leave its row alone.
  const std::string takenLock = a.Board()->cluster->TaskLock("taken");
  auto triesOfA = [&] {
    int tries = 0;
    for (const std::string& statement : database.StatementsOf(a.Board()->cluster->SessionId())) {
      if (statement.find("GET_LOCK") != std::string::npos && statement.find(takenLock) != std::string::npos) ++tries;
    }
    return tries;
  };
  ASSERT_TRUE(WaitUntil([&] { return triesOfA() >= 3; }, kLimit));
  EXPECT_EQ(Row("taken", "EXEC_FLAG"), "0");
  EXPECT_EQ(Row("taken", "LAST_EXEC"), takenStart);
  EXPECT_FALSE(LogHas("任务（taken）" + repaired) || LogHas("任务（taken）" + superseded));

  // Once b's run has ended, a judges the row: it is b's run, not a's.
  std::remove(recording.holdFile.c_str());
  ASSERT_TRUE(WaitUntil([&] { return LogHas("任务（taken）" + superseded); }, kLimit));
  { std::lock_guard repairEnded(DbLock); }
  EXPECT_EQ(Row("taken", "EXEC_FLAG"), "1");
  EXPECT_EQ(Row("taken", "LAST_EXEC"), takenStart);
  EXPECT_NE(Row("taken", "EXEC_MSG"), kEndedUnwatchedText);
}

}  // namespace

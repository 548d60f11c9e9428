// Status writes of task rows against a database server of the test's own
// that it stops and starts again: what fails is kept and written, in the
// order of the runs, once the server is back; and a run started by the
// scheduler while the server is down leaves its true status behind.
#include "tasks/StatusBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "tasks/TaskTestSupport.h"

using namespace std::chrono_literals;

namespace {

class StatusBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.Connect()) << db.ErrorText();
    database.Exec(
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,SCRIPT,"
        "TASK_NAME,USE_FLAG) values "
        "('7','1',1,'00:00:00','2026-01-01 00:00:00','1','old','/task/t7.php','七','1'),"
        "('8','1',1,'00:00:00','2026-01-01 00:00:00','1','old','/task/t8.php','八','1'),"
        "('9','1',1,'00:00:00','2026-01-01 00:00:00','1','old','/task/t9.php','九','1')");
  }
  std::vector<std::string> Row(const std::string& id) {
    auto rows = database.Rows("select EXEC_FLAG,LAST_EXEC,EXEC_MSG from TESSEL_TASK where TASK_ID='" + id + "'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  CTaskTestFolder folder;
  tagPrivateTaskDatabase data{"backlog"};
  CPrivateServer& server = data.server;
  CTestDatabase& database = data.database;
  CDbConnection& db = data.db;
};

}  // namespace

TEST_F(StatusBacklogTest, WritesThatFailAreKeptPerTaskAndWrittenInTheirOrderOnceTheServerIsBack) {
  CStatusBacklog backlog;
  server.Stop();
  // Two runs of 七 while the server is down: only the second one's start and
  // end matter; 八 started and never ended.
  backlog.WriteStart(db, "7", "七", "2026-12-12 10:00:00");
  backlog.WriteEnd(db, "7", "七", "2026-12-12 10:00:00", 1, "2026-12-12 10:05:00");
  backlog.WriteStart(db, "8", "八", "2026-12-12 10:30:00");
  backlog.WriteStart(db, "7", "七", "2026-12-12 11:00:00");
  backlog.WriteEnd(db, "7", "七", "2026-12-12 11:00:00", 2, "进程执行时间超时");
  EXPECT_EQ(backlog.Size(), 2u);
  for (const std::string task : {"7(七)", "8(八)"}) {
    auto log = folder.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const std::string& l) { return l.starts_with("任务" + task + "的状态未能写入数据库("); }))
        << task;
  }

  server.Start();
  // The next write, of another task, writes what was kept first.
  database.Exec("update TESSEL_TASK set LAST_EXEC='2026-12-12 11:30:00' where TASK_ID='9'");
  backlog.WriteEnd(db, "9", "九", "2026-12-12 11:30:00", 1, "2026-12-12 12:00:00");
  EXPECT_EQ(backlog.Size(), 0u);
  EXPECT_EQ(Row("7"), (std::vector<std::string>{"2", "2026-12-12 11:00:00", "进程执行时间超时"}));
  EXPECT_EQ(Row("8"), (std::vector<std::string>{"0", "2026-12-12 10:30:00", ""}));
  EXPECT_EQ(Row("9")[0], "1");
  EXPECT_EQ(Row("9")[2], "2026-12-12 12:00:00");
  EXPECT_TRUE(folder.LogHas("任务7(七)的状态已补写"));
  EXPECT_TRUE(folder.LogHas("任务8(八)的状态已补写"));
}

// Writes kept while the server was down that find a later run in the row
// when it is back (another installation started the task meanwhile) are
// dropped, each with its line: a late write never rolls a row back.
TEST_F(StatusBacklogTest, KeptWritesThatFindALaterRunAreDroppedAndTheRowKeepsThatRun) {
  CStatusBacklog backlog;
  // 八's start was written before the server went away; only its end waits.
  EXPECT_EQ(backlog.WriteStart(db, "8", "八", "2026-12-12 10:00:00"), StatusWrite::Written);
  server.Stop();
  backlog.WriteStart(db, "7", "七", "2026-12-12 10:00:00");
  backlog.WriteEnd(db, "7", "七", "2026-12-12 10:00:00", 1, "2026-12-12 10:05:00");
  backlog.WriteEnd(db, "8", "八", "2026-12-12 10:00:00", 2, "进程执行时间超时");
  ASSERT_EQ(backlog.Size(), 2u);
  server.Start();
  database.Exec("update TESSEL_TASK set EXEC_FLAG='0',EXEC_MSG='',LAST_EXEC='2026-12-12 10:30:00' "
                "where TASK_ID in ('7','8')");

  EXPECT_TRUE(backlog.Flush(db));
  EXPECT_EQ(backlog.Size(), 0u);
  for (const std::string id : {"7", "8"}) {
    EXPECT_EQ(Row(id), (std::vector<std::string>{"0", "2026-12-12 10:30:00", ""})) << id;
  }
  EXPECT_TRUE(folder.LogHas("任务7(七)的开始状态（开始于2026-12-12 10:00:00）已被其后的执行取代，未写入"));
  EXPECT_TRUE(folder.LogHas("任务7(七)的结束状态（开始于2026-12-12 10:00:00）已被其后的执行取代，未写入"));
  EXPECT_TRUE(folder.LogHas("任务8(八)的结束状态（开始于2026-12-12 10:00:00）已被其后的执行取代，未写入"));
}

// A run started by run-now while the server is down: its start and its end
// cannot be written; the scheduler's next check after the server is back
// writes both.
TEST_F(StatusBacklogTest, ARunWhileTheServerIsDownLeavesItsTrueStatusOnceItIsBack) {
  folder.WritePhp("/task/t7.php", "echo '+OK';\n");
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  tagSchedulerTimings timings;
  timings.checkPeriod = 200ms;
  timings.minute = 1h;
  auto board = std::make_shared<CTaskBoard>(folder.Environment(db), timings);
  ThreadId scheduler = BeginMessageThread<CTaskThread>(board);
  ASSERT_NE(scheduler, 0u);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(board->FixedTaskLock);
    return board->FixedTasks.size() == 1;  // the scripts of 八 and 九 do not exist
  }));

  server.Stop();
  ASSERT_EQ(board->RunTaskNow("7"), CTaskBoard::RunNowResult::Started);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(board->FixedTaskLock);
    return board->FixedTasks[0].Worker == nullptr && board->StatusBacklog.Size() == 1;
  }));
  const std::string started = "开始执行，cmd：/usr/bin/php -f \"" + folder.root + "/webroot/task/t7.php\" \"TASK_ID=7&";
  auto log = folder.Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(started); }));

  server.Start();
  EXPECT_TRUE(Eventually([&] { return board->StatusBacklog.Size() == 0; }, 60s));
  std::vector<std::string> row = Row("7");
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], "1");
  // The end time, not the old text.
  EXPECT_NE(row[2], "old");
  EXPECT_EQ(row[2].size(), 19u) << row[2];
  EXPECT_TRUE(folder.LogHas("任务7(七)的状态已补写"));

  PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0);
  EXPECT_TRUE(ThreadEndedEvent.WaitFor(scheduler));
  EXPECT_TRUE(Eventually([] {
    JoinEndedMessageThreads();
    return UnjoinedMessageThreadCount() == 0;
  }));
}

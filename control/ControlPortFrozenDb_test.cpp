// The control port while the database answers nothing (its server stopped
// with SIGSTOP): what needs no database is answered at once, a command that
// cannot get the connection is answered "-ERR" within a few seconds, and the
// command that waited for the frozen server finishes once it answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "control/ControlTestClient.h"
#include "control/ServerSocketThread.h"
#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "monitor/RunHistory.h"
#include "monitor/RunRecorder.h"
#include "platform/FileSystem.h"
#include "tasks/TaskTestSupport.h"

using namespace std::chrono_literals;

namespace {

class FrozenDatabaseControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Longer than the test keeps the server frozen: the statement waiting
    // for it finishes after the thaw instead of failing.
    data.settings.readTimeout = data.settings.writeTimeout = 120;
    ASSERT_TRUE(data.Connect()) << db.ErrorText();
    database.Exec(
        "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
        "insert into DEPARTMENT (DEPT_ID,DEPT_NAME,DEPT_PARENT) values ('12','研发','1')");
    tagSchedulerTimings timings;
    timings.checkPeriod = timings.minute = 1h;
    board = std::make_shared<CTaskBoard>(folder.Environment(db), timings);
    scheduler = BeginMessageThread<CTaskThread>(board);
    ASSERT_NE(scheduler, 0u);
    // The first load holds DbLock from before it reads the password until
    // its end.
    ASSERT_TRUE(Eventually([&] { return !board->extUser.Password().empty(); }));
    { std::lock_guard loaded(DbLock); }
    port = FreeUdpPort();
    ASSERT_NE(StartServerSocketThread(port, scheduler, board, db, listenerThread), 0u);
    ASSERT_TRUE(Eventually([&] { return folder.LogHas("开始监听端口 " + std::to_string(port)); }));
  }
  void TearDown() override {
    server.Thaw();
    StopServerSocketThread(listenerThread);
    if (scheduler != 0) {
      PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0);
      EXPECT_TRUE(ThreadEndedEvent.WaitFor(scheduler));
    }
    // The workers of the runs the tests started end by themselves.
    EXPECT_TRUE(Eventually([] {
      JoinEndedMessageThreads();
      return UnjoinedMessageThreadCount() == 0;
    }));
  }
  // True while another thread holds DbLock.
  static bool DbLockHeldElsewhere() {
    if (!DbLock.try_lock()) return true;
    DbLock.unlock();
    return false;
  }

  CTaskTestFolder folder;
  tagPrivateTaskDatabase data{"frozen"};
  CPrivateServer& server = data.server;
  CTestDatabase& database = data.database;
  CDbConnection& db = data.db;
  std::shared_ptr<CTaskBoard> board;
  ThreadId scheduler = 0;
  int port = 0;
  std::atomic<ThreadId> listenerThread{0};
};

}  // namespace

TEST_F(FrozenDatabaseControlTest, EchoAndCommandsWithoutDatabaseAreAnsweredWhileACommandWaitsForTheServer) {
  server.Freeze();
  CUdpTestClient waiting(port, 200);
  ASSERT_TRUE(waiting.Send(Gbk("SYSLOG_3 12,7")));
  ASSERT_TRUE(Eventually(DbLockHeldElsewhere));

  struct Case {
    std::string request;
    std::string answer;
  } const cases[] = {
      {std::string("1\x01 ping", 7), std::string("1\x01 ping", 7)},
      {"RELOAD_EXTUSER", "+OK"},
      {"RELOAD_ALL_TASK", "+OK"},
      {"NO_SUCH_COMMAND", Gbk("-ERR 无效的命令")},
      // These need the connection that the waiting command holds.
      {"DB_BACKUP 1", Gbk("-ERR 数据库忙，请稍后再试")},
      {"SYSLOG_4 12,8", Gbk("-ERR 数据库忙，请稍后再试")},
  };
  for (const Case& c : cases) {
    CUdpTestClient client(port);
    EXPECT_EQ(client.Ask(c.request), c.answer) << c.request;
  }
  EXPECT_TRUE(folder.LogHas("数据库忙，命令(DB_BACKUP)未执行：3000毫秒内未能取得数据库连接"));
  EXPECT_TRUE(folder.LogHas("数据库忙，命令(SYSLOG_4)未执行：3000毫秒内未能取得数据库连接"));

  server.Thaw();
  EXPECT_EQ(waiting.Receive().value_or("<no answer>"), "+OK");
  EXPECT_EQ(database.Value("select DEPT_PARENT from DEPARTMENT where DEPT_ID='12'"), "7");
}

// A run-now whose start statement meets the frozen server (nothing else held
// the connection) is answered "busy" while the server is still frozen; the
// start reaches the server only at the thaw, after that answer, so the task
// does not run and its row says why.
TEST_F(FrozenDatabaseControlTest, ARunNowWhoseStartMeetsTheFrozenServerIsAnsweredBusyAndDoesNotRun) {
  const std::string marker = folder.root + "/ran";
  folder.WritePhp("/task/mark.php", "file_put_contents('" + marker + "', 'x');\necho '+OK';\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                "SCRIPT,TASK_NAME,USE_FLAG) values ('5','1',1,'03:00:00','2026-01-01 03:00:00','1','','/task/mark.php',"
                "'标记','1')");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard fixed(board->FixedTaskLock);
    return board->FixedTasks.size() == 1;
  }));
  { std::lock_guard loaded(DbLock); }

  server.Freeze();
  CUdpTestClient client(port, 60);
  EXPECT_EQ(client.Ask("DB_BACKUP 5"), Gbk("-ERR 数据库忙，请稍后再试"));
  EXPECT_TRUE(folder.LogHas("数据库忙，命令(DB_BACKUP)未执行：3000毫秒内数据库未应答"));
  server.Thaw();

  ASSERT_TRUE(Eventually([&] {
    return database.Rows("select EXEC_FLAG,EXEC_MSG from TESSEL_TASK where TASK_ID='5'") ==
           std::vector<std::vector<std::string>>{{"2", "数据库忙，任务未执行"}};
  }));
  std::lock_guard fixed(board->FixedTaskLock);
  EXPECT_EQ(board->FixedTasks[0].Worker, nullptr);
  EXPECT_FALSE(PathExists(marker));
}

// A run whose end status waits for the frozen server: its history record
// ends when its child ended, not when the row could be written.
TEST_F(FrozenDatabaseControlTest, TheHistoryOfARunEndsWhenItsChildEndedNotWhenItsRowWasWritten) {
  const std::string history = folder.root + "/history";
  ConfigureRunHistory(history, 30, "");
  struct ForgetHistory {
    ~ForgetHistory() { ConfigureRunHistory("", 30, ""); }
  } forget;
  const std::string started = folder.root + "/started";
  const std::string release = folder.root + "/release";
  folder.WritePhp("/task/held.php", "touch('" + started + "');\nwhile (!file_exists('" + release +
                                        "')) usleep(20000);\necho '+OK';\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                "SCRIPT,TASK_NAME,USE_FLAG) values ('6','1',1,'03:00:00','2026-01-01 03:00:00','1','','/task/held.php',"
                "'等待','1')");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard fixed(board->FixedTaskLock);
    return board->FixedTasks.size() == 1;
  }));
  CUdpTestClient client(port, 60);
  ASSERT_EQ(client.Ask("DB_BACKUP 6"), "+OK");
  ASSERT_TRUE(Eventually([&] { return PathExists(started); }));

  server.Freeze();
  WriteFileText(release, "");
  // The child ends; its status write (the only user of the connection
  // here) waits for the server, holding DbLock.
  ASSERT_TRUE(Eventually(DbLockHeldElsewhere));
  const auto thawed = std::chrono::system_clock::now();
  server.Thaw();

  std::vector<tagRunRecord> runs;
  ASSERT_TRUE(Eventually([&] {
    runs = ReadLastRuns(history, "6", 5);
    return runs.size() == 1;
  }));
  EXPECT_LT(runs[0].End, thawed) << "the end was taken after the row was written";
  EXPECT_EQ(runs[0].Result, 1);
}

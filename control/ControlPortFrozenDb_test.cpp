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

// The shared connection against a server of its own that the test stops,
// starts again and freezes.
#include <gtest/gtest.h>

#include "db/DbConnection.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

// The fixture runs on a private server that each test may stop, freeze or restart. SetUp connects
// first without a database to create `rc` with the gbk character set and its table T. It then
// connects again with `settings.database` set to "rc", so that every test starts on the same
// database and with the same character set.
class DbReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = server.Settings();
    // Two seconds instead of kDefaultDbTimeout, so that a frozen server fails its statement within
    // seconds.
    settings.connectTimeout = settings.readTimeout = settings.writeTimeout = 2;
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
    ASSERT_TRUE(db.Execute("create database rc character set gbk"));
    ASSERT_TRUE(db.Execute("create table rc.T (A int)"));
    settings.database = "rc";
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
  }
  void TearDown() override { db.Close(); }
  std::vector<std::string> Log() { return folder.Log(); }
  // Returns the count as text, or the error or "no row", so that a failed query shows in the
  // assertion message instead of reading a null row.
  std::string Count() {
    if (!db.Query("select count(*) from T")) return "failed: " + db.ErrorText();
    MYSQL_ROW row = db.FetchRow();
    return row != nullptr && row[0] != nullptr ? row[0] : "no row";
  }

  // Declared before `db`, as are `settings` and `codePage`, so that each of them is built before
  // `db` is constructed from them.
  CTestLogFolder folder;
  CPrivateServer server;
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

TEST_F(DbReconnectTest, AServerRestartedBetweenStatementsIsNotNoticed) {
  ASSERT_TRUE(db.Execute("insert into T values (1)"));
  server.Stop();
  server.Start();
  EXPECT_TRUE(db.Execute("insert into T values (2)")) << db.ErrorText();
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(db.CharsetName(), "gbk");
  // A restart between statements is invisible: the second insert succeeds, the gbk character set
  // is in place again, and nothing is logged.
  EXPECT_TRUE(Log().empty());
}

TEST_F(DbReconnectTest, WhileTheServerIsDownEachStatementFailsAndItRecoversAfterwards) {
  server.Stop();
  EXPECT_FALSE(db.Execute("insert into T values (1)"));
  EXPECT_FALSE(db.IsConnected());
  EXPECT_FALSE(db.Query("select count(*) from T"));
  EXPECT_EQ(db.FetchRow(), nullptr);
  auto log = Log();
  // Each of the two failed statements logs one pair: the connect error with the client's text,
  // then the fixed reconnect line. Two statements give 4 lines.
  ASSERT_EQ(log.size(), 4u);
  // Indexes 0 and 2 are the first lines of the two pairs.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(log[i].rfind("连接数据失败(Can't connect to server on '127.0.0.1'", 0), 0u) << log[i];
    EXPECT_EQ(log[i + 1], "重连MySQL服务器失败");
  }

  server.Start();
  EXPECT_TRUE(db.Execute("insert into T values (3)")) << db.ErrorText();
  EXPECT_TRUE(db.IsConnected());
  EXPECT_EQ(db.CharsetName(), "gbk");
  // The successful reconnect adds no log line.
  EXPECT_EQ(Log().size(), 4u);
}

// A server that keeps the connection but answers nothing: without client
// time-outs the statement would wait for ever. With them it fails with the
// reconnect lines, and the connection recovers once the server answers.
TEST_F(DbReconnectTest, AFrozenServerFailsTheStatementAfterTheTimeOutsAndItRecoversAfterwards) {
  ASSERT_TRUE(db.Execute("insert into T values (1)"));
  server.Freeze();
  EXPECT_FALSE(db.Execute("insert into T values (2)"));
  EXPECT_FALSE(db.IsConnected());
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("连接数据失败(", 0), 0u) << log[0];
  EXPECT_EQ(log[1], "重连MySQL服务器失败");

  server.Thaw();
  EXPECT_TRUE(db.Execute("insert into T values (3)")) << db.ErrorText();
  // Rows 1 and 3 only: the insert sent to the frozen server left no row.
  EXPECT_EQ(Count(), "2");
}

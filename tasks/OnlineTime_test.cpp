// The online-time accounting against the private MariaDB.
#include "tasks/OnlineTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "tests/support/DbRelay.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

// Runs the connection under test through the relay to a gbk test database, where five users each
// start at 1000 seconds online.
class OnlineTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Through the relay, which sees each statement byte for byte.
    settings = database.Settings();
    settings.port = relay.Port();
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
    for (int uid : {3, 5, 7, 12, 20}) {
      database.Exec("insert into USER (UID,USER_ID,ONLINE) values (" + std::to_string(uid) + ",'u" +
                    std::to_string(uid) + "',1000)");
    }
  }
  // The uid is spliced in as raw SQL, so a caller passes a quoted string or NULL to store ids that
  // are not numbers. TIME is set relative to the server's clock, as the select's window is.
  void SeeOnline(const std::string& uid, int secondsAgo) {
    database.Exec("insert into USER_ONLINE (UID,TIME) values (" + uid + ",UNIX_TIMESTAMP()-" +
                  std::to_string(secondsAgo) + ")");
  }
  std::string Online(int uid) {
    return database.Value("select ONLINE from USER where UID=" + std::to_string(uid));
  }
  // Keeps statements starting with "update USER"; rfind at position 0 is a prefix test, so the
  // select and the fixture's inserts are left out.
  std::vector<std::string> UpdatesSent() {
    std::vector<std::string> updates;
    for (const std::string& s : relay.Statements()) {
      if (s.rfind("update USER", 0) == 0) updates.push_back(s);
    }
    return updates;
  }

  CTestLogFolder folder;
  CTestDatabase database{"gbk"};
  // Declared after database because it is built from the database's port, and members are
  // initialized in declaration order.
  CDbRelay relay{database.Settings().port};
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

// The window includes its edge: TIME>=now-300 keeps the user seen 299 s ago and drops the one seen
// 301 s ago. Each kept user goes from 1000 to 1300.
TEST_F(OnlineTimeTest, UsersSeenInTheLastPeriodGainItOnce) {
  SeeOnline("3", 10);
  SeeOnline("7", 299);
  SeeOnline("7", 20);  // seen twice: still once
  SeeOnline("12", 0);
  SeeOnline("5", 301);  // before the window
  UpdateOnlineTime(db);

  EXPECT_EQ(Online(3), "1300");
  EXPECT_EQ(Online(7), "1300");
  EXPECT_EQ(Online(12), "1300");
  EXPECT_EQ(Online(5), "1000");
  EXPECT_EQ(Online(20), "1000");
  // The ids in the order of the select's rows (the order of insertion), a
  // user seen twice twice.
  auto updates = UpdatesSent();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], "update USER set ONLINE=ONLINE+300 where UID in (3,7,7,12);");
  EXPECT_TRUE(folder.Log().empty());
}

// User 5, last seen 400 s ago, is outside the window, so the id list stays empty and no update is
// built.
TEST_F(OnlineTimeTest, NobodySeenRunsOnlyTheSelect) {
  SeeOnline("5", 400);
  UpdateOnlineTime(db);
  EXPECT_TRUE(UpdatesSent().empty());
  auto statements = relay.Statements();
  EXPECT_NE(std::find(statements.begin(), statements.end(),
                      "select UID from USER_ONLINE where TIME>=UNIX_TIMESTAMP()-300;"),
            statements.end())
      << ::testing::PrintToString(statements);
  EXPECT_EQ(Online(5), "1000");
}

TEST_F(OnlineTimeTest, IdsThatAreNotPlainNumbersAreLeftOut) {
  // A web application whose UID column holds text.
  database.Exec("alter table USER_ONLINE modify UID varchar(64) NULL");
  SeeOnline("3", 1);
  SeeOnline("'12) or (1=1'", 1);
  SeeOnline("'7 '", 1);
  SeeOnline("NULL", 1);
  SeeOnline("''", 1);
  SeeOnline("'-5'", 1);
  SeeOnline("12", 1);
  // Only 3 and 12 pass. A trailing space, a sign, the empty string, NULL and the injected text are
  // all dropped before the statement is built.
  UpdateOnlineTime(db);

  EXPECT_EQ(Online(3), "1300");
  EXPECT_EQ(Online(12), "1300");
  for (int uid : {5, 7, 20}) EXPECT_EQ(Online(uid), "1000") << uid;
  EXPECT_TRUE(folder.Log().empty());
}

// Each case breaks something, runs one tick and expects exactly one new log line. Breaks are never
// undone, so the select case runs with USER already renamed. The long message is cut to 255 bytes.
TEST_F(OnlineTimeTest, FailuresAreLoggedWhole) {
  SeeOnline("3", 1);
  const std::string name = database.name();
  auto tick = [&] { OnlineTimeTick([&] { UpdateOnlineTime(db); }); };
  const std::string longMessage(300, 'x');
  struct tagCase {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> run;
    std::string line;
  } cases[] = {
      {"update refused", [&] { database.Exec("rename table USER to USER_GONE"); }, tick,
       "更新在线时长失败(Table '" + name + ".USER' doesn't exist)"},
      {"select refused", [&] { database.Exec("rename table USER_ONLINE to USER_ONLINE_GONE"); }, tick,
       "查询数据库失败(Table '" + name + ".USER_ONLINE' doesn't exist)"},
      {"exception under the lock", [] {}, [] { OnlineTimeTick([] { throw std::runtime_error("连接丢失"); }); },
       "UpdateOnlineTime Lock MySQL异常：连接丢失"},
      {"long exception message", [] {},
       [&] { OnlineTimeTick([&] { throw std::runtime_error(longMessage); }); },
       "UpdateOnlineTime Lock MySQL异常：" + longMessage.substr(0, 255)},
  };
  size_t lines = 0;
  for (const tagCase& c : cases) {
    c.breakIt();
    c.run();
    auto log = folder.Log();
    ASSERT_EQ(log.size(), lines + 1) << c.what;
    EXPECT_EQ(log[lines], c.line) << c.what;
    lines = log.size();
    // The lock is free again, also after an exception.
    bool free = false;
    // Probing from a separate thread shows whether DbLock is still held after the tick returned.
    std::thread other([&] {
      free = DbLock.try_lock();
      if (free) DbLock.unlock();
    });
    other.join();
    EXPECT_TRUE(free) << c.what;
  }
  // The refused update was the whole statement.
  EXPECT_EQ(UpdatesSent(), std::vector<std::string>{"update USER set ONLINE=ONLINE+300 where UID in (3);"});
}

// The probe runs inside the callback while OnlineTimeTick holds DbLock, so another thread's
// try_lock must fail. Online(3) confirms the callback really ran.
TEST_F(OnlineTimeTest, ATickHoldsDbLockForTheWholeUpdate) {
  SeeOnline("3", 1);
  bool heldByOthers = true;
  OnlineTimeTick([&] {
    UpdateOnlineTime(db);
    std::thread other([&] {
      heldByOthers = !DbLock.try_lock();
      if (!heldByOthers) DbLock.unlock();
    });
    other.join();
  });
  EXPECT_TRUE(heldByOthers);
  EXPECT_EQ(Online(3), "1300");
  EXPECT_TRUE(folder.Log().empty());
}

// The tables are created through the test's own connection, which then reconnects with
// settings.database set so unqualified names resolve.
TEST(OnlineTimeServerTest, ADatabaseDownForOneTickLosesThatTickOnly) {
  CTestLogFolder folder;
  CPrivateServer server;
  tagDbSettings settings = server.Settings();
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
  ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
  for (const char* statement : {"create database ot character set gbk",
                                 "create table ot.USER (UID int primary key, ONLINE int default 0)",
                                 "create table ot.USER_ONLINE (UID int not null, TIME int not null)"}) {
    ASSERT_TRUE(db.Execute(statement)) << statement << ": " << db.ErrorText();
  }
  settings.database = "ot";
  ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
  ASSERT_TRUE(db.Execute("insert into USER (UID,ONLINE) values (3,0)"));
  // A TIME an hour ahead keeps user 3 inside the window however long the test takes.
  ASSERT_TRUE(db.Execute("insert into USER_ONLINE (UID,TIME) values (3,UNIX_TIMESTAMP()+3600)"));

  server.Stop();
  UpdateOnlineTime(db);
  auto log = folder.Log();
  ASSERT_FALSE(log.empty());
  // The client library's own words for the lost server, whole.
  EXPECT_FALSE(db.ErrorText().empty());
  EXPECT_EQ(log.back(), "查询数据库失败(" + db.ErrorText() + ")");

  // After the restart the same connection is used with no explicit Connect. Nothing is logged, and
  // ONLINE goes from 0 to 300, so only the lost tick is missing.
  server.Start();
  size_t lines = folder.Log().size();
  UpdateOnlineTime(db);
  EXPECT_EQ(folder.Log().size(), lines);
  ASSERT_TRUE(db.Query("select ONLINE from USER where UID=3"));
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "300");
}

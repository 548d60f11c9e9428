#include "tasks/TaskStatus.h"

#include <gtest/gtest.h>

#include "cluster/ClusterLocks.h"
#include "db/DbConnection.h"
#include "tasks/TaskTestSupport.h"

namespace {

constexpr char kStart[] = "2026-12-12 08:00:00";
constexpr char kEarlier[] = "2026-12-12 07:59:59";
constexpr char kLater[] = "2026-12-12 08:00:01";

class StatusWritesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.Connect(settings)); }
  // Task 7's row with LAST_EXEC `lastExec` (NULL when empty), EXEC_FLAG 1.
  void SetRow(const std::string& lastExec) {
    database.Exec("delete from TESSEL_TASK;\ninsert into TESSEL_TASK (TASK_ID,TASK_TYPE,EXEC_FLAG,EXEC_MSG,LAST_EXEC) "
                  "values ('7','1','1','old'," + (lastExec.empty() ? std::string("NULL") : "'" + lastExec + "'") + ")");
  }
  std::vector<std::string> Row() {
    auto rows = database.Rows("select EXEC_FLAG,EXEC_MSG,LAST_EXEC from TESSEL_TASK where TASK_ID='7'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  CTestLogFolder log;
  CTestDatabase database{"gbk"};
  tagDbSettings settings = database.Settings();
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

TEST(TaskStatus, StartAndEndAreWrittenExactlyWhateverTheMessageHolds) {
  for (const char* charset : {"gbk", "utf8mb4"}) {
    CTestDatabase database(charset);
    tagDbSettings settings = database.Settings();
    std::atomic<int> codePage{936};
    CDbConnection db(settings, codePage);
    ASSERT_TRUE(db.Connect(settings));
    database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,EXEC_FLAG,EXEC_MSG) values ('7','1','1','old'),"
                  "('8','1','1','other')");

    EXPECT_EQ(InitTaskStatus(db, "7", kStart), StatusWrite::Written);
    EXPECT_EQ(database.Rows("select EXEC_FLAG, EXEC_MSG, LAST_EXEC from TESSEL_TASK where TASK_ID='7'"),
              (std::vector<std::vector<std::string>>{{"0", "", kStart}}));

    for (const std::string message : {"2026-12-12 08:01:00", "PHP Execute Error", "it's \\ \"quoted\"', EXEC_FLAG='9",
                                      "进程执行时间超时"}) {
      EXPECT_EQ(UpdateTaskStatus(db, "7", kStart, 2, message), StatusWrite::Written) << charset << " " << message;
      EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='7'"), message) << charset;
      EXPECT_EQ(database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='7'"), "2") << charset;
    }
    EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='8'"), "other");
    // An id that quotes its way out of the condition matches nothing.
    EXPECT_EQ(UpdateTaskStatus(db, "x' or '1'='1", kStart, 1, "all"), StatusWrite::NoRow);
    EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where EXEC_MSG='all'"), "0");
  }
}

// A start made at once is written whatever the row shows (a clock set back
// leaves a later start in the row); a kept one only over an older LAST_EXEC;
// one under a cluster lock only while LAST_EXEC is still what was read under
// the lock and the lock is still this installation's on the server. An end
// only where LAST_EXEC still records its run's start. Whatever is not
// written leaves the row exactly as it was.
TEST_F(StatusWritesTest, StartsAndEndsAreWrittenOnlyWhereTheirConditionHolds) {
  CClusterLocks mine(settings, "mine");
  CClusterLocks other(settings, "other");
  const std::string lock = mine.TaskLock("7");
  enum class Holder { None, Mine, Other };
  enum class How { AtOnce, Kept, UnderLock };
  struct Case {
    const char* what;
    const char* lastExec;  // "" for NULL
    How how;
    Holder holder;         // under the lock: who holds the task's lock
    const char* readAs;    // under the lock: LAST_EXEC as read under it ("" for NULL)
    StatusWrite outcome;
  } const starts[] = {
      {"at once: older start", kEarlier, How::AtOnce, Holder::None, "", StatusWrite::Written},
      {"at once: no start yet", "", How::AtOnce, Holder::None, "", StatusWrite::Written},
      {"at once: the same start", kStart, How::AtOnce, Holder::None, "", StatusWrite::Written},
      {"at once: a later start, the clock was set back", kLater, How::AtOnce, Holder::None, "", StatusWrite::Written},
      {"kept: older start", kEarlier, How::Kept, Holder::None, "", StatusWrite::Written},
      {"kept: no start yet", "", How::Kept, Holder::None, "", StatusWrite::Written},
      {"kept: the same start", kStart, How::Kept, Holder::None, "", StatusWrite::Superseded},
      {"kept: a later run", kLater, How::Kept, Holder::None, "", StatusWrite::Superseded},
      {"lock mine, older start as read", kEarlier, How::UnderLock, Holder::Mine, kEarlier, StatusWrite::Written},
      {"lock mine, no start as read", "", How::UnderLock, Holder::Mine, "", StatusWrite::Written},
      {"lock mine, a later start as read: the clock was set back", kLater, How::UnderLock, Holder::Mine, kLater,
       StatusWrite::Written},
      {"lock mine, my own attempt of the same start as read", kStart, How::UnderLock, Holder::Mine, kStart,
       StatusWrite::Written},
      {"lock mine, the row changed since it was read", kLater, How::UnderLock, Holder::Mine, kEarlier,
       StatusWrite::Superseded},
      {"lock another installation's", kEarlier, How::UnderLock, Holder::Other, kEarlier, StatusWrite::NotHeld},
      {"lock free", kEarlier, How::UnderLock, Holder::None, kEarlier, StatusWrite::NotHeld},
  };
  for (const Case& c : starts) {
    SetRow(c.lastExec);
    if (c.holder != Holder::None) {
      std::string error;
      ASSERT_EQ((c.holder == Holder::Mine ? mine : other).TryTake(lock, "7", error), CClusterLocks::Take::Taken)
          << c.what << error;
    }
    const std::vector<std::string> before = Row();
    const tagHeldLock held{lock, mine.SessionMark()};
    tagTaskRowStatus read;
    read.found = true;
    read.lastExec = c.readAs;
    read.lastExecNull = std::string(c.readAs).empty();
    tagStartGuard guard;
    guard.kept = c.how == How::Kept;
    if (c.how == How::UnderLock) {
      guard.held = &held;
      guard.rowAsRead = &read;
    }
    EXPECT_EQ(InitTaskStatus(db, "7", kStart, guard), c.outcome) << c.what;
    if (c.outcome == StatusWrite::Written) {
      EXPECT_EQ(Row(), (std::vector<std::string>{"0", "", kStart})) << c.what;
    } else {
      EXPECT_EQ(Row(), before) << c.what;
    }
    if (c.holder == Holder::Mine) mine.Release(lock);
    if (c.holder == Holder::Other) other.Release(lock);
    // The server frees a given-back lock once it has read the give-back.
    ASSERT_TRUE(Eventually([&] { return database.Value("select IS_FREE_LOCK('" + lock + "')") == "1"; }));
  }

  struct EndCase {
    const char* what;
    const char* lastExec;
    StatusWrite outcome;
  } const ends[] = {
      {"its own start", kStart, StatusWrite::Written},
      {"a later run's start", kLater, StatusWrite::Superseded},
      {"an earlier start: its own was never recorded", kEarlier, StatusWrite::NotRecorded},
      {"no start at all", "", StatusWrite::NotRecorded},
  };
  for (const EndCase& c : ends) {
    SetRow(c.lastExec);
    const std::vector<std::string> before = Row();
    EXPECT_EQ(UpdateTaskStatus(db, "7", kStart, 1, "2026-12-12 08:05:00"), c.outcome) << c.what;
    if (c.outcome == StatusWrite::Written) {
      EXPECT_EQ(Row(), (std::vector<std::string>{"1", "2026-12-12 08:05:00", kStart})) << c.what;
      // The same end again (its first answer was lost) matches its row.
      EXPECT_EQ(UpdateTaskStatus(db, "7", kStart, 1, "2026-12-12 08:05:00"), StatusWrite::Written) << c.what;
    } else {
      EXPECT_EQ(Row(), before) << c.what;
    }
  }
}

// A start written for a run that then did not start is taken back: the row
// gets exactly what it held before (NULLs and a message in the database's
// character set included), only while it still records that start.
TEST_F(StatusWritesTest, AWithdrawnStartPutsTheRowBackAsItWas) {
  struct Case {
    const char* what;
    const char* setUp;  // the row before the start
    const char* after;  // a statement after the start ("" for none)
    StatusWrite outcome;
    bool putBack;
  } const cases[] = {
      {"ended run with a message", "'1','进程执行时间超时','2026-12-11 08:00:00'", "", StatusWrite::Written, true},
      {"never ran", "NULL,NULL,NULL", "", StatusWrite::Written, true},
      {"put back already: a first answer was lost", "'2','x''y','2026-12-11 08:00:00'", "UNDO", StatusWrite::Written,
       true},
      {"a later run started since", "'1','old','2026-12-11 08:00:00'",
       "update TESSEL_TASK set LAST_EXEC='2026-12-12 08:00:01' where TASK_ID='7'", StatusWrite::Superseded, false},
  };
  for (const Case& c : cases) {
    database.Exec(std::string("delete from TESSEL_TASK;\ninsert into TESSEL_TASK (TASK_ID,TASK_TYPE,EXEC_FLAG,EXEC_MSG,"
                              "LAST_EXEC) values ('7','1',") + c.setUp + ")");
    const std::vector<std::string> original = Row();
    tagTaskRowStatus before;
    ASSERT_TRUE(ReadTaskStatus(db, "7", before)) << c.what;
    ASSERT_EQ(InitTaskStatus(db, "7", kStart), StatusWrite::Written) << c.what;
    if (std::string(c.after) == "UNDO") {
      ASSERT_EQ(UndoTaskStart(db, "7", kStart, before), StatusWrite::Written) << c.what;
    } else if (*c.after != '\0') {
      database.Exec(c.after);
    }
    const std::vector<std::string> standing = Row();
    EXPECT_EQ(UndoTaskStart(db, "7", kStart, before), c.outcome) << c.what;
    EXPECT_EQ(Row(), c.putBack ? original : standing) << c.what;
    EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where TASK_ID='7' and LAST_EXEC is null and "
                             "EXEC_FLAG is null and EXEC_MSG is null"),
              std::string(c.setUp) == "NULL,NULL,NULL" ? "1" : "0")
        << c.what;
  }
}

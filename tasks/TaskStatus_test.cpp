/*
 * Tests the conditional status writes against a real database. Start and end texts must come back
 * exactly under either character set. Each start or end case compares the outcome code with how
 * the row looks afterwards. Cluster-mode starts use two CClusterLocks owners on one server, one
 * standing for this installation and one for another, so the task's named lock can be held by
 * either or by none.
 */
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
    // Deletes every row first, so each case begins from task 7 alone. Its EXEC_FLAG '1' and
    // EXEC_MSG 'old' differ from what a start writes, so a written start shows as '0' with an
    // empty message.
    database.Exec("delete from TESSEL_TASK;\ninsert into TESSEL_TASK (TASK_ID,TASK_TYPE,EXEC_FLAG,EXEC_MSG,LAST_EXEC) "
                  "values ('7','1','1','old'," + (lastExec.empty() ? std::string("NULL") : "'" + lastExec + "'") + ")");
  }
  // Empty when task 7 has no row; otherwise its flag, message and start, compared before and after
  // a write that must change nothing.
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
  // Both character sets run with the same code-page value on the connection, so the texts must
  // survive conversion and escaping either way.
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

    // The third message carries quotes, a backslash and a fragment that would set EXEC_FLAG if it
    // escaped its literal; reading it back unchanged, with the flag still '2', shows it stayed a
    // value.
    for (const std::string message : {"2026-12-12 08:01:00", "PHP Execute Error", "it's \\ \"quoted\"', EXEC_FLAG='9",
                                      "进程执行时间超时"}) {
      EXPECT_EQ(UpdateTaskStatus(db, "7", kStart, 2, message), StatusWrite::Written) << charset << " " << message;
      EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='7'"), message) << charset;
      EXPECT_EQ(database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='7'"), "2") << charset;
    }
    // Task 8 keeping 'other' shows that each update reached task 7's row only.
    EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='8'"), "other");
    // An id that quotes its way out of the condition matches nothing.
    EXPECT_EQ(UpdateTaskStatus(db, "x' or '1'='1", kStart, 1, "all"), StatusWrite::NoRow);
    EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where EXEC_MSG='all'"), "0");
  }
}

// A start goes only over an older LAST_EXEC (with the cluster mode also only
// while this installation holds the task's lock on the server); an end only
// where LAST_EXEC still records its run's start. Whatever is not written
// leaves the row exactly as it was.
TEST_F(StatusWritesTest, StartsGoOnlyOverOlderStartsAndEndsOnlyOverTheirOwnStart) {
  CClusterLocks mine(settings, "mine");
  CClusterLocks other(settings, "other");
  const std::string lock = mine.TaskLock("7");
  enum class Holder { None, Mine, Other };
  // The same start comes back Superseded, not Written: the condition needs LAST_EXEC strictly
  // older, and WhyNotWritten finds it equal, which is not older even under the lock. Only the last
  // case's ownAttempt, equal to the row's start, adds the clause that lets the row match.
  struct Case {
    const char* what;
    const char* lastExec;  // "" for NULL
    Holder holder;         // with the mode: who holds the task's lock; None without the mode
    bool withMode;
    std::string ownAttempt;
    StatusWrite outcome;
  } const starts[] = {
      {"older start", kEarlier, Holder::None, false, {}, StatusWrite::Written},
      {"no start yet", "", Holder::None, false, {}, StatusWrite::Written},
      {"the same start", kStart, Holder::None, false, {}, StatusWrite::Superseded},
      {"newer start", kLater, Holder::None, false, {}, StatusWrite::Superseded},
      {"mode: older start, lock mine", kEarlier, Holder::Mine, true, {}, StatusWrite::Written},
      {"mode: newer start, lock mine", kLater, Holder::Mine, true, {}, StatusWrite::Superseded},
      {"mode: the same start, lock mine", kStart, Holder::Mine, true, {}, StatusWrite::Superseded},
      {"mode: older start, lock another installation's", kEarlier, Holder::Other, true, {}, StatusWrite::NotHeld},
      {"mode: older start, lock free", kEarlier, Holder::None, true, {}, StatusWrite::NotHeld},
      {"mode: the row holds my own attempt of the same start", kStart, Holder::Mine, true, kStart,
       StatusWrite::Written},
  };
  for (const Case& c : starts) {
    SetRow(c.lastExec);
    if (c.holder != Holder::None) {
      std::string error;
      ASSERT_EQ((c.holder == Holder::Mine ? mine : other).TryTake(lock, "7", error), CClusterLocks::Take::Taken)
          << c.what << error;
    }
    const std::vector<std::string> before = Row();
    // The lock is always paired with mine's session mark, so when other holds it, or nobody does,
    // the IS_USED_LOCK comparison is not true and an older start is refused as NotHeld.
    const tagHeldLock held{lock, mine.SessionMark()};
    EXPECT_EQ(InitTaskStatus(db, "7", kStart, c.withMode ? &held : nullptr, c.ownAttempt), c.outcome) << c.what;
    if (c.outcome == StatusWrite::Written) {
      EXPECT_EQ(Row(), (std::vector<std::string>{"0", "", kStart})) << c.what;
    } else {
      // A refused write must leave flag, message and start exactly as they were read before it.
      EXPECT_EQ(Row(), before) << c.what;
    }
    // Giving the lock back lets the next case take it afresh.
    if (c.holder == Holder::Mine) mine.Release(lock);
    if (c.holder == Holder::Other) other.Release(lock);
    // The server frees a given-back lock once it has read the give-back.
    ASSERT_TRUE(Eventually([&] { return database.Value("select IS_FREE_LOCK('" + lock + "')") == "1"; }));
  }

  // Traced through WhyNotWritten: a later start in the row is greater than this run's, so
  // Superseded. An earlier one, or NULL read as empty text, is neither greater nor a start, so
  // NotRecorded.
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

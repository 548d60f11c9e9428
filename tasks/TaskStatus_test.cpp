#include "tasks/TaskStatus.h"

#include <gtest/gtest.h>

#include "db/DbConnection.h"
#include "tests/support/TestDatabase.h"

TEST(TaskStatus, StartAndEndAreWrittenExactlyWhateverTheMessageHolds) {
  for (const char* charset : {"gbk", "utf8mb4"}) {
    CTestDatabase database(charset);
    tagDbSettings settings = database.Settings();
    std::atomic<int> codePage{936};
    CDbConnection db(settings, codePage);
    ASSERT_TRUE(db.Connect(settings));
    database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,EXEC_FLAG,EXEC_MSG) values ('7','1','1','old'),"
                  "('8','1','1','other')");

    EXPECT_TRUE(InitTaskStatus(db, "7", "2026-12-12 08:00:00"));
    EXPECT_EQ(database.Rows("select EXEC_FLAG, EXEC_MSG, LAST_EXEC from TESSEL_TASK where TASK_ID='7'"),
              (std::vector<std::vector<std::string>>{{"0", "", "2026-12-12 08:00:00"}}));

    for (const std::string message : {"2026-12-12 08:01:00", "PHP Execute Error", "it's \\ \"quoted\"', EXEC_FLAG='9",
                                      "进程执行时间超时"}) {
      EXPECT_TRUE(UpdateTaskStatus(db, "7", 2, message)) << charset << " " << message;
      EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='7'"), message) << charset;
      EXPECT_EQ(database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='7'"), "2") << charset;
    }
    EXPECT_EQ(database.Value("select EXEC_MSG from TESSEL_TASK where TASK_ID='8'"), "other");
    // An id that quotes its way out of the condition matches nothing.
    EXPECT_TRUE(UpdateTaskStatus(db, "x' or '1'='1", 1, "all"));
    EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where EXEC_MSG='all'"), "0");
  }
}

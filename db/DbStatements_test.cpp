/*
 * Tests the statement helpers against a gbk test database. The fixture connects and adds three
 * SYS_PARA rows, one of them with a NULL value, and two TESSEL_TASK rows, of which only task 1 has
 * USE_FLAG '1'. The checks read the statements that the server logged for this connection's thread
 * id.
 */
#include <gtest/gtest.h>

#include "db/DbConnection.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace {

class DbStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = database.Settings();
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
    database.Exec(
        "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('A','1'),('B','2'),('C',NULL);\n"
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,USE_FLAG) values ('1','1','1'),('2','0','0')");
  }
  // Declared before `db`, so the database and `settings` exist before `db` is constructed from
  // them.
  CTestDatabase database{"gbk"};
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

TEST_F(DbStatementsTest, SelectSendsItsPartsWithTheTails) {
  tagSqlParts parts;
  parts.table = "TESSEL_TASK";
  parts.columns = "*";
  parts.condition = "USE_FLAG='1'";
  parts.tail1 = "order by TASK_ID";
  parts.tail2 = "limit 5";
  ASSERT_TRUE(db.Select(parts)) << db.ErrorText();
  EXPECT_EQ(database.StatementsOf(db.ThreadId()).back(),
            "select * from TESSEL_TASK where USE_FLAG='1' order by TASK_ID limit 5");

  // Empty tails leave two blanks at the end, which the server's log trims.
  parts.tail1 = "";
  parts.tail2 = "";
  // Only task 1 matches. After the 15 columns of TESSEL_TASK and that single row, the next fetch
  // is null.
  ASSERT_TRUE(db.Select(parts)) << db.ErrorText();
  EXPECT_EQ(db.NumFields(), 15u);
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "1");
  EXPECT_EQ(db.FetchRow(), nullptr);
  auto statements = database.StatementsOf(db.ThreadId());
  ASSERT_GE(statements.size(), 2u);
  // The SET NAMES statement comes right before the select in this connection's log.
  EXPECT_EQ(statements[statements.size() - 2], "SET NAMES gbk");
  EXPECT_EQ(statements.back(), "select * from TESSEL_TASK where USE_FLAG='1'");
}

TEST_F(DbStatementsTest, UpdateWithoutConditionChangesEveryRow) {
  tagSqlParts parts;
  parts.table = "SYS_PARA";
  parts.assignments = "PARA_DESC='x'";
  // No condition: all three rows take the new value.
  ASSERT_TRUE(db.Update(parts));
  EXPECT_EQ(database.Value("select count(*) from SYS_PARA where PARA_DESC='x'"), "3");
  parts.condition = "PARA_NAME='A'";
  parts.assignments = "PARA_DESC='y'";
  ASSERT_TRUE(db.Update(parts));
  EXPECT_EQ(database.Value("select group_concat(PARA_NAME) from SYS_PARA where PARA_DESC='y'"), "A");
  auto statements = database.StatementsOf(db.ThreadId());
  EXPECT_EQ(statements.back(), "update SYS_PARA set PARA_DESC='y' where PARA_NAME='A'");
  // One logged statement lies between the two updates, so the first update is third from the end.
  EXPECT_EQ(statements[statements.size() - 3], "update SYS_PARA set PARA_DESC='x'");
}

TEST_F(DbStatementsTest, QueryOfAStatementWithoutRowsKeepsNoResult) {
  ASSERT_TRUE(db.Query("update SYS_PARA set PARA_VALUE='9' where PARA_NAME='A'"));
  // An update sent through Query stores no rows, so there is no result to fetch.
  EXPECT_FALSE(db.HasResult());
  EXPECT_EQ(db.FetchRow(), nullptr);
  EXPECT_EQ(database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='A'"), "9");
}

TEST_F(DbStatementsTest, ANewStatementReleasesThePreviousResult) {
  ASSERT_TRUE(db.Query("select PARA_NAME, PARA_VALUE from SYS_PARA order by PARA_NAME"));
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "A");
  // Execute releases the earlier result even though it stores none itself, so the unread rows are
  // gone.
  ASSERT_TRUE(db.Execute("update SYS_PARA set PARA_VALUE='3' where PARA_NAME='B'"));
  EXPECT_FALSE(db.HasResult());
  EXPECT_EQ(db.FetchRow(), nullptr);

  ASSERT_TRUE(db.Query("select PARA_VALUE from SYS_PARA where PARA_NAME='C'"));
  row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  // A SQL NULL column comes back as a null pointer.
  EXPECT_EQ(row[0], nullptr);  // SQL NULL
}

TEST_F(DbStatementsTest, RefusedStatementsFailAndLeaveTheErrorText) {
  EXPECT_FALSE(db.Execute("update NO_SUCH_TABLE set A=1"));
  EXPECT_NE(db.ErrorText().find("NO_SUCH_TABLE"), std::string::npos) << db.ErrorText();
  // A syntax error fails too, and it leaves no result.
  EXPECT_FALSE(db.Query("select nonsense from"));
  EXPECT_FALSE(db.HasResult());
}

TEST_F(DbStatementsTest, StatementsThatDoNotFitTheirBufferAreNotSent) {
  // This condition alone is 4113 bytes, far over the limit. Neither Select nor Update sends
  // anything, so the count of logged statements stays the same.
  std::string condition = "PARA_NAME='" + std::string(4100, 'x') + "'";
  tagSqlParts parts;
  parts.table = "SYS_PARA";
  parts.columns = "*";
  parts.condition = condition.c_str();
  size_t before = database.StatementsOf(db.ThreadId()).size();
  EXPECT_FALSE(db.Select(parts));
  EXPECT_EQ(db.ErrorText(), "statement too long, not sent");
  parts.assignments = "PARA_VALUE='1'";
  EXPECT_FALSE(db.Update(parts));
  EXPECT_EQ(database.StatementsOf(db.ThreadId()).size(), before);

  // 29 bytes before the condition and two blanks after it: a condition of
  // 4064 bytes makes a statement of exactly 4095 bytes, which is sent; one
  // byte more is refused.
  std::string fits = "PARA_NAME='" + std::string(4052, 'y') + "'";
  parts.condition = fits.c_str();
  EXPECT_TRUE(db.Select(parts)) << db.ErrorText();
  EXPECT_EQ(database.StatementsOf(db.ThreadId()).back().size(), 4093u);  // the log trims the two blanks
  // 4096 bytes, one more than the limit.
  std::string tooLong = fits + " ";
  parts.condition = tooLong.c_str();
  EXPECT_FALSE(db.Select(parts));
}

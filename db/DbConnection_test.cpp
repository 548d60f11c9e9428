/*
 * Tests the database connection against a live test database. The tests cover character set
 * detection and the session it sets up, escaping under GBK and utf8mb4, the statements the server
 * logs for each session, reopening after a killed session, and refusal once the connection is
 * closed. Stored values are checked through the test database's own queries, not through the
 * connection under test.
 */
#include "db/DbConnection.h"

#include <gtest/gtest.h>

#include "db/DbLock.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

// A connection as the application holds it, with a log folder of its own.
class DbConnectionTest : public ::testing::Test {
 protected:
  std::vector<std::string> Log() { return folder.Log(); }

  CTestLogFolder folder;
  // settings and codePage are declared before db because db keeps references to both; assigning
  // settings in a test therefore also changes what a reconnect uses.
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

TEST_F(DbConnectionTest, DetectsTheDatabaseCharacterSet) {
  struct Case {
    const char* charset;
    const char* nameHint;
    const char* expectedName;
    int expectedCodePage;
  } cases[] = {
      {"gbk", "", "gbk", 936},
      {"utf8mb4", "", "utf8mb4", 65001},
      {"utf8mb3", "", "utf8", 65001},
      {"latin1", "", "utf8", 65001},
      // The name alone decides when it holds the letters gbk.
      {"utf8mb4", "gbk", "gbk", 936},
  };
  for (const Case& c : cases) {
    CTestDatabase database(c.charset, c.nameHint);
    // DetectCharset only ever stores the UTF-8 code page, never 936, so the value is reset before
    // each case; otherwise a gbk case after a utf8 one would still read 65001.
    codePage = 936;
    settings = database.Settings();
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
    EXPECT_TRUE(db.IsConnected());
    EXPECT_EQ(db.CharsetName(), c.expectedName) << c.charset << " " << c.nameHint;
    EXPECT_EQ(codePage.load(), c.expectedCodePage) << c.charset << " " << c.nameHint;
    db.Close();
    EXPECT_FALSE(db.IsConnected());
  }
}

TEST(ConnectionCharset, FollowsTheDeclaredCharacterSet) {
  struct Case {
    const char* createText;
    const char* charset;
  } cases[] = {
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET gbk COLLATE gbk_chinese_ci */", "gbk"},
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci */", "utf8mb4"},
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET utf8mb4 */", "utf8mb4"},
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET utf8mb3 COLLATE utf8mb3_general_ci */", "utf8"},
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET utf8 */", "utf8"},
      {"CREATE DATABASE `qx` /*!40100 DEFAULT CHARACTER SET latin1 */", "utf8"},
      {"CREATE DATABASE `qx`", "utf8"},
      // A name is not a declaration, except for the letters gbk.
      {"CREATE DATABASE `utf8mb4_copy` /*!40100 DEFAULT CHARACTER SET utf8mb3 */", "utf8"},
      {"CREATE DATABASE `qx_gbk` /*!40100 DEFAULT CHARACTER SET utf8mb4 */", "gbk"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionCharset(c.createText), c.charset) << c.createText;
}

TEST_F(DbConnectionTest, FourByteCharactersTravelThroughAUtf8mb4Session) {
  CTestDatabase database("utf8mb4");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  // An emoji in a name, and as a key.
  const std::string id = "D\xF0\x9F\x98\x80";
  const std::string name = "研发部\xF0\x9F\x9A\x80";
  ASSERT_TRUE(db.Execute("insert into DEPARTMENT (DEPT_ID,DEPT_NAME) values('" + db.Escape(id) + "','" +
                         db.Escape(name) + "')"))
      << db.ErrorText();
  ASSERT_TRUE(db.Execute("update DEPARTMENT set DEPT_PARENT='0' where DEPT_ID='" + db.Escape(id) + "'"))
      << db.ErrorText();
  ASSERT_TRUE(db.Query("select DEPT_NAME, DEPT_PARENT from DEPARTMENT where DEPT_ID='" + db.Escape(id) + "'"))
      << db.ErrorText();
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row[0]), name);
  EXPECT_STREQ(row[1], "0");
  EXPECT_EQ(database.Value("select DEPT_NAME from DEPARTMENT"), name);
  // An empty log shows that Connect's session time-outs succeeded and that no reconnect was
  // logged.
  EXPECT_TRUE(Log().empty());
}

TEST_F(DbConnectionTest, AUtf8mb3DatabaseKeepsAThreeByteSession) {
  CTestDatabase database("utf8mb3");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  EXPECT_EQ(db.CharsetName(), "utf8");
  // SyncClientCharset treats "utf8" and "utf8mb3" as the same set, and the session reports the
  // three-byte set as utf8mb3.
  ASSERT_TRUE(db.Query("select @@session.character_set_connection"));
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "utf8mb3");
  const std::string name = "研发部";
  ASSERT_TRUE(db.Execute("insert into DEPARTMENT (DEPT_ID,DEPT_NAME) values('" + db.Escape(name) + "','" +
                         db.Escape(name) + "')"))
      << db.ErrorText();
  EXPECT_EQ(database.Value("select DEPT_NAME from DEPARTMENT where DEPT_ID='研发部'"), name);
}

TEST_F(DbConnectionTest, ConnectPreparesTheSessionAndEveryStatementSetsNames) {
  CTestDatabase database("utf8mb4");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  ASSERT_TRUE(db.Execute("update SYS_PARA set PARA_VALUE='1' where PARA_NAME='none'"));
  ASSERT_TRUE(db.Query("select @@session.wait_timeout, @@session.interactive_timeout"));
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "36000");
  EXPECT_STREQ(row[1], "36000");

  // The server's general log drops the final ";" of each statement.
  std::vector<std::string> expected = {
      "show create database " + database.name(),
      "SET NAMES utf8mb4",
      "SET NAMES utf8mb4",
      "SET SESSION wait_timeout=36000",
      "SET NAMES utf8mb4",
      "SET SESSION interactive_timeout=36000",
      "SET NAMES utf8mb4",
      "update SYS_PARA set PARA_VALUE='1' where PARA_NAME='none'",
      "SET NAMES utf8mb4",
      "select @@session.wait_timeout, @@session.interactive_timeout",
  };
  // Every Execute or Query is preceded by its own SET NAMES, and Connect's SetNames adds one more,
  // so two appear in a row after the detection query. The detection query itself goes straight to
  // the client library without one. ThreadId limits the log to this session.
  EXPECT_EQ(database.StatementsOf(db.ThreadId()), expected);
}

TEST_F(DbConnectionTest, RefusedConnectIsLoggedAndFails) {
  CTestDatabase database("gbk");
  settings = database.Settings();
  settings.password = "wrong";
  EXPECT_FALSE(db.Connect(settings));
  EXPECT_FALSE(db.IsConnected());
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("连接数据失败(Access denied for user", 0), 0u) << log[0];
  EXPECT_NE(db.ErrorText().find("Access denied"), std::string::npos);
}

TEST_F(DbConnectionTest, ALostSessionIsReopenedByTheNextStatement) {
  CTestDatabase database("gbk");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  unsigned long first = db.ThreadId();
  // The session is killed from the test database's side, so the connection only learns of the loss
  // at its next statement.
  database.Exec("KILL CONNECTION " + std::to_string(first));
  // Statement helpers need DbLock held, as the header requires of every caller.
  std::lock_guard lock(DbLock);
  ASSERT_TRUE(db.Query("select count(*) from SYS_PARA")) << db.ErrorText();
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "0");
  EXPECT_NE(db.ThreadId(), first);
  // The new session speaks the database's character set again.
  auto statements = database.StatementsOf(db.ThreadId());
  ASSERT_GE(statements.size(), 2u);
  // The last entry is the select itself, so the entry before it shows that the reopened session
  // set its names first.
  EXPECT_EQ(statements[statements.size() - 2], "SET NAMES gbk");
  EXPECT_TRUE(Log().empty());
}

TEST_F(DbConnectionTest, EscapedValuesAreStoredExactly) {
  for (const char* charset : {"gbk", "utf8mb4"}) {
    CTestDatabase database(charset);
    settings = database.Settings();
    ASSERT_TRUE(db.Connect(settings));
    // Values in the database's own character set, as they would be received.
    std::vector<std::string> values = {"it's", "back\\slash", "\\'", "' or '1'='1", "quote\"s", "semi;colon",
                                       "x'), ('INJ','1') -- "};
    // For GBK the values have a second byte that is a backslash, so escaping byte by byte would
    // split the character; the utf8mb4 run uses multi-byte text followed by a quote and a
    // backslash.
    if (codePage.load() == 936) {
      values.push_back("\xD5\x5C");                     // a GBK character whose second byte is a backslash
      values.push_back("\xD5\x5C'), ('INJ','2') -- ");  // the same, followed by a quote
      values.push_back("\x81\x5C\\");                   // and followed by a backslash
    } else {
      values.push_back("中文'\\");
    }
    for (size_t i = 0; i < values.size(); ++i) {
      std::string name = "P" + std::to_string(i);
      ASSERT_TRUE(db.Execute("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values('" + name + "','" +
                             db.Escape(values[i]) + "')"))
          << charset << " value " << i << ": " << db.ErrorText();
    }
    // Reading with the binary character set returns the stored bytes without conversion, so the
    // comparison is byte for byte.
    database.SetClientCharset("binary");
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='P" + std::to_string(i) + "'"),
                values[i])
          << charset << " value " << i;
    }
    // Exactly one row per value shows that no value added a row of its own.
    EXPECT_EQ(database.Value("select count(*) from SYS_PARA"), std::to_string(values.size()));
    // Close marks the connection closed; the next iteration's Connect clears that and opens a new
    // session.
    db.Close();
  }
}

TEST_F(DbConnectionTest, InvalidGbkBytesBeforeAQuoteCannotEndTheQuotedText) {
  // A lead byte followed by a quote is no GBK character. A client that escaped
  // it without knowing the character set would send lead byte, backslash,
  // quote, which the server reads as one character and an ending quote: the
  // rest of the value would become part of the statement.
  CTestDatabase database("gbk");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('A','a'),('B','b')");
  for (const char* value : {"\xBF', PARA_DESC=0x494E4A -- ", "\xBF\\', PARA_DESC=0x494E4A -- ", "\xFE'"}) {
    // The result is not checked because the server may refuse such a value; what matters is what
    // gets stored: no row marked INJ and row B unchanged.
    db.Execute("update SYS_PARA set PARA_VALUE='" + db.Escape(value) + "' where PARA_NAME='A'");
    EXPECT_EQ(database.Value("select count(*) from SYS_PARA where PARA_DESC='INJ'"), "0") << value;
    EXPECT_EQ(database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='B'"), "b") << value;
  }
}

TEST_F(DbConnectionTest, AClosedConnectionIsNotReopenedByALaterStatement) {
  CTestDatabase database("gbk");
  settings = database.Settings();
  ASSERT_TRUE(db.Connect(settings));
  unsigned long session = db.ThreadId();
  db.Close();
  // EnsureConnected refuses at once because Close set closed_, so no statement is sent and no
  // reconnect is logged.
  EXPECT_FALSE(db.Execute("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('late','1')"));
  EXPECT_EQ(db.ErrorText(), "connection closed");
  EXPECT_FALSE(db.IsConnected());
  EXPECT_EQ(database.Value("select count(*) from SYS_PARA"), "0");
  EXPECT_TRUE(Log().empty());  // no reconnect was tried
  // A new start opens it again.
  ASSERT_TRUE(db.Connect(settings));
  EXPECT_NE(db.ThreadId(), session);
  EXPECT_TRUE(db.Execute("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('again','1')"));
}

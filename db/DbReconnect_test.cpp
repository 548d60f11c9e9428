// The shared connection against a server of its own that the test stops and
// starts again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "db/DbConnection.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the private-server script and returns its standard output, trimmed.
std::string ServerScript(const std::string& args) {
  std::string command = "bash '" + RequiredEnv("VR_MARIADB_SCRIPT") + "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class DbReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverDir = folder.root + "/server";
    std::filesystem::copy(RequiredEnv("VR_MARIADB_TEMPLATE"), serverDir, std::filesystem::copy_options::recursive);
    port = ServerScript("start '" + serverDir + "'");
    ASSERT_FALSE(port.empty());

    settings.host = "127.0.0.1";
    settings.port = static_cast<unsigned>(std::stoul(port));
    settings.user = "vrtest";
    settings.password = "vrtest";
    settings.database = "";
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
    ASSERT_TRUE(db.Execute("create database rc character set gbk"));
    ASSERT_TRUE(db.Execute("create table rc.T (A int)"));
    settings.database = "rc";
    ASSERT_TRUE(db.Connect(settings)) << db.ErrorText();
  }
  void TearDown() override {
    db.Close();
    ServerScript("stop '" + serverDir + "'");
  }
  void StopServer() { ServerScript("stop '" + serverDir + "'"); }
  void StartServer() { EXPECT_EQ(ServerScript("start '" + serverDir + "' " + port), port); }
  std::vector<std::string> Log() { return folder.Log(); }

  CTestLogFolder folder;
  std::string serverDir;
  std::string port;
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

}  // namespace

TEST_F(DbReconnectTest, AServerRestartedBetweenStatementsIsNotNoticed) {
  ASSERT_TRUE(db.Execute("insert into T values (1)"));
  StopServer();
  StartServer();
  EXPECT_TRUE(db.Execute("insert into T values (2)")) << db.ErrorText();
  ASSERT_TRUE(db.Query("select count(*) from T"));
  MYSQL_ROW row = db.FetchRow();
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "2");
  EXPECT_EQ(db.CharsetName(), "gbk");
  EXPECT_TRUE(Log().empty());
}

TEST_F(DbReconnectTest, WhileTheServerIsDownEachStatementFailsAndItRecoversAfterwards) {
  StopServer();
  EXPECT_FALSE(db.Execute("insert into T values (1)"));
  EXPECT_FALSE(db.IsConnected());
  EXPECT_FALSE(db.Query("select count(*) from T"));
  EXPECT_EQ(db.FetchRow(), nullptr);
  auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(log[i].rfind("连接数据失败(Can't connect to server on '127.0.0.1'", 0), 0u) << log[i];
    EXPECT_EQ(log[i + 1], "重连MySQL服务器失败");
  }

  StartServer();
  EXPECT_TRUE(db.Execute("insert into T values (3)")) << db.ErrorText();
  EXPECT_TRUE(db.IsConnected());
  EXPECT_EQ(db.CharsetName(), "gbk");
  EXPECT_EQ(Log().size(), 4u);
}

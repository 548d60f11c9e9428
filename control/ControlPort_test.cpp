// The control port end to end: real datagrams to a real listener, with the
// real scheduler, real PHP workers and the private test database, in a GBK
// and in a utf8mb4 database. Arguments go out in the database's character
// set; answers come back in GBK.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "control/ControlTestClient.h"
#include "control/ServerSocketThread.h"
#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskTestSupport.h"
#include "tasks/TaskThread.h"
#include "tests/support/TestDatabase.h"
#include "util/Md5.h"
#include "util/TextConvert.h"

using namespace std::chrono_literals;

namespace {

class ControlPortTest : public CSchedulerTest {
 protected:
  void SetUp() override {
    CSchedulerTest::SetUp();
    database.Exec(
        "insert into DEPARTMENT (DEPT_ID,DEPT_NAME,DEPT_PARENT) values ('12','研发','1'),('13','销售','1');\n"
        "insert into USER (USER_ID,USER_NAME,DEPT_ID,NOT_LOGIN) values ('admin','管理员','1','1'),"
        "('bob','鲍勃','1','1');\n"
        "insert into FILE_SORT (SORT_ID,SORT_NAME,SORT_PARENT,SORT_NO,SORT_DESC) values "
        "('5','文件','0',1,'说明'),('6','其他','0',2,'说明');\n"
        "insert into USER_PRIV (USER_PRIV,PRIV_NAME,PRIV_NO) values ('7','管理','1'),('8','普通','2');\n"
        "insert into INTERFACE (IE_TITLE,BANNER_TEXT) values ('旧标题','旧横幅'),('旧标题','旧横幅')");
    // Nothing runs by its schedule while a test runs.
    timings.checkPeriod = 1h;
    timings.minute = 1h;
    timings.taskTimeout = 60s;
  }
  void TearDown() override {
    StopServerSocketThread(listenerThread);
    CSchedulerTest::TearDown();
  }

  // Starts the scheduler (after the test's rows are in) and the listener.
  void Start() {
    StartScheduler();
    WaitForLoad();
    port = FreeUdpPort();
    ASSERT_NE(StartServerSocketThread(port, scheduler, board, db, listenerThread, control), 0u);
    ASSERT_TRUE(Eventually([&] { return Logged("开始监听端口 " + std::to_string(port)); }));
    client = std::make_unique<CUdpTestClient>(port);
  }

  // The database's character set for a datagram written in UTF-8.
  std::string DbText(std::string_view utf8) const { return Utf8ToDbText(utf8, db.CodePage()); }
  std::string Ask(std::string_view utf8Datagram) { return client->Ask(DbText(utf8Datagram)); }

  bool Logged(const std::string& line) const {
    const auto log = folder.Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool LoggedStart(const std::string& prefix) const {
    const auto log = folder.Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Every row the data-maintenance commands could reach, and the secret.
  std::string Tables() {
    std::string all;
    for (const char* query :
         {"select DEPT_ID,DEPT_NAME,DEPT_PARENT from DEPARTMENT order by DEPT_ID",
          "select USER_ID,USER_NAME,DEPT_ID,NOT_LOGIN from USER order by USER_ID",
          "select SORT_ID,SORT_NAME,SORT_PARENT,SORT_NO,SORT_DESC from FILE_SORT order by SORT_ID",
          "select USER_PRIV,PRIV_NAME,PRIV_NO from USER_PRIV order by USER_PRIV",
          "select IE_TITLE,BANNER_TEXT from INTERFACE", "select USER_ID,PASSWORD from EXT_USER"}) {
      for (const auto& row : database.Rows(query)) {
        for (const auto& value : row) all += value + "|";
        all += "\n";
      }
    }
    return all;
  }
  size_t RunNowWorkers() {
    std::lock_guard lock(board->RunNowLock);
    return board->RunNowWorkers.size();
  }
  std::atomic<ThreadId> listenerThread{0};
  tagControlSettings control;  // the listener's [Control] settings
  int port = 0;
  std::unique_ptr<CUdpTestClient> client;
};

}  // namespace

TEST_P(ControlPortTest, DataMaintenanceCommandsUpdateTheirRows) {
  Start();
  struct {
    const char* datagram;
    const char* answer;
    const char* query;
    const char* expected;
  } cases[] = {
      {"SYSLOG_3 12,3", "+OK", "select group_concat(DEPT_PARENT order by DEPT_ID) from DEPARTMENT", "3,1"},
      {"syslog_4 13,", "+OK", "select group_concat(DEPT_PARENT order by DEPT_ID) from DEPARTMENT", "3,"},
      {"SYSLOG_6 admin,5,0", "+OK", "select group_concat(DEPT_ID,NOT_LOGIN order by USER_ID) from USER", "50,11"},
      {"SYSLOG_7 bob,研发", "参数不正确", "select group_concat(DEPT_ID,NOT_LOGIN order by USER_ID) from USER", "50,11"},
      {"SYSLOG_7 bob,研发,", "+OK", "select group_concat(DEPT_ID,NOT_LOGIN order by USER_ID) from USER", "50,研发"},
      {"USER_PRIV_UPD 7,", "参数不正确", "select group_concat(PRIV_NO order by USER_PRIV) from USER_PRIV", "1,2"},
      {"USER_PRIV_UPD ,9", "参数不正确", "select group_concat(PRIV_NO order by USER_PRIV) from USER_PRIV", "1,2"},
      {"USER_PRIV_UPD 7,九", "+OK", "select group_concat(PRIV_NO order by USER_PRIV) from USER_PRIV", "九,2"},
      {"INTERFACE_UPD 新标题@^@", "+OK", "select group_concat(IE_TITLE,'/',BANNER_TEXT) from INTERFACE",
       "新标题/,新标题/"},
      {"INTERFACE_UPD 只有标题", "参数不正确", "select group_concat(IE_TITLE,'/',BANNER_TEXT) from INTERFACE",
       "新标题/,新标题/"},
      {"FILE_SORT_UPD 5@^@SORT_NAME='甲,乙',SORT_NO=7,SORT_DESC=NULL", "+OK",
       "select group_concat(SORT_NAME,'/',SORT_NO,'/',ifnull(SORT_DESC,'null') order by SORT_ID) from FILE_SORT",
       "甲,乙/7/null,其他/2/说明"},
      {"FILE_SORT_UPD 5@^@", "参数不正确", "select count(*) from FILE_SORT where SORT_NAME='甲,乙'", "1"},
      {"FILE_SORT_UPD 5@^@NO_SUCH_COLUMN='x'", "更新数据库失败(FILE_SORT_UPD)",
       "select count(*) from FILE_SORT where SORT_NAME='甲,乙'", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.datagram), Gbk(c.answer)) << c.datagram;
    EXPECT_EQ(database.Value(c.query), c.expected) << c.datagram;
  }
  EXPECT_TRUE(Logged("参数不正确"));  // INTERFACE_UPD logs its refusal
  EXPECT_TRUE(LoggedStart("更新数据库失败(FILE_SORT_UPD)(Unknown column 'NO_SUCH_COLUMN'"));
}

TEST_P(ControlPortTest, NothingReceivedChangesWhatAStatementDoes) {
  Start();
  const std::string before = Tables();
  struct {
    const char* datagram;
    const char* answer;
  } hostile[] = {
      // Quotes in a value end nothing: no row has these ids.
      {"SYSLOG_3 x' or '1'='1,9", "+OK"},
      {"SYSLOG_6 x' or '1'='1,9,0", "+OK"},
      {"USER_PRIV_UPD x' or '1'='1,99", "+OK"},
      {"FILE_SORT_UPD x' or '1'='1@^@SORT_NO=9", "+OK"},
      {"SYSLOG_3 13\\,9", "+OK"},
      // A GBK character whose second byte is a backslash, before a quote.
      {"SYSLOG_3 誠' or '1'='1,9", "+OK"},
      // The set list is a list of assignments and nothing else.
      {"FILE_SORT_UPD 5@^@SORT_NO=9 where 1=1 -- ", "参数不正确"},
      {"FILE_SORT_UPD 5@^@SORT_NAME=(select PASSWORD from EXT_USER limit 1)", "参数不正确"},
      {"FILE_SORT_UPD 5@^@SORT_NO=SORT_NO+1", "参数不正确"},
      {"FILE_SORT_UPD 5@^@SORT_NO=1;update USER set NOT_LOGIN='0'", "参数不正确"},
      {"FILE_SORT_UPD 5@^@SORT_NO=1#", "参数不正确"},
  };
  for (const auto& h : hostile) {
    EXPECT_EQ(Ask(h.datagram), Gbk(h.answer)) << h.datagram;
    EXPECT_EQ(Tables(), before) << h.datagram;
  }

  // INTERFACE_UPD sets every row by design: the texts arrive as they were
  // sent, and nothing else is read or written.
  EXPECT_EQ(Ask("INTERFACE_UPD t',BANNER_TEXT=(select PASSWORD from EXT_USER limit 1)#@^@横幅"), "+OK");
  EXPECT_EQ(database.Value("select group_concat(IE_TITLE,'|',BANNER_TEXT) from INTERFACE"),
            "t',BANNER_TEXT=(select PASSWORD from EXT_USER limit 1)#|横幅,"
            "t',BANNER_TEXT=(select PASSWORD from EXT_USER limit 1)#|横幅");
  // A quoted text of the set list is stored as the text it stands for.
  EXPECT_EQ(Ask("FILE_SORT_UPD 6@^@SORT_NAME='it''s \\'x\\' 誠',SORT_DESC=\"a\\\\b\""), "+OK");
  EXPECT_EQ(database.Value("select concat(SORT_NAME,'|',SORT_DESC) from FILE_SORT where SORT_ID='6'"),
            "it's 'x' 誠|a\\b");
  EXPECT_EQ(database.Value("select concat(SORT_NAME,'|',SORT_DESC) from FILE_SORT where SORT_ID='5'"), "文件|说明");
}

TEST_P(ControlPortTest, RunNowStartsAScheduledTaskOnce) {
  folder.WritePhp("/task/hold.php",
                  "parse_str($argv[1], $q);\n"
                  "file_put_contents('" + folder.root + "/' . bin2hex($q['TASK_ID']) . '.ran', 'x', FILE_APPEND);\n"
                  "for ($i = 0; $i < 300 && !file_exists('" + folder.root + "/release'); $i++) usleep(100000);\n"
                  "echo '+OK';\n");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('f','1',1,'08:00:00','2020-01-01 08:00:00','/task/hold.php','定时','1'),"
      "('c','0',60,NULL,NULL,'/task/hold.php','间隔','1'),"
      "('备份','1',1,'08:00:00','2020-01-01 08:00:00','/task/hold.php','中文','1')");
  Start();
  ASSERT_EQ(Fixed().size(), 2u);
  const std::string lastDate = Fixed()[0].LastDate;

  EXPECT_EQ(Ask("DB_BACKUP f"), "+OK");
  EXPECT_EQ(TaskRow("f", "EXEC_FLAG"), "0");  // marked started before the answer
  EXPECT_EQ(Ask("DB_BACKUP f"), Gbk("该任务正在执行中，不能重复执行"));
  EXPECT_EQ(Fixed()[0].LastDate, lastDate);
  EXPECT_EQ(Ask("DB_BACKUP c"), "+OK");
  EXPECT_EQ(Ask("db_backup 备份"), "+OK");
  EXPECT_EQ(Ask("DB_BACKUP"), Gbk("-ERR 参数不能为空"));
  EXPECT_EQ(Ask("DB_BACKUP  f"), Gbk("查询不到ID为（ f）的任务"));
  // The id comes back as it was sent, in the database's character set.
  EXPECT_EQ(Ask("DB_BACKUP 未知"), Gbk("查询不到ID为（") + DbText("未知") + Gbk("）的任务"));

  // Each run records its id in hex: "f" is 66, "c" is 63.
  ASSERT_TRUE(Eventually([&] { return FileExists(folder.root + "/66.ran") && FileExists(folder.root + "/63.ran"); }));
  WriteFileText(folder.root + "/release", "");
  EXPECT_TRUE(Eventually([&] {
    return TaskRow("f", "EXEC_FLAG") == "1" && TaskRow("c", "EXEC_FLAG") == "1" && TaskRow("备份", "EXEC_FLAG") == "1";
  }));
  EXPECT_EQ(ReadFileText(folder.root + "/66.ran"), "x");  // one run only

  // Reload by datagram, in any case: a new row is loaded.
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,SCRIPT,TASK_NAME,USE_FLAG) "
                "values ('n','1',1,'08:00:00','/task/hold.php','新','1')");
  EXPECT_EQ(Ask("reload_all_task"), "+OK");
  EXPECT_TRUE(Eventually([&] { return Fixed().size() == 3; }));
}

TEST_P(ControlPortTest, OnlyScriptsBelowTheWebRootRun) {
  auto marker = [&](const std::string& name) {
    return "<?php\nfile_put_contents('" + folder.root + "/" + name + ".ran', 'x');\necho '+OK';\n";
  };
  folder.WritePhp("/task/url.php", "file_put_contents('" + folder.root + "/url.ran', 'x', FILE_APPEND);\necho '+OK';\n");
  WriteFileText(folder.root + "/outside.php", marker("outside"));
  MakeDirs(folder.root + "/webroot_evil");
  WriteFileText(folder.root + "/webroot_evil/x.php", marker("sibling"));
  ASSERT_EQ(symlink((folder.root + "/outside.php").c_str(), (folder.root + "/webroot/task/link.php").c_str()), 0);
  // PHP code hidden in an upload, and a text file.
  MakeDirs(folder.root + "/webroot/upload");
  WriteFileText(folder.root + "/webroot/upload/pic.jpg", marker("upload"));
  WriteFileText(folder.root + "/webroot/task/big.txt", std::string(100000, 't'));
  Start();

  const std::string longPath = "/task/" + std::string(3000, 'x') + ".php";
  struct {
    std::string path;
    const char* answer;
  } hostile[] = {
      {"/../outside.php", "-ERR 脚本路径不能包含.."},
      {"/task/../../outside.php", "-ERR 脚本路径不能包含.."},
      {"_evil/x.php", "-ERR 脚本路径必须以/开头"},
      {"/task/url.php\" -r \"touch('injected');", "-ERR 脚本路径含有引号或控制字符"},
      {"/task/url.php\n", "-ERR 脚本路径含有引号或控制字符"},
      {longPath, "-ERR 网站目录下没有该脚本文件"},
      {"/task/link.php", "-ERR 网站目录下没有该脚本文件"},
      {"/task/none.php", "-ERR 网站目录下没有该脚本文件"},
      {"/task", "-ERR 只能执行.php脚本"},
      {"/upload/pic.jpg", "-ERR 只能执行.php脚本"},
      {"/task/big.txt", "-ERR 只能执行.php脚本"},
  };
  for (const auto& h : hostile) {
    EXPECT_EQ(Ask("EXEC_HTTP_TASK " + h.path), Gbk(h.answer)) << h.path;
    EXPECT_EQ(RunNowWorkers(), 0u) << h.path;
  }
  EXPECT_EQ(Ask("EXEC_HTTP_TASK"), Gbk("-ERR URL不能为空"));
  // Each kind of refusal from this sender is logged once in the minute,
  // with the first path refused so (a long one cut to 200 bytes); later
  // paths, however they differ, add no line.
  const std::string refused = "拒绝执行脚本(";
  for (const std::string& line :
       {std::string("拒绝执行脚本(/../outside.php)：脚本路径不能包含.."), std::string("拒绝执行脚本(_evil/x.php)：脚本路径必须以/开头"),
        std::string("拒绝执行脚本(/task/url.php\" -r \"touch('injected');)：脚本路径含有引号或控制字符"),
        "拒绝执行脚本(" + longPath.substr(0, 200) + "…)：网站目录下没有该脚本文件", std::string("拒绝执行脚本(/task)：只能执行.php脚本")}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  auto refusals = [&] {
    const auto log = folder.Log();
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(refused); });
  };
  EXPECT_EQ(refusals(), 5);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/none" + std::to_string(i) + ".php"), Gbk("-ERR 网站目录下没有该脚本文件"));
  }
  EXPECT_EQ(refusals(), 5);

  // A script below the web root runs, once per datagram.
  EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/url.php"), "+OK");
  EXPECT_EQ(Ask("exec_http_task /task/url.php"), "+OK");
  ASSERT_TRUE(Eventually([&] { return ReadFileText(folder.root + "/url.ran") == "xx"; }));
  ASSERT_TRUE(Eventually([&] { return RunNowWorkers() == 0; }));
  for (const char* name : {"outside.ran", "sibling.ran", "upload.ran", "injected", "webroot/injected", "webroot/task/injected"}) {
    EXPECT_FALSE(FileExists(folder.root + "/" + name)) << name;
  }
}

TEST_P(ControlPortTest, ScriptRunsStartedByDatagramsAreBounded) {
  folder.WritePhp("/task/hold.php",
                  "file_put_contents('" + folder.root + "/hold.ran', 'x', FILE_APPEND);\n"
                  "for ($i = 0; $i < 300 && !file_exists('" + folder.root + "/release'); $i++) usleep(100000);\n"
                  "echo '+OK';\n");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('f','1',1,'08:00:00','2020-01-01 08:00:00','/task/hold.php','定时','1')");
  control.maxScriptRuns = 3;
  Start();
  const std::string busy = Gbk("-ERR 服务忙，同时执行的脚本已达上限，请稍后再试");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/hold.php"), "+OK") << i;
  EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/hold.php"), busy);
  EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/hold.php"), busy);
  EXPECT_EQ(RunNowWorkers(), 3u);
  // A scheduled task run by its id is not one of them.
  EXPECT_EQ(Ask("DB_BACKUP f"), "+OK");
  ASSERT_TRUE(Eventually([&] { return ReadFileText(folder.root + "/hold.ran") == "xxxx"; }));

  // Runs that ended make room again.
  WriteFileText(folder.root + "/release", "");
  ASSERT_TRUE(Eventually([&] { return RunNowWorkers() == 0 && TaskRow("f", "EXEC_FLAG") == "1"; }));
  EXPECT_EQ(Ask("EXEC_HTTP_TASK /task/hold.php"), "+OK");
  EXPECT_TRUE(Eventually([&] { return ReadFileText(folder.root + "/hold.ran") == "xxxxx"; }));
}

// The web application adds a task, asks for the reload and runs the task as
// soon as the reload's answer is in; it changes the interface user's
// password, asks for that reload and runs a task; it asks for a reload and
// runs a script. Every such run comes after its reload, however late the
// scheduler gets to it: the new task is found, the new password is handed
// over, and no run is ended by the reload it followed.
TEST_P(ControlPortTest, RunsAskedAfterAReloadsAnswerComeAfterTheReload) {
  const std::string root = folder.root;
  folder.WritePhp("/task/quick.php",
                  "parse_str($argv[1], $q);\n"
                  "file_put_contents('" + root + "/' . bin2hex($q['TASK_ID']) . '.ran', $q['PWD'] . \"\\n\", FILE_APPEND);\n"
                  "usleep(50000);\n"
                  "echo '+OK';\n");
  folder.WritePhp("/task/script.php",
                  "for ($i = 0; $i < 1200 && !file_exists('" + root + "/release'); $i++) usleep(50000);\n"
                  "file_put_contents('" + root + "/script.ran', 'x', FILE_APPEND);\n"
                  "echo '+OK';\n");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('f','1',1,'08:00:00','2020-01-01 08:00:00','/task/quick.php','定时','1')");
  Start();
  auto hasTask = [&](const std::string& id) {
    const auto fixed = Fixed();
    return std::any_of(fixed.begin(), fixed.end(), [&](const tagFixedTask& t) { return t.TaskId == id; });
  };
  auto lastLine = [&](const std::string& file) {
    std::string text = ReadFileText(root + "/" + file);
    if (!text.empty()) text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  };
  const std::string hexF = "66";  // "f"
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string id = "n" + std::to_string(i);
    std::string hexId;
    for (char c : id) hexId += "0123456789abcdef"[(c >> 4) & 15], hexId += "0123456789abcdef"[c & 15];
    // A task added, the lists reloaded, the new task run at once.
    database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
                  "values ('" + id + "','1',1,'08:00:00','2020-01-01 08:00:00','/task/quick.php','新" + id + "','1')");
    ASSERT_EQ(Ask("RELOAD_ALL_TASK"), "+OK");
    ASSERT_EQ(Ask("DB_BACKUP " + id), "+OK");
    // A new password, the interface user reloaded, a task run at once.
    const std::string password = "pw" + std::to_string(i);
    database.Exec("update EXT_USER set PASSWORD='" + password + "' where USER_ID='VovodeRoza'");
    ASSERT_EQ(Ask("RELOAD_EXTUSER"), "+OK");
    ASSERT_EQ(Ask("DB_BACKUP f"), "+OK");
    // Both runs go to their own end. The answer comes before a run begins,
    // and f's row still shows the end of the round before: this round's
    // runs have begun once their scripts have written, and have ended once
    // their rows no longer show them running.
    ASSERT_TRUE(Eventually([&] {
      const std::string ran = ReadFileText(root + "/" + hexF + ".ran");
      return FileExists(root + "/" + hexId + ".ran") && std::count(ran.begin(), ran.end(), '\n') > i &&
             TaskRow(id, "EXEC_FLAG") != "0" && TaskRow("f", "EXEC_FLAG") != "0";
    }));
    EXPECT_EQ(TaskRow(id, "EXEC_FLAG"), "1") << TaskRow(id, "EXEC_MSG");
    EXPECT_EQ(TaskRow("f", "EXEC_FLAG"), "1") << TaskRow("f", "EXEC_MSG");
    EXPECT_TRUE(FileExists(root + "/" + hexId + ".ran"));
    CMD5 md5;
    EXPECT_EQ(lastLine(hexF + ".ran"), md5.MD5hex(md5.MD5hex(password)));  // as scripts get it
    ASSERT_TRUE(Eventually([&] {
      const auto fixed = Fixed();
      return std::all_of(fixed.begin(), fixed.end(), [](const tagFixedTask& t) { return t.Worker == nullptr; });
    }));

    // A script run right after a reload's answer is not that reload's to end:
    // it still runs when the reload has been made (the row added before it
    // is loaded), and goes to its end once released.
    std::filesystem::remove(root + "/release");
    const std::string marker = "m" + std::to_string(i);
    database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
                  "values ('" + marker + "','1',1,'08:00:00','2020-01-01 08:00:00','/task/quick.php','标记','1')");
    ASSERT_EQ(Ask("RELOAD_ALL_TASK"), "+OK");
    ASSERT_EQ(Ask("EXEC_HTTP_TASK /task/script.php"), "+OK");
    ASSERT_TRUE(Eventually([&] { return hasTask(marker); }));
    WriteFileText(root + "/release", "");
    ASSERT_TRUE(Eventually([&] { return RunNowWorkers() == 0; }));
    EXPECT_EQ(ReadFileText(root + "/script.ran"), std::string(static_cast<size_t>(i) + 1, 'x'));
  }
  for (const std::string& line : folder.Log()) EXPECT_EQ(line.find("被强制结束"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Charsets, ControlPortTest, ::testing::Values("gbk", "utf8mb4"));

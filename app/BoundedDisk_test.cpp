// What the installed service leaves on disk: whole lines and records on a
// file system that fills up, a line repeated by the web application written
// once, files that logrotate rotates by renaming, and NUL bytes from outside
// written visibly and never cutting a path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "control/ControlTestClient.h"
#include "monitor/RunHistory.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

class BoundedDisk : public ::testing::Test {
 protected:
  BoundedDisk() : root(dir.path()), port(FreeUdpPort()) {
    exe = LayOutInstallation(root, database.Settings());
    WriteFileText(root + "/webroot/task/ok.php", "<?php echo \"+OK run\";\n");
    database.Exec(
        "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
        "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
        "values ('1','1',1,'03:00:00',now(),'/task/ok.php','ok','1')");
  }
  ~BoundedDisk() override {
    if (mounted) ::umount2((root + "/logs").c_str(), MNT_DETACH);
  }

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }
  int Lines(const std::string& line) const {
    auto log = Log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }
  bool LogHasStart(const std::string& prefix) const {
    auto log = Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  void StartService() {
    ASSERT_EQ(Run({"-install", "-s"}).status, 0);
    ASSERT_EQ(Run({"-start", "-s", "-T:60000"}).status, 0);
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart("开始监听端口 " + std::to_string(port)); }, 60000));
  }
  // One run of task 1, to its row's end. The run before it is busy until
  // its worker has recorded it and ended.
  void RunTaskOnce(CUdpTestClient& client) {
    database.Exec("update TESSEL_TASK set EXEC_FLAG='x' where TASK_ID='1'");
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return client.Ask("DB_BACKUP 1") == "+OK"; }, 60000));
    ASSERT_TRUE(CServiceSandbox::WaitUntil(
        [&] { return database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='1'") == "1"; }, 60000));
  }

  CTestDatabase database{"gbk"};
  TempDir dir;
  std::string root;
  std::string exe;
  int port;
  bool mounted = false;
  CServiceSandbox sandbox;
};

// Fills the file system of `directory` to the last byte.
void FillUp(const std::string& directory) {
  int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

}  // namespace

// With logs/ on a file system that is full, runs go on and their rows are
// written; every line of the log and every record of the history is whole
// (never cut, never glued to the next), and once there is space again one
// line says how many lines and how many records were lost.
TEST_F(BoundedDisk, AFullDiskLosesWholeLinesAndRecordsOnlyAndSaysHowManyOnceSpaceReturns) {
  if (::mount("tmpfs", (root + "/logs").c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs on " << root << "/logs here (needs root): " << std::strerror(errno);
  }
  mounted = true;
  StartService();
  CUdpTestClient client(port);
  RunTaskOnce(client);
  FillUp(root + "/logs");
  for (int run = 0; run < 40; ++run) RunTaskOnce(client);
  ASSERT_EQ(::unlink((root + "/logs/filler").c_str()), 0);
  for (int run = 0; run < 3; ++run) RunTaskOnce(client);
  ASSERT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);

  // Whole lines: each begins with its own time stamp, holds no other, and
  // ends in CR LF.
  const std::string text = ReadFileText(root + "/logs/Tessel_Task.log");
  ASSERT_TRUE(text.ends_with("\r\n"));
  static const std::regex kStamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    EXPECT_TRUE(std::regex_search(line, kStamp, std::regex_constants::match_continuous)) << line;
    EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), kStamp), std::sregex_iterator()), 1) << line;
    ++lines;
    at = end + 2;
  }
  EXPECT_GT(lines, 10u);

  std::regex lostLines("此前有([0-9]+)行日志因写入失败\\(No space left on device\\)未能写入");
  std::regex lostRecords("运行历史中有([0-9]+)条记录因写入失败\\(No space left on device\\)未能写入");
  int linesLost = 0;
  int recordsLost = 0;
  for (const std::string& line : Log()) {
    std::smatch m;
    if (std::regex_match(line, m, lostLines)) linesLost += std::stoi(m[1]);
    if (std::regex_match(line, m, lostRecords)) recordsLost += std::stoi(m[1]);
  }
  EXPECT_GT(linesLost, 0);
  EXPECT_GT(recordsLost, 0);
  // The exception log beside the executable names the first failure only.
  auto exceptions = ReadLogMessages(root + "/bin/VovodeRozaException.log");
  EXPECT_LE(std::count_if(exceptions.begin(), exceptions.end(),
                          [](const std::string& l) { return l.starts_with("Write Log File Failed: "); }),
            2);

  // Every history line is one whole record; with the lost ones, all runs.
  size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/logs/runs")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::string history = ReadFileText(entry.path());
    EXPECT_TRUE(history.empty() || history.ends_with("\n"));
    for (size_t at = 0; at < history.size();) {
      size_t end = history.find('\n', at);
      std::string line = history.substr(at, end - at);
      EXPECT_TRUE(RunRecordFromJson(line).has_value()) << line;
      ++records;
      at = end + 1;
    }
  }
  EXPECT_EQ(records + static_cast<size_t>(recordsLost), 44u);
  std::cout << "full disk: " << linesLost << " log lines and " << recordsLost << " history records lost of "
            << records + recordsLost << " runs, every row written\n";
}

// The same missing script met by every reload the web application asks for
// is logged once, not once per reload.
TEST_F(BoundedDisk, AMissingScriptMetByEveryReloadIsLoggedOnce) {
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
                "values ('2','1',1,'03:00:00',now(),'/task/gone.php','gone','1')");
  StartService();
  CUdpTestClient client(port);
  for (int reload = 0; reload < 20; ++reload) ASSERT_EQ(client.Ask("RELOAD_ALL_TASK"), "+OK");
  // A task added after them shows that every reload has been made.
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
                "values ('3','1',1,'03:00:00',now(),'/task/marker.php','marker','1')");
  ASSERT_EQ(client.Ask("RELOAD_ALL_TASK"), "+OK");
  const std::string marker = "任务(/task/marker.php)未添加：文件(" + root + "/webroot/task/marker.php)不存在";
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return Lines(marker) == 1; }, 60000));
  const std::string gone = "任务(/task/gone.php)未添加：文件(" + root + "/webroot/task/gone.php)不存在";
  EXPECT_EQ(Lines(gone), 1);
  // The times it was left out (how many reloads met it before the marker
  // is up to the scheduler) are said when the service stops, as the line
  // does not come back.
  ASSERT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);
  const std::regex counted(std::regex_replace(gone, std::regex(R"([()./\\])"), R"(\$&)") +
                           "（此前[0-9]+分钟内另有([0-9]+)次相同记录未写入）");
  const auto log = Log();
  std::smatch match;
  const auto found = std::find_if(log.begin(), log.end(),
                                  [&](const std::string& line) { return std::regex_match(line, match, counted); });
  ASSERT_NE(found, log.end()) << ::testing::PrintToString(log);
  EXPECT_GE(std::stoi(match[1].str()), 20);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.empty(); }), 0);
}

// The shipped logrotate file is valid, and a rotation by renaming (create,
// no copytruncate) loses no line: the next line lands in the new file.
// logs/ is rotated as its owner.
TEST_F(BoundedDisk, TheShippedLogrotateFileRotatesTheRunningServicesLog) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  const std::string shipped = std::string(VR_SOURCE_DIR) + "/scripts/vovoderoza.logrotate";
  TempDir work;
  tagProgramOutput debug = RunProgramCapture("/usr/sbin/logrotate", {"-d", "-s", work.path() + "/state", shipped});
  EXPECT_EQ(debug.status, 0) << debug.out << debug.err;
  EXPECT_EQ((debug.out + debug.err).find("error"), std::string::npos) << debug.out << debug.err;

  std::string config = ReadFileText(shipped);
  config = std::regex_replace(config, std::regex("/srv/rado"), root);
  config = std::regex_replace(config, std::regex("www-data www-data"), "root root");
  WriteFileText(work.path() + "/vovoderoza", config);
  ::chmod((work.path() + "/vovoderoza").c_str(), 0644);

  // The exception log is the one file of bin/ the unit lets the service
  // write (bound into its view of the file system by itself): it is emptied
  // in place, never replaced by a new file the service could not write.
  const std::string exceptionLog = root + "/bin/VovodeRozaException.log";
  WriteFileText(exceptionLog, "an earlier exception\n");
  struct stat before {};
  ASSERT_EQ(::stat(exceptionLog.c_str(), &before), 0);

  StartService();
  tagProgramOutput rotated =
      RunProgramCapture("/usr/sbin/logrotate", {"-f", "-s", work.path() + "/state", work.path() + "/vovoderoza"});
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  struct stat after {};
  ASSERT_EQ(::stat(exceptionLog.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(ReadFileText(exceptionLog + ".1"), "an earlier exception\n");
  EXPECT_NE(ReadFileText(root + "/logs/Tessel_Task.log.1").find("开始监听端口"), std::string::npos);
  CUdpTestClient client(port);
  ASSERT_NE(client.Ask("EXEC_HTTP_TASK /task/after-rotation.txt"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return LogHasStart("拒绝执行脚本(/task/after-rotation.txt)"); }, 60000));
  struct stat info {};
  ASSERT_EQ(::stat((root + "/logs/Tessel_Task.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);
}

// NUL bytes from outside: a script path with a NUL is refused whole (never
// run as the part before it), from the control port and from the task
// table, with the line of a refused path; a NUL in a task's output is
// written as \x00 in the log; a datagram that merely ends in NUL bytes is
// the text before them.
TEST_F(BoundedDisk, ANulIsWrittenVisiblyAndAPathHoldingOneIsRefusedWhole) {
  const std::string nul(1, '\0');
  WriteFileText(root + "/webroot/task/ok.php", "<?php file_put_contents('" + root + "/ran', 'x'); echo \"+OK\";\n");
  WriteFileText(root + "/webroot/task/nul.php", "<?php echo \"a\\0b\";\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
                "values ('4','1',1,'03:00:00',now(),'/task/nul.php','nul','1'),"
                "('5','1',1,'03:00:00',now(),concat('/task/ok.php',char(0),'.jpg'),'cut','1')");
  StartService();
  CUdpTestClient client(port);
  // The run first: a RELOAD_ALL_TASK below ends the runs it finds.
  ASSERT_EQ(client.Ask("DB_BACKUP 4"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil(
      [&] { return database.Value("select EXEC_FLAG from TESSEL_TASK where TASK_ID='4'") == "2"; }, 60000));
  auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("任务（") && l.ends_with("）执行异常：a\\x00b");
  })) << ::testing::PrintToString(log);
  struct Case {
    std::string datagram;
    std::string answer;
    std::string line;  // empty: none expected
  } cases[] = {
      {"EXEC_HTTP_TASK /task/ok.php" + nul + ".jpg", Gbk("-ERR 脚本路径含有引号或控制字符"),
       "拒绝执行脚本(/task/ok.php\\x00.jpg)：脚本路径含有引号或控制字符"},
      {"DB_BACKUP 5", Gbk("查询不到ID为（5）的任务"), ""},
      {"RELOAD_ALL_TASK" + nul + nul, "+OK", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.Ask(c.datagram), c.answer) << c.datagram;
    if (!c.line.empty()) {
      EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Lines(c.line) == 1; }, 60000)) << c.line;
    }
  }
  EXPECT_EQ(Lines("任务(/task/ok.php\\x00.jpg)未添加：文件(" + root + "/webroot/task/ok.php\\x00.jpg)不存在"), 1);
  EXPECT_FALSE(FileExists(root + "/ran"));

  ASSERT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);
}

// The start routine of the real executable, run as a service by a private
// service manager in an installation folder of its own against the private
// test database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>

#include "app/VovodeRozaApp.h"
#include "bugreport/BugReportTestSupport.h"
#include "control/ControlAnswers.h"
#include "control/ControlTestClient.h"
#include "log/ServiceLog.h"
#include "platform/ServiceManager.h"
#include "tests/support/DbRelay.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace {

// <root>/bin/VovodeRoza with Service.ini, <root>/logs, <root>/webroot/task/exception_log.php;
// the database gets the interface users and a free control port.
class CInstallation {
 public:
  explicit CInstallation(CTestDatabase& database) : root(dir.path()), port(FreeUdpPort()) {
    const tagDbSettings db = database.Settings();
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','pw','1'),"
                  "('SmsRemind','pw','1');\n"
                  "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "')");
    MakeDirs(root + "/bin");
    MakeDirs(root + "/logs");
    MakeDirs(root + "/webroot/task");
    std::filesystem::copy_file(RequiredEnv("VR_BINARY_DIR") + "/app/VovodeRoza", root + "/bin/VovodeRoza");
    WriteFileText(root + "/webroot/task/exception_log.php", "<?php echo \"+OK\";\n");
    WriteIni("/usr/bin/php", db);
  }
  void WriteIni(const std::string& phpCmd, const tagDbSettings& db) {
    WriteFileText(root + "/bin/Service.ini", "[MySQL]\r\nHOST=" + db.host + "\r\nPORT=" + std::to_string(db.port) +
                                                 "\r\nUSER=" + db.user + "\r\nPASSWORD=" + db.password +
                                                 "\r\nDBNAME=" + db.database + "\r\n[PHP]\r\nPhpCmd=" + phpCmd +
                                                 "\r\n" + extraIni);
    // Not for every user: it holds the password (the start would warn).
    std::filesystem::permissions(root + "/bin/Service.ini", std::filesystem::perms(0640));
  }
  // Runs the executable as the service manager does: installed as a service,
  // started, and stopped once it runs. Returns 0 when the service came up
  // (start-up complete) and stopped, 1 when start-up ended the process.
  // `whileRunning` runs between the start and the stop.
  int Run(const std::function<void()>& whileRunning = {}) {
    CServiceSandbox sandbox;
    std::unique_ptr<CServiceManager> manager;
    std::unique_ptr<CServiceHandle> service;
    if (!Install(manager, service) || service->Start() != 0) {
      ADD_FAILURE() << "the service cannot be installed and started";
      return -1;
    }
    bool running = CServiceSandbox::WaitUntil(
        [&] {
          tagServiceStatus status;
          service->QueryStatus(status);
          return status.currentState == SERVICE_RUNNING || !sandbox.ProcessAlive("Tessel_Task");
        },
        30000);
    tagServiceStatus status;
    service->QueryStatus(status);
    bool cameUp = running && status.currentState == SERVICE_RUNNING;
    if (cameUp) {
      if (whileRunning) whileRunning();
      EXPECT_EQ(service->Control(SERVICE_CONTROL_STOP, status), 0);
    }
    EXPECT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));
    return cameUp ? 0 : 1;
  }
  // Installs the executable as the service "Tessel_Task" with the sandbox's
  // manager (the sandbox must exist).
  bool Install(std::unique_ptr<CServiceManager>& manager, std::unique_ptr<CServiceHandle>& service) const {
    tagServiceConfig config;
    config.serviceName = "Tessel_Task";
    config.imagePath = root + "/bin/VovodeRoza";
    return CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager) == 0 &&
           manager->CreateService(config, SERVICE_ALL_ACCESS, service) == 0;
  }
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }

  std::string Listening() const { return "开始监听端口 " + std::to_string(port); }
  std::string StoppedListening() const { return "停止监听端口 " + std::to_string(port); }

  TempDir dir;
  std::string root;
  int port;
  std::string extraIni;  // more of Service.ini, written by WriteIni
};

// An installation whose crash dumps go to a recording HTTP server of the
// test ([BugReport] URL), its dump folder made.
struct tagUploadingInstallation {
  tagUploadingInstallation() {
    install.extraIni = "[BugReport]\r\nURL=" + server.Url() + "\r\n";
    install.WriteIni("/usr/bin/php", database.Settings());
    MakeDirs(install.root + "/bin/dmp");
  }
  CDirectLoopback direct;
  CRecordingHttpServer server;
  CTestDatabase database{"gbk"};
  CInstallation install{database};
};

const std::string kStart = "正在启动服务，程序版本：2018.01.31";
const std::string kPhpLine = "PHP命令行：/usr/bin/php";
const std::string kStarted = "服务启动成功(Tessel_Task)";
const std::string kStopped = "服务已停止(Tessel_Task)";

}  // namespace

TEST(StartRoutine, AFreshDatabaseGetsTheVersionAndTheLogShowsEachStep) {
  for (const char* charset : {"gbk", "utf8mb4"}) {
    CTestDatabase database(charset);
    CInstallation install(database);
    EXPECT_EQ(install.Run(), 0);
    std::string codePage = std::string(charset) == "gbk" ? "936" : "65001";
    std::vector<std::string> expected = {kStart,
                                         kPhpLine,
                                         "数据库字符集：" + codePage,
                                         "Webroot目录：" + install.root + "/webroot",
                                         install.Listening(),
                                         kStarted,
                                         // The threads end before the service reports stopped.
                                         install.StoppedListening(),
                                         kStopped,
                                         "已断开MySQL服务器连接"};
    EXPECT_EQ(install.Log(), expected) << charset;
    EXPECT_EQ(database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='TASK_SVC_VERSION'"), "2018.01.31");
    // Without a bug-report endpoint the bug report does not touch the database.
    EXPECT_EQ(database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='VOVODEROZA_BUG_REPORT'"), "<no row>");

    // The second start finds the row and updates it.
    database.Exec("update SYS_PARA set PARA_VALUE='2017.01.01' where PARA_NAME='TASK_SVC_VERSION'");
    EXPECT_EQ(install.Run(), 0);
    EXPECT_EQ(database.Value("select group_concat(PARA_VALUE) from SYS_PARA where PARA_NAME='TASK_SVC_VERSION'"),
              "2018.01.31");
    EXPECT_EQ(install.Log().size(), 18u);
  }
}

// The cluster mode asked for on a node of a multi-primary (Galera) cluster
// stays off, with a line that says why. The node is stood in for by a relay
// that gives the server's answer of a running node to the question.
TEST(StartRoutine, OnAMultiPrimaryClusterNodeTheClusterModeStaysOff) {
  const std::string enabled = "集群模式已启用，本服务器名称：web-1";
  const std::string refused =
      "数据库服务器是多主集群(Galera)的节点(wsrep_on=ON)，命名锁只在单个节点上有效，不能保证任务只执行一次："
      "集群模式未启用，本服务器执行所有任务";
  for (bool node : {true, false}) {
    CTestDatabase database("gbk");
    CDbRelay relay(database.Settings().port);
    if (node) relay.Rewrite("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'", "SELECT 'wsrep_on','ON'");
    CInstallation install(database);
    tagDbSettings through = database.Settings();
    through.host = "127.0.0.1";
    through.port = relay.Port();
    install.extraIni = "[Cluster]\r\nEnabled=1\r\nName=web-1\r\n";
    install.WriteIni("/usr/bin/php", through);
    EXPECT_EQ(install.Run(), 0) << node;
    std::vector<std::string> log = install.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), refused), node ? 1 : 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), enabled), node ? 0 : 1);
  }
}

TEST(StartRoutine, EachEarlyReturnLogsItsOwnLineAndNothingAfterIt) {
  struct Case {
    const char* name;
    // Breaks the installation or the database; returns the expected last line.
    std::function<std::string(CInstallation&, CTestDatabase&)> breakIt;
  } cases[] = {
      {"PHP program missing",
       [](CInstallation& i, CTestDatabase& d) {
         i.WriteIni("/nonexistent/php -n", d.Settings());
         return std::string("PhpCmd参数(/nonexistent/php -n)不正确，请在Service.ini中的[VovodeRoza]下进行设置PhpCmd=php.exe的路径");
       }},
      {"PHP command empty: the default beside the executable is missing",
       [](CInstallation& i, CTestDatabase& d) {
         i.WriteIni("   ", d.Settings());
         return "PhpCmd参数(" + i.root +
                "/bin/php)不正确，请在Service.ini中的[VovodeRoza]下进行设置PhpCmd=php.exe的路径";
       }},
      {"PHP command with an unclosed quote",
       [](CInstallation& i, CTestDatabase& d) {
         i.WriteIni("\"/usr/bin/php -n", d.Settings());
         return std::string("PhpCmd参数(\"/usr/bin/php -n)不正确，请在Service.ini中的[VovodeRoza]下进行设置PhpCmd=php.exe的路径");
       }},
      {"database refused",
       [](CInstallation& i, CTestDatabase& d) {
         tagDbSettings s = d.Settings();
         s.password = "wrong";
         i.WriteIni("/usr/bin/php", s);
         return "不能连接MySQL服务器 " + s.host + ":" + std::to_string(s.port) + " (Access denied for user '" + s.user +
                "'@'" + s.host + "' (using password: YES))";
       }},
      {"system parameters cannot be read",
       [](CInstallation&, CTestDatabase& d) {
         d.Exec("drop table SYS_PARA");
         return "查询系统参数错误(Table '" + d.name() + ".SYS_PARA' doesn't exist)";
       }},
      {"web root missing",
       [](CInstallation& i, CTestDatabase& d) {
         d.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('WEBROOT','/nonexistent/www')");
         std::filesystem::remove_all(i.root + "/webroot");
         return "Webroot目录参数(" + i.root + "/webroot)不正确，请在QX的“系统管理->系统参数设置->QX服务设置”中设置";
       }},
      {"exception-log script missing",
       [](CInstallation& i, CTestDatabase&) {
         std::filesystem::remove(i.root + "/webroot/task/exception_log.php");
         return "系统异常日志接口（" + i.root + "/webroot/task/exception_log.php）不存在，请进行检查确认。";
       }},
  };
  for (const Case& c : cases) {
    CTestDatabase database("gbk");
    CInstallation install(database);
    std::string expected = c.breakIt(install, database);
    EXPECT_EQ(install.Run(), 1) << c.name;
    auto log = install.Log();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.front(), kStart) << c.name;
    EXPECT_EQ(log.back(), expected) << c.name;
    for (const std::string& line : log) EXPECT_NE(line, "已断开MySQL服务器连接") << c.name;
  }
}

TEST(StartRoutine, WebRootFromTheDatabaseIsConvertedFromItsCharacterSet) {
  for (const char* charset : {"gbk", "utf8mb4"}) {
    CTestDatabase database(charset);
    CInstallation install(database);
    std::string site = install.root + "/网站 根";
    MakeDirs(site + "/task");
    WriteFileText(site + "/task/exception_log.php", "<?php\n");
    database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('WEBROOT','" + site + "')");
    EXPECT_EQ(install.Run(), 0) << charset;
    auto log = install.Log();
    ASSERT_EQ(log.size(), 9u) << charset;
    EXPECT_EQ(log[3], "Webroot目录：" + site) << charset;
  }
}

TEST(StartRoutine, AWebRootThatDoesNotExistFallsBackToTheDefault) {
  CTestDatabase database("gbk");
  CInstallation install(database);
  database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('WEBROOT','/nonexistent/www')");
  EXPECT_EQ(install.Run(), 0);
  EXPECT_EQ(install.Log()[3], "Webroot目录：" + install.root + "/webroot");
}

TEST(StartRoutine, AVersionThatCannotBeWrittenIsLoggedAndStartGoesOn) {
  CTestDatabase database("gbk");
  CInstallation install(database);
  database.Exec("alter table SYS_PARA modify PARA_VALUE varchar(5)");
  EXPECT_EQ(install.Run(), 0);
  auto log = install.Log();
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[3], "更新版本号错误(Data too long for column 'PARA_VALUE' at row 1)");
  EXPECT_EQ(log[9], "已断开MySQL服务器连接");
}

TEST(StartRoutine, SystemParametersGiveTheControlPortAndWebRoot) {
  struct Case {
    const char* rows;
    int port;
    const char* webRoot;
    bool versionRow;
  } cases[] = {
      {"", 4710, "", false},
      {"('TASK_PORT','4711')", 4711, "", false},
      {"('TASK_PORT','  4712abc')", 4712, "", false},
      {"('TASK_PORT','abc')", 0, "", false},
      {"('TASK_PORT',NULL),('WEBROOT','/www'),('TASK_SVC_VERSION',NULL)", 0, "/www", true},
      // Names are compared exactly.
      {"('task_port','1'),('WEBROOT ','/x')", 4710, "", false},
  };
  for (const Case& c : cases) {
    CTestDatabase database("gbk");
    if (*c.rows != '\0') database.Exec(std::string("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ") + c.rows);
    CVovodeRozaApp app;
    app.dbSettings = database.Settings();
    ASSERT_TRUE(app.db.Connect(app.dbSettings));
    bool versionRow = false;
    ASSERT_TRUE(app.ReadSystemParameters(versionRow));
    EXPECT_EQ(app.controlPort, c.port) << c.rows;
    EXPECT_EQ(app.webRoot, c.webRoot) << c.rows;
    EXPECT_EQ(versionRow, c.versionRow) << c.rows;
  }
}

// The [Control] section of Service.ini reaches the running control port: the
// recommended setting for a web application on the same machine.
TEST(StartRoutine, TheControlSectionNarrowsTheControlPort) {
  CTestDatabase database("gbk");
  CInstallation install(database);
  install.extraIni = "[Control]\r\nBind=127.0.0.1\r\nAllowFrom=127.0.0.1\r\n";
  install.WriteIni("/usr/bin/php", database.Settings());
  int refusedPort = 0;
  EXPECT_EQ(install.Run([&] {
    CUdpTestClient allowed(install.port);
    CUdpTestClient refused(install.port, 20, "127.0.0.2");
    refusedPort = refused.LocalPort();
    ASSERT_TRUE(refused.Send("1\x01" "refused"));
    EXPECT_EQ(allowed.Ask("1\x01" "allowed"), "1\x01" "allowed");
    EXPECT_EQ(refused.Pending(), std::vector<std::string>{});
  }), 0);
  const auto log = install.Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "拒绝未获允许的地址127.0.0.2:" + std::to_string(refusedPort) + "发来的数据"),
            log.end());
}

TEST(StartRoutine, TheBugReportThreadSendsTheDumpsOfEarlierCrashesToTheConfiguredEndpoint) {
  tagUploadingInstallation setup;
  auto& [direct, server, database, install] = setup;
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::int64_t crash = std::time(nullptr) - 60;
  const std::string dump = install.root + "/bin/dmp/" + DumpNameAt(crash);
  WriteFileText(dump, "MDMP from the last run");

  const std::int64_t before = std::time(nullptr);
  EXPECT_EQ(install.Run([&] { EXPECT_TRUE(server.WaitForRequest(1)); }), 0);
  ASSERT_EQ(server.RecordedCount(), 1);
  const std::string request = server.Request(1);
  EXPECT_TRUE(server.RequestComplete(1));
  EXPECT_EQ(HttpHeader(request, "User-Agent"), "VovodeRoza");
  EXPECT_NE(request.find("; filename=\"" + dump + "\"\r\n"), std::string::npos);
  EXPECT_NE(request.find("MDMP from the last run"), std::string::npos);
  EXPECT_GE(std::stoll(database.Value(
                "select PARA_VALUE from SYS_PARA where PARA_NAME='VOVODEROZA_BUG_REPORT'")),
            before);
  // A successful upload adds nothing to the log.
  EXPECT_EQ(install.Log().size(), 9u);
}

// The service is stopped while the endpoint holds two uploads and a third
// waits: the stop logs no failure, and the next start sends all three.
TEST(StartRoutine, DumpsAStopKeptFromGoingAreSentByTheNextStart) {
  tagUploadingInstallation setup;
  auto& [direct, server, database, install] = setup;
  ASSERT_TRUE(server.ready()) << server.failure();
  std::vector<std::string> dumps;
  for (int i = 0; i < 3; ++i) {
    dumps.push_back(install.root + "/bin/dmp/" + DumpNameAt(std::time(nullptr) - 600 + i));
    // Larger than the server's first read, which takes the header: the
    // body cannot arrive whole with it.
    WriteFileText(dumps.back(), "MDMP " + std::string(200000, static_cast<char>('a' + i)));
  }
  // The server reads no body and never answers until it is told to.
  server.WriteControl("pause-after", "0");
  EXPECT_EQ(install.Run([&] {
    EXPECT_TRUE(server.WaitForFile("paused-1"));
    EXPECT_TRUE(server.WaitForFile("paused-2"));
  }), 0);
  for (const std::string& line : install.Log()) {
    EXPECT_EQ(line.find("Upload fail"), std::string::npos) << line;
    EXPECT_EQ(line.find("BugReport"), std::string::npos) << line;
  }

  std::remove((server.dir() + "/pause-after").c_str());
  server.WriteControl("resume", "");
  // The two that were cut off (their bodies had reached the server's
  // socket, but the service hung up before any answer).
  ASSERT_TRUE(server.WaitForRequest(2));
  EXPECT_EQ(install.Run([&] { EXPECT_TRUE(server.WaitForRequest(5)); }), 0);
  std::vector<std::string> sent;
  for (int n = 3; n <= server.RecordedCount(); ++n) {
    EXPECT_TRUE(server.RequestComplete(n)) << n;
    const std::string request = server.Request(n);
    for (const std::string& dump : dumps) {
      if (request.find("; filename=\"" + dump + "\"\r\n") != std::string::npos) sent.push_back(dump);
    }
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, dumps);
}

namespace {

// Sends one datagram to the control port on the loopback and returns the
// answer (empty when none came within 20 s).
std::string AskControlPort(int port, const std::string& command) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  char buffer[2048];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// The process id a script wrote into `file`, 0 until it has.
pid_t PidIn(const std::string& file) {
  std::string text = ReadFileText(file);
  return !text.empty() && text.back() == '\n' ? static_cast<pid_t>(std::atol(text.c_str())) : 0;
}

// True when process `id` has ended (a zombie counts as ended).
bool Gone(pid_t id) {
  return ::kill(id, 0) != 0 || ReadFileText("/proc/" + std::to_string(id) + "/stat").find(") Z") != std::string::npos;
}

}  // namespace

TEST(StartRoutine, AKilledServiceLeavesNoOrphansNoSecondCopyAndNoStaleRows) {
  CTestDatabase database("gbk");
  CInstallation install(database);
  const std::string& root = install.root;
  // An ordinary task that leaves a grandchild behind, and an automatic one;
  // both run until they are ended.
  WriteFileText(root + "/webroot/task/plain.php",
                "<?php proc_close(proc_open('sleep 300 & echo $! >" + root + "/plain.grandchild', [], $pipes));\n"
                "file_put_contents('" + root + "/plain.pid', getmypid() . \"\\n\");\nsleep(300);\n");
  WriteFileText(root + "/webroot/task/auto.php",
                "<?php file_put_contents('" + root + "/auto.pid', getmypid() . \"\\n\");\nsleep(300);\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,SCRIPT,TASK_NAME,USE_FLAG,TASK_CODE) "
                "values ('plain','1',1,'03:00:00','/task/plain.php','普通','1',''),"
                "('auto','1',1,'03:00:00','/task/auto.php','自动','1','log_analyse')");
  auto row = [&](const char* id, const char* column) {
    return database.Value(std::string("select ") + column + " from TESSEL_TASK where TASK_ID='" + id + "'");
  };

  CServiceSandbox sandbox;
  std::unique_ptr<CServiceManager> manager;
  std::unique_ptr<CServiceHandle> service;
  ASSERT_TRUE(install.Install(manager, service));
  // Starts the service for the `n`th time and waits until its control
  // port listens.
  auto start = [&](long n) {
    ASSERT_EQ(service->Start(), 0);
    ASSERT_TRUE(CServiceSandbox::WaitUntil([&] {
      auto log = install.Log();
      return std::count(log.begin(), log.end(), install.Listening()) == n;
    }, 30000));
    ASSERT_TRUE(sandbox.WaitForState("Tessel_Task", SERVICE_RUNNING, 30000));
  };

  start(1);
  ASSERT_EQ(AskControlPort(install.port, "DB_BACKUP plain"), "+OK");
  ASSERT_EQ(AskControlPort(install.port, "DB_BACKUP auto"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil(
      [&] { return PidIn(root + "/plain.pid") && PidIn(root + "/auto.pid") && PidIn(root + "/plain.grandchild"); },
      30000));
  const pid_t plain = PidIn(root + "/plain.pid");
  const pid_t grandchild = PidIn(root + "/plain.grandchild");
  const pid_t automatic = PidIn(root + "/auto.pid");

  // kill -9: the ordinary task's child dies with the service, the
  // automatic task's runs on, and both rows still say started.
  const int servicePid = sandbox.Status("Tessel_Task").processId;
  ASSERT_GT(servicePid, 0);
  ::kill(servicePid, SIGKILL);
  ASSERT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 30000));
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Gone(plain); }, 20000)) << "the child outlived the service";
  EXPECT_FALSE(Gone(automatic));
  EXPECT_EQ(row("plain", "EXEC_FLAG"), "0");
  EXPECT_EQ(row("auto", "EXEC_FLAG"), "0");

  // The next start repairs the row of the run that has gone, ends what it
  // left behind, and never starts a second copy of the run that goes on.
  ::unlink((root + "/plain.pid").c_str());
  start(2);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return row("plain", "EXEC_FLAG") == "2"; }, 30000));
  EXPECT_EQ(row("plain", "EXEC_MSG"), "服务退出时任务仍在执行，结果未知");
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return Gone(grandchild); }, 20000)) << "the grandchild was left";
  EXPECT_EQ(AskControlPort(install.port, "DB_BACKUP auto"), WireText(answers::kTaskBusy));
  EXPECT_EQ(row("auto", "EXEC_FLAG"), "0");
  EXPECT_EQ(PidIn(root + "/auto.pid"), automatic);

  // A normal stop ends the ordinary run and its row says so.
  ASSERT_EQ(AskControlPort(install.port, "DB_BACKUP plain"), "+OK");
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return PidIn(root + "/plain.pid") != 0; }, 30000));
  const pid_t second = PidIn(root + "/plain.pid");
  tagServiceStatus status;
  EXPECT_EQ(service->Control(SERVICE_CONTROL_STOP, status), 0);
  ASSERT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 30000));
  EXPECT_EQ(row("plain", "EXEC_FLAG"), "2");
  EXPECT_EQ(row("plain", "EXEC_MSG"), "服务停止，任务被终止");
  EXPECT_TRUE(Gone(second));

  ::kill(automatic, SIGKILL);
  CServiceSandbox::WaitUntil([&] { return Gone(automatic); }, 20000);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

#include "app/VovodeRozaApp.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/CommandProgram.h"
#include "app/Configuration.h"
#include "app/MyService.h"
#include "cluster/MultiPrimary.h"
#include "crash/CrashDump.h"
#include "crash/DumpCap.h"
#include "guard/ServiceGuard.h"
#include "log/ErrorText.h"
#include "platform/ProcessCgroup.h"
#include "tasks/RunRegistry.h"
#include "tasks/TaskBoard.h"
#include "db/DbLock.h"
#include "app/Version.h"
#include "log/RepeatedLines.h"
#include "log/ServiceLog.h"
#include "monitor/RunRecorder.h"
#include "platform/FileSystem.h"
#include "platform/ServiceDispatcher.h"
#include "platform/SocketLibrary.h"
#include "service/NTServiceCommandLineInfo.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

// The one application object of the process.
CVovodeRozaApp theApp;

CVovodeRozaApp::CVovodeRozaApp() = default;

// Closes the database if it is still open (after an early return of the start
// routine) and releases its stored result: the connection's destructor.
CVovodeRozaApp::~CVovodeRozaApp() = default;

int CVovodeRozaApp::Run(int argc, char** argv) {
  args_.assign(argv, argv + argc);
  InitInstance();
  ExitInstance();
  return startFailed_ || actionResult_ != 0 ? 1 : 0;
}

int CVovodeRozaApp::ExitInstance() { return 0; }

bool CVovodeRozaApp::InitInstance() {
  startFailed_ = true;

  // Step 1: from here on a crash of any thread leaves a dump in dmp/ beside
  // the executable (under "/dmp/" for the few lines until that is known).
  InstallCrashDumpFilter();

  modulePath = GetModuleFileName();
  if (modulePath.empty() && !args_.empty()) modulePath = args_[0];
  exeDir = ParentPath(modulePath);
  SetCrashDumpDirectory(exeDir);
  SetLogExecutableDir(exeDir);
  SetLogServiceName(serviceName);

  if (!InitSocketLibrary()) {
    WriteLog(1024, "Socket初始化失败！");
    return false;
  }

  // Step 4: the command-line record and the service object live as long as
  // the start routine.
  CNTServiceCommandLineInfo commandLine;
  CMyService myService;
  myService.arguments = args_;
  service = &myService;
  struct ServiceReference {
    CMyService*& ref;
    ~ServiceReference() { ref = nullptr; }
  } clearOnReturn{service};

  // Step 5: the name under which this executable is installed names the log.
  std::string installedName = serviceName;
  if (FindInstalledName(myService, modulePath, installedName)) TakeServiceName(installedName);

  WriteLog(1024, "正在启动服务，程序版本：%s", ProgramVersion);

  // Step 7.
  myService.messageFile = modulePath;
  myService.allowCommandLineOption = true;
  myService.allowNameOption = true;
  myService.allowDescriptionOption = true;
  myService.allowDisplayNameOption = true;

  // Step 8: every action but running as a service skips the preparation.
  myService.ParseCommandLine(commandLine);
  // The service the run acts on (-n, /SN:) does not rename the log: every
  // line of one process goes to the log named at step 5.
  // A process the service manager did not start cannot run as a service:
  // it goes straight to the dispatcher, which refuses it, without reading
  // the configuration, opening the database or starting a thread.
  bool runAsService = commandLine.action == CNTServiceCommandLineInfo::ActionRun && AdoptManagerLaunch().present;
  if (runAsService) {
    // A start that ends here tells -start why, in the words of its log line;
    // the retrying is left to whoever starts the service (the unit).
    CLastLogMessage lastMessage;
    auto startFailed = [&] {
      ReportStartFailure(lastMessage.text());
      ServiceGuardCleanEnd();
      return false;
    };
    // Before any thread: whatever the runs start ends with this instance.
    StartGuard();
    if (!ReadConfiguration()) return startFailed();
    if (!ConnectDatabase()) return startFailed();
    DecideClusterMode();

    bool versionRowExists = false;
    if (!ReadSystemParameters(versionRowExists)) return startFailed();
    WriteVersion(versionRowExists);
    if (!CheckWebRoot()) return startFailed();
    StartMetricsEndpoint();

    // Step 20: the scheduler, the control-port listener, then the bug-report
    // thread; their loops stop dispatching while the service is paused.
    threads.Start(*this);
    myService.AddPauseGate([this] { threads.Pause(); }, [this] { threads.Continue(); });
    if (statusPage) {
      statusPage->Attach(threads.taskBoard);
      myService.AddPauseGate([this] { statusPage->SetState("paused"); }, [this] { statusPage->SetState("running"); });
    }
    // A stop starts no run from the moment it is asked for, and the service
    // reports stopped only once its threads have ended.
    myService.SetStopActions([this] { threads.RefuseNewRuns(); },
                             [this] {
                               threads.Stop(ThreadStopLimit());
                               FlushStatusBacklog();
                               // Before the service reports stopped: the
                               // manager may end the process right after.
                               WriteRepeatedLinesLeftOut();
                             });
  }
  startFailed_ = false;

  // Step 21: hand over to the service framework. A run as a service returns
  // when the service has stopped; the other actions when they are done.
  actionResult_ = myService.ProcessShellCommand(commandLine);

  // Step 22: the long-lived threads stop, one after another, each to its
  // end, before the database is closed (a run as a service stopped them
  // before it reported stopped).
  threads.Stop(ThreadStopLimit());
  metricsEndpoint.Stop();
  WriteRepeatedLinesLeftOut();

  Shutdown();
  ServiceGuardCleanEnd();
  return false;
}

void CVovodeRozaApp::StartGuard() {
  tagGuardPlan plan;
  plan.servicePid = static_cast<int>(::getpid());
  plan.tagPrefix = RunTagPrefix();
  plan.runsFile = RunsFilePath();
  // VR_NO_CGROUP=1 keeps the service in the group it was started in (the
  // guard then finds the runs' processes by their tags).
  const char* noCgroup = std::getenv("VR_NO_CGROUP");
  if (noCgroup == nullptr || std::string(noCgroup) != "1") EnterOwnCgroup(plan.cgroupPath);
  if (!StartServiceGuard(plan)) {
    WriteLog(1024, "不能启动守护进程(%s)：服务进程意外结束时，它的任务进程可能残留", GetErrorText(0).c_str());
  }
}

std::string CVovodeRozaApp::RunsFilePath() {
  // Beside the service log: <root>/logs/<service name>.runs.
  std::string path = ServiceLogPath();
  if (path.ends_with(".log")) path.resize(path.size() - 4);
  return path + ".runs";
}

void CVovodeRozaApp::TakeServiceName(const std::string& name) {
  serviceName = name;
  SetLogServiceName(name);
}

bool CVovodeRozaApp::ReadConfiguration() {
  profileFile = exeDir + "/Service.ini";
  // A Service.ini that is a device, a FIFO or too large is not given.
  LogUnreadableConfigFile(profileFile);
  WarnReadablePassword(profileFile);
  SetMaxDumpFiles(ReadMaxDumpFiles(profileFile));
  phpCommand = ReadPhpCommand(profileFile, exeDir);
  std::string program;
  if (!GetCommandProgram(phpCommand, program) || !PathExists(program)) {
    WriteLog(1024, "PhpCmd参数(%s)不正确，请在Service.ini中的[VovodeRoza]下进行设置PhpCmd=php.exe的路径",
             phpCommand.c_str());
    return false;
  }
  WriteLog(1024, "PHP命令行：%s", phpCommand.c_str());
  bugReportUrl = ReadBugReportUrl(profileFile);
  controlSettings = ReadControlSettings(profileFile);
  metricsListen = ReadMetricsListen(profileFile);
  clusterSettings = ReadClusterSettings(profileFile);
  return true;
}

void CVovodeRozaApp::DecideClusterMode() {
  if (clusterSettings.enabled) {
    // On a node of a multi-primary cluster a named lock is the node's own:
    // two installations on two nodes could both hold a task's lock.
    std::optional<std::string> wsrepOn;
    if (db.Query(kMultiPrimaryQuery)) {
      MYSQL_ROW row = db.FetchRow();
      if (row != nullptr && db.NumFields() >= 2 && row[1] != nullptr) wsrepOn = row[1];
    }
    if (IsMultiPrimaryNode(wsrepOn)) {
      WriteLog(1024,
               "数据库服务器是多主集群(Galera)的节点(wsrep_on=%s)，命名锁只在单个节点上有效，不能保证任务只执行一次："
               "集群模式未启用，本服务器执行所有任务",
               wsrepOn->c_str());
      clusterSettings.enabled = false;
    } else {
      WriteLog(1024, "集群模式已启用，本服务器名称：%s", clusterSettings.name.c_str());
    }
  }
  // With several installations, each run's record names the one that ran it.
  ConfigureRunHistory(RunHistoryDirectory(exeDir), ReadHistoryKeepDays(profileFile),
                      clusterSettings.enabled ? clusterSettings.name : std::string());
}

bool CVovodeRozaApp::ConnectDatabase() {
  if (!ReadDbSettings(dbSettings, profileFile, modulePath)) return false;
  if (!db.Connect(dbSettings)) {
    WriteLog(1024, "不能连接MySQL服务器 %s:%d (%s)", dbSettings.host.c_str(), static_cast<int>(dbSettings.port),
             db.ErrorText().c_str());
    return false;
  }
  WriteLog(1024, "数据库字符集：%d", DbCodePage.load());
  return true;
}

bool CVovodeRozaApp::ReadSystemParameters(bool& versionRowExists) {
  // Start-up runs before any other thread exists: no DbLock needed.
  if (!db.Query("select * from SYS_PARA where find_in_set(PARA_NAME, 'TASK_SVC_VERSION,TASK_PORT,WEBROOT')")) {
    WriteLog(1024, "查询系统参数错误(%s)", db.ErrorText().c_str());
    return false;
  }
  bool hasValue = db.NumFields() >= 2;
  while (MYSQL_ROW row = db.FetchRow()) {
    if (row[0] == nullptr) continue;
    const char* value = hasValue && row[1] != nullptr ? row[1] : "";
    if (std::strcmp(row[0], "TASK_SVC_VERSION") == 0) {
      versionRowExists = true;
    } else if (std::strcmp(row[0], "TASK_PORT") == 0) {
      long long port = LeadingInteger(value);
      controlPort = port > INT_MAX ? INT_MAX : port < INT_MIN ? INT_MIN : static_cast<int>(port);
    } else if (std::strcmp(row[0], "WEBROOT") == 0) {
      webRoot = DbTextToUtf8(value, DbCodePage.load());
    }
  }
  return true;
}

void CVovodeRozaApp::WriteVersion(bool versionRowExists) {
  std::string version = db.Escape(Utf8ToDbText(ProgramVersion, DbCodePage.load()));
  std::string statement =
      versionRowExists
          ? "update SYS_PARA set PARA_VALUE='" + version + "' where PARA_NAME='TASK_SVC_VERSION';"
          : "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values('TASK_SVC_VERSION','" + version + "');";
  if (!db.Execute(statement)) WriteLog(1024, "更新版本号错误(%s)", db.ErrorText().c_str());
}

bool CVovodeRozaApp::CheckWebRoot() {
  if (webRoot.empty() || !PathExists(webRoot)) webRoot = ParentPath(exeDir) + "/webroot";
  if (!PathExists(webRoot)) {
    WriteLog(1024, "Webroot目录参数(%s)不正确，请在QX的“系统管理->系统参数设置->QX服务设置”中设置", webRoot.c_str());
    return false;
  }
  WriteLog(1024, "Webroot目录：%s", webRoot.c_str());

  exceptionLogScript = webRoot + "/task/exception_log.php";
  if (!PathExists(exceptionLogScript)) {
    WriteLog(1024, "系统异常日志接口（%s）不存在，请进行检查确认。", exceptionLogScript.c_str());
    return false;
  }
  return true;
}

std::chrono::milliseconds CVovodeRozaApp::ThreadStopLimit() const {
  // A thread waits for the database at most through one statement that
  // meets a server that does not answer: the ping, the reconnect and the
  // statement itself, each bounded by the connection's time-outs; a command
  // of the control port may wait for the connection a few seconds before.
  const unsigned statement = dbSettings.connectTimeout + dbSettings.readTimeout + dbSettings.writeTimeout;
  return std::chrono::seconds(4ull * statement + 10);
}

void CVovodeRozaApp::FlushStatusBacklog() {
  if (!threads.taskBoard || threads.taskBoard->StatusBacklog.Size() == 0) return;
  std::unique_lock lock(DbLock, std::defer_lock);
  if (LockWithin(lock, ThreadStopLimit())) threads.taskBoard->StatusBacklog.Flush(db);
}

void CVovodeRozaApp::StartMetricsEndpoint() {
  if (metricsListen.empty()) return;
  CStatusPageSite::tagSettings page;
  page.ServiceName = serviceName;
  page.Version = ProgramVersion;
  page.RunsDirectory = RunHistoryDirectory(exeDir);
  if (clusterSettings.enabled) page.Installation = clusterSettings.name;
  page.Since = startedAt;
  statusPage = std::make_unique<CStatusPageSite>(std::move(page));
  statusPage->ServeOn(metricsEndpoint);
  std::string error;
  if (metricsEndpoint.Start(metricsListen, error)) {
    WriteLog(1024, "监控接口地址：%s", metricsListen.c_str());
  } else {
    // The service runs on without it: monitoring must never stop the tasks.
    WriteLog(1024, "监控接口不能启动(%s)：%s", metricsListen.c_str(), error.c_str());
  }
}

void CVovodeRozaApp::Shutdown() {
  // Workers of tasks that outlive a stop may still write their status; a
  // thread left running after the stop's limit may hold the connection.
  std::unique_lock lock(DbLock, std::defer_lock);
  if (LockWithin(lock, ThreadStopLimit())) {
      db.Close();
    lock.unlock();
  }
  // The locks of runs that go on past the stop (the automatic tasks) are
  // given back with the process.
  threads.EndCluster();
  WriteLog(1024, "已断开MySQL服务器连接");
}

// The service framework in this process: the command line, the installation
// values, the status rules, event reports and their mirror lines, error
// texts, event sources and the parameter storage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/ServiceLog.h"
#include "platform/FileSystem.h"
#include "platform/ServiceManager.h"
#include "platform/Registry.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"
#include "service/MessageTable.h"
#include "service/NTService.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

// A service whose installation only records what it was given.
class CRecordingService : public CNTService {
 public:
  // The name "Svc" and the accepted control set below are what the tests fall back on when no
  // option renames the service.
  CRecordingService() : CNTService("Svc", "Svc Display", SERVICE_ACCEPT_STOP, "desc") {}
  // Only copies the account and image path the framework prepared. Returning true lets
  // ProcessShellCommand finish with 0 in the tests below.
  bool Install(std::string&, int&) override {
    installedImagePath = imagePath;
    installedUser = userName;
    installedPassword = password;
    return true;
  }
  // Collects each user-defined control code, so a test can see which codes reached the handler.
  void OnUserDefinedRequest(uint32_t control) override { userControls.push_back(control); }
  std::string installedImagePath, installedUser, installedPassword;
  std::vector<uint32_t> userControls;
};

// Puts a program path in front of the arguments, as on a real command line. The arguments are
// taken by value, so the caller's list is left unchanged.
CNTServiceCommandLineInfo Parse(CNTService& service, std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/rado/bin/VovodeRoza");
  service.arguments = args;
  CNTServiceCommandLineInfo info;
  service.ParseCommandLine(info);
  return info;
}

// Action words and their prefix signs match in any case, and "-installer" is not taken as
// "-install". A later action overrides an earlier one. The timeout defaults to 5000, becomes 0 for
// a non-numeric "-t:" value, and "-T:" with nothing after it is not read as an option.
TEST(CommandLine, WordsPrefixesAndTheLastActionWins) {
  struct Case {
    std::vector<std::string> args;
    int action;
    int timeout;
    bool silent;
  } cases[] = {
      {{"-install"}, CNTServiceCommandLineInfo::ActionInstall, 5000, false},
      {{"/INSTALL"}, CNTServiceCommandLineInfo::ActionInstall, 5000, false},
      {{"-Install", "-silent"}, CNTServiceCommandLineInfo::ActionInstall, 5000, true},
      {{"-start", "-stop"}, CNTServiceCommandLineInfo::ActionStop, 5000, false},
      {{"-remove"}, CNTServiceCommandLineInfo::ActionUninstall, 5000, false},
      {{"-UNINSTALL"}, CNTServiceCommandLineInfo::ActionUninstall, 5000, false},
      {{"-pause"}, CNTServiceCommandLineInfo::ActionPause, 5000, false},
      {{"-continue"}, CNTServiceCommandLineInfo::ActionContinue, 5000, false},
      {{"-app"}, CNTServiceCommandLineInfo::ActionDebug, 5000, false},
      {{"/Console"}, CNTServiceCommandLineInfo::ActionDebug, 5000, false},
      {{"-application"}, CNTServiceCommandLineInfo::ActionDebug, 5000, false},
      {{"-?"}, CNTServiceCommandLineInfo::ActionHelp, 5000, false},
      {{"install"}, CNTServiceCommandLineInfo::ActionRun, 5000, false},  // no leading - or /
      {{"-T:30000", "-stop"}, CNTServiceCommandLineInfo::ActionStop, 30000, false},
      {{"-t:abc", "-stop"}, CNTServiceCommandLineInfo::ActionStop, 0, false},
      {{"-T:"}, CNTServiceCommandLineInfo::ActionRun, 5000, false},  // nothing after the colon
      {{"-n", "-install"}, CNTServiceCommandLineInfo::ActionInstall, 5000, false},
      {{"-installer"}, CNTServiceCommandLineInfo::ActionRun, 5000, false},
  };
  // Each expectation streams the first argument, so a failure names its case.
  for (const Case& c : cases) {
    CRecordingService service;
    CNTServiceCommandLineInfo info = Parse(service, c.args);
    EXPECT_EQ(info.action, c.action) << c.args[0];
    EXPECT_EQ(info.timeout, c.timeout) << c.args[0];
    EXPECT_EQ(info.silent, c.silent) << c.args[0];
  }
}

// Option values keep their case and may be empty. A later "-sd:" overrides the empty "-SD:". "-n"
// renames both the service and its display name, "-d" takes the next argument as a dependency,
// "-s" turns on console output and "-auto" sets automatic start.
TEST(CommandLine, OptionsKeepTheirValuesCaseAndNameAndDependencyTakeTheNextArgument) {
  CRecordingService service;
  CNTServiceCommandLineInfo info =
      Parse(service, {"-sn:Svc2", "-SDN:Show Me", "-SD:", "-sd:Beschreibung", "-scl:-x 1", "-U:alice", "-p:Secret",
                      "-n", "Other", "-d", "MariaDB", "-s", "-auto"});
  EXPECT_EQ(info.nameOption, "Svc2");
  EXPECT_EQ(info.displayNameOption, "Show Me");
  EXPECT_EQ(info.descriptionOption, "Beschreibung");
  EXPECT_EQ(info.commandLineOption, "-x 1");
  EXPECT_EQ(info.userOption, "alice");
  EXPECT_EQ(info.passwordOption, "Secret");
  EXPECT_EQ(service.serviceName, "Other");
  EXPECT_EQ(service.displayName, "Other");
  EXPECT_EQ(service.dependencyName, "MariaDB");
  EXPECT_TRUE(service.consoleOutput);
  EXPECT_TRUE(info.autoStart);

  // "-n" followed by a switch is dropped; "-d" as the last argument is a flag.
  CRecordingService other;
  Parse(other, {"-n", "-d"});
  EXPECT_EQ(other.serviceName, "Svc");
  EXPECT_EQ(other.dependencyName, "");
}

// With the allow flags set, the installed image path is this program's path followed by each
// renaming option in quotes as "/XX:value", then the -SCL value unquoted. With the flags cleared,
// nothing is appended and the service keeps its name.
TEST(CommandLine, InstallationValuesCarryTheRenamingOptionsQuoted) {
  struct Case {
    std::vector<std::string> args;
    bool allow;
    std::string suffix;
  } cases[] = {
      {{"-install"}, true, ""},
      {{"-install", "-SN:Svc2", "-SDN:Nice Name", "-SD:About", "-SCL:-x"}, true,
       " \"/SN:Svc2\" \"/SDN:Nice Name\" \"/SD:About\" -x"},
      {{"-install", "-SN:Svc2", "-SCL:-x"}, false, ""},
  };
  for (const Case& c : cases) {
    CRecordingService service;
    // The allow flags must be set before ProcessShellCommand, because they decide whether the
    // options are carried.
    service.allowNameOption = service.allowDisplayNameOption = service.allowDescriptionOption =
        service.allowCommandLineOption = c.allow;
    CNTServiceCommandLineInfo info = Parse(service, c.args);
    EXPECT_EQ(service.ProcessShellCommand(info), 0);
    // Splits off the expected suffix: whatever precedes it must be a path, shown by its '/'. With
    // an empty suffix the whole image path is the program path.
    std::string self = service.installedImagePath.substr(0, service.installedImagePath.size() - c.suffix.size());
    EXPECT_EQ(service.installedImagePath.substr(self.size()), c.suffix);
    EXPECT_NE(self.find('/'), std::string::npos);
    // Renaming options taken over also change the event source name, which follows the display
    // name.
    if (c.allow && c.args.size() > 1) {
      EXPECT_EQ(service.serviceName, "Svc2");
      EXPECT_EQ(service.displayName, "Nice Name");
      EXPECT_EQ(service.eventLog.sourceName, "Nice Name");
      EXPECT_EQ(service.description, "About");
    } else {
      EXPECT_EQ(service.serviceName, "Svc");
    }
  }
  // The account: taken over, and the record's copies wiped.
  CRecordingService service;
  CNTServiceCommandLineInfo info = Parse(service, {"-install", "-U:alice", "-P:pw"});
  service.ProcessShellCommand(info);
  EXPECT_EQ(service.installedUser, "alice");
  EXPECT_EQ(service.installedPassword, "pw");
  EXPECT_EQ(info.userOption, "");
  EXPECT_EQ(info.passwordOption, "");
}

// In a pending state, no controls are accepted and the exit codes are reported as 0. Passing
// UINT32_MAX as checkpoint and wait hint keeps the last values (1 and 1100). In the running and
// stopped states, checkpoint and wait hint become 0 even when 7 or 3 is passed, and the stopped
// state keeps exit codes 5 and 6.
TEST(ServiceRuntime, StatusReportsFollowTheCheckPointAndWaitHintRules) {
  CRecordingService service;
  // No manager connection: the report is dropped and says so.
  EXPECT_FALSE(service.ReportStatusToSCM(SERVICE_START_PENDING, 1, 1100, UINT32_MAX, 5, 6));
  // The last status is recorded even though the report could not be sent.
  tagServiceStatus s = service.LastReportedStatus();
  EXPECT_EQ(s.checkPoint, 1u);
  EXPECT_EQ(s.waitHint, 1100u);
  EXPECT_EQ(s.controlsAccepted, 0u);  // none while pending
  EXPECT_EQ(s.win32ExitCode, 0u);
  service.ReportStatus(SERVICE_START_PENDING, UINT32_MAX, UINT32_MAX);
  s = service.LastReportedStatus();
  EXPECT_EQ(s.checkPoint, 1u);
  EXPECT_EQ(s.waitHint, 1100u);
  service.ReportStatus(SERVICE_RUNNING, 7, 7);
  s = service.LastReportedStatus();
  EXPECT_EQ(s.currentState, SERVICE_RUNNING);
  EXPECT_EQ(s.checkPoint, 0u);
  EXPECT_EQ(s.waitHint, 0u);
  EXPECT_EQ(s.controlsAccepted, static_cast<uint32_t>(SERVICE_ACCEPT_STOP));
  service.ReportStatusToSCM(SERVICE_STOPPED, 3, 3, UINT32_MAX, 5, 6);
  s = service.LastReportedStatus();
  EXPECT_EQ(s.win32ExitCode, 5u);
  EXPECT_EQ(s.serviceSpecificExitCode, 6u);
  EXPECT_EQ(s.checkPoint, 0u);

  // A user-defined code reaches its handler; the handler re-reports.
  service.ServiceCtrlHandler(130, 0, nullptr);
  // The code 130 was delivered to the handler exactly once.
  EXPECT_EQ(service.userControls, std::vector<uint32_t>{130});
}

// Clearing errno first makes sure the code checked afterwards was set by StartDispatcher.
TEST(ServiceRuntime, ADispatcherOutsideTheManagerFailsWith1063) {
  CRecordingService service;
  errno = 0;
  EXPECT_FALSE(service.StartDispatcher());
  EXPECT_EQ(errno, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// Formats 0–2 give the number, the number with the system text, or the text alone. Formats 3–5 put
// the same parts after the user text of id 3 (IDS_CANNOT_CREATE_SERVICE). For the event log, those
// three formats give an empty string.
TEST(ServiceRuntime, ErrorTextsInEveryFormat) {
  CTestLogFolder log;
  CRecordingService service;
  std::string m = SystemErrorText(ERROR_SERVICE_EXISTS);
  struct Case {
    int format;
    std::string user;
    std::string event;
  } cases[] = {
      {0, "1073", "1073"},
      {1, "1073, " + m, "1073, " + m},
      {2, m, m},
      {3, "安装服务错误：不能创建服务。错误：1073", ""},
      {4, "安装服务错误：不能创建服务。错误：1073, " + m, ""},
      {5, "安装服务错误：不能创建服务。错误：" + m, ""},
  };
  for (const Case& c : cases) {
    service.uiErrorFormat = c.format;
    service.eventLogErrorFormat = c.format;
    EXPECT_EQ(service.FormatErrorText(3, ERROR_SERVICE_EXISTS, false), c.user) << c.format;
    EXPECT_EQ(service.FormatErrorText(3, ERROR_SERVICE_EXISTS, true), c.event) << c.format;
  }
  // Only the user texts reach the service log.
  auto lines = log.Log();
  // Six passes with one user text each give six log lines. Index 4 is format 4, the user text with
  // both number and system text.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], cases[4].user);
}

// A syslog socket of the test's own, and the locale of the messages.
class SystemLogCapture {
 public:
  // Binds a datagram Unix socket in a temporary folder and points VR_SYSLOG_SOCKET at it, so the
  // writer's entries arrive here.
  SystemLogCapture() : path(dir.path() + "/log.sock") {
    fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::setenv("VR_SYSLOG_SOCKET", path.c_str(), 1);
  }
  // Removes LC_ALL as well, because the tests set it and it must not leak into later tests.
  ~SystemLogCapture() {
    ::close(fd);
    ::unsetenv("VR_SYSLOG_SOCKET");
    ::unsetenv("LC_ALL");
  }
  // Reads without blocking: when no entry is waiting the result is an empty string, so a missing
  // entry fails an expectation instead of hanging the test.
  std::string Next() {
    char buffer[2048];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // dir must be declared before path, because members are initialized in declaration order and
  // path is built from dir.
  TempDir dir;
  std::string path;
  int fd;
};

// LC_ALL picks the language of the system log entry: Chinese for zh_CN, English for C. The
// priority prefix is facility × 8 + severity: daemon (3) × 8 + 6 gives "<30>" and daemon × 8 + 3
// gives "<27>".
TEST(EventLog, EntriesGoToTheSystemLogInTheLocalesLanguageAndEveryOneIsMirrored) {
  CTestLogFolder log;
  SystemLogCapture syslog;
  CEventLogWriter writer("Tessel_Task");

  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_TRUE(writer.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED, {"Tessel_Task"}));
  std::string entry = syslog.Next();
  EXPECT_EQ(entry.substr(0, 4), "<30>");  // daemon, information
  EXPECT_NE(entry.find(" Tessel_Task[" + std::to_string(::getpid()) + "]: 服务 \"Tessel_Task\" 成功启动。"),
            std::string::npos)
      << entry;

  ::setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(writer.Report(EVENTLOG_ERROR_TYPE, EVMSG_FAILED_WAIT_STATE, {"1", "110, Connection timed out"}));
  entry = syslog.Next();
  EXPECT_EQ(entry.substr(0, 4), "<27>");  // daemon, error
  std::string english =
      "Failed to wait for service to change to desired state, Desired State: 1, Error: 110, Connection timed out.";
  ASSERT_GE(entry.size(), english.size());
  EXPECT_EQ(entry.substr(entry.size() - english.size()), english);  // line end dropped

  // These entries are not read from the socket; they are here for the mirror lines checked at the
  // end.
  EXPECT_TRUE(writer.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_INTERVAL_CHANGED, {"2000"}));
  EXPECT_TRUE(writer.ReportErrorNumber(EVMSG_FAILED_STOP, 1062));

  // Without a system log the report fails, and the mirror line is written all the same.
  ::setenv("VR_SYSLOG_SOCKET", (syslog.dir.path() + "/none.sock").c_str(), 1);
  EXPECT_FALSE(writer.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_PAUSED, {"Tessel_Task"}));
  EXPECT_FALSE(writer.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_SHUTDOWN, {}));

  // The mirror lines are in Chinese whatever LC_ALL says, one per report in order, including
  // reports whose system log send failed. The interval message mirrors as its insert alone, and
  // the shutdown message has no parentheses.
  EXPECT_EQ(log.Log(), (std::vector<std::string>{"服务启动成功(Tessel_Task)", "不能改变服务状态(1)", "(2000)",
                                                   "不能停止服务(1062)", "服务已暂停(Tessel_Task)", "服务已关闭"}));
}

// Each id must use insert %1 in both languages. The English text must end with CRLF and have no
// placeholder left.
TEST(EventLog, BothLanguagesHaveEveryMessage) {
  for (uint32_t id : {EVMSG_INSTALLED, EVMSG_REMOVED, EVMSG_STARTED, EVMSG_STOPPED, EVMSG_PAUSED, EVMSG_CONTINUED,
                      EVMSG_SHUTDOWN, EVMSG_GENERIC_INFORMATION, EVMSG_INTERVAL_CHANGED, EVMSG_FAILED_CONNECT_SCM,
                      EVMSG_FAILED_OPEN_SERVICE, EVMSG_FAILED_DELETE_SERVICE, EVMSG_FAILED_START, EVMSG_FAILED_STOP,
                      EVMSG_FAILED_CONTINUE, EVMSG_FAILED_PAUSE, EVMSG_FAILED_WAIT_STATE, EVMSG_FAILED_QUERY_STATUS}) {
    std::string english = FormatEventMessage(id, {"A", "B"}, kLanguageEnglish);
    std::string chinese = FormatEventMessage(id, {"A", "B"}, kLanguageChinese);
    EXPECT_NE(english.find('A'), std::string::npos) << std::hex << id;
    EXPECT_NE(chinese.find('A'), std::string::npos) << std::hex << id;
    EXPECT_EQ(english.substr(english.size() - 2), "\r\n");
    EXPECT_EQ(english.find('%'), std::string::npos);
  }
  EXPECT_EQ(FormatEventMessage(EVMSG_INTERVAL_CHANGED, {"2000"}, kLanguageChinese), "Beep 间隔时间被设置为：2000 毫秒。\r\n");
  // An id that has no mirror text gives an empty string.
  EXPECT_EQ(EventMirrorText(0x40000099), "");
}

// Registering the same source twice leaves one entry in Sources, and sources keep the order in
// which they were added. The keys are found with names in other cases. Unregistering removes the
// entry, and a second unregistration fails with ENOENT.
TEST(EventSource, RecordedOnceInSourcesAndRemovedAgain) {
  CServiceSandbox sandbox;
  // The sandbox's system directory has to be prepared before the event-log key can be opened.
  ASSERT_EQ(PrepareSystemDirectory(sandbox.systemDir), 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(CNTService::RegisterEventSource("Application", "Tessel_Task", "/x/VovodeRoza"));
  EXPECT_TRUE(CNTService::RegisterEventSource("Application", "Other", "/x/Other"));

  std::unique_ptr<CRegistryKey> log;
  ASSERT_EQ(CRegistryKey::Open(std::string(kEventLogKey) + "\\application", false, log), 0);  // any case
  // Reads Sources, checks that it is stored as REG_MULTI_SZ, and decodes it into a list.
  auto sources = [&] {
    uint32_t type = 0;
    std::string data;
    std::vector<std::string> list;
    EXPECT_EQ(log->QueryValue("Sources", type, data), 0);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_TRUE(DecodeMultiString(data, list));
    return list;
  };
  EXPECT_EQ(sources(), (std::vector<std::string>{"Tessel_Task", "Other"}));
  std::unique_ptr<CRegistryKey> source;
  ASSERT_EQ(log->OpenSubKey("TESSEL_TASK", false, source), 0);
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(source->QueryValue("TypesSupported", type, data), 0);
  uint32_t types = 0;
  EXPECT_TRUE(DecodeDword(data, types));
  EXPECT_EQ(types, 7u);
  ASSERT_EQ(source->QueryValue("EventMessageFile", type, data), 0);
  // The message file is stored with a terminating NUL.
  EXPECT_EQ(data, std::string("/x/VovodeRoza") + '\0');

  EXPECT_TRUE(CNTService::UnregisterEventSource("Application", "Tessel_Task"));
  EXPECT_EQ(sources(), std::vector<std::string>{"Other"});
  EXPECT_FALSE(CNTService::UnregisterEventSource("Application", "Tessel_Task"));
  EXPECT_EQ(errno, ENOENT);
  // A log without the key cannot take a source.
  EXPECT_FALSE(CNTService::RegisterEventSource("NoSuchLog", "X", "/x"));
}

// Section and key names match in any case, and err is 0 on success. Reading a value of another
// type gives the default and a nonzero err. A null value deletes the entry, so the next read gives
// ENOENT; a null key deletes the whole section.
TEST(Parameters, EachKindRoundTripsAndMissingEntriesGiveTheDefault) {
  CServiceSandbox sandbox;
  CRecordingService service;
  EXPECT_TRUE(service.WriteProfileString("Main", "Host", "db.local"));
  EXPECT_TRUE(service.WriteProfileInt("Main", "Port", -3306));
  EXPECT_TRUE(service.WriteProfileStringArray("Main", "List", {"a", "b c"}));
  EXPECT_TRUE(service.WriteProfileBinary("Main", "Blob", {0, 1, 255}));
  int err = -1;
  EXPECT_EQ(service.GetProfileString("main", "HOST", "none", &err), "db.local");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(service.GetProfileInt("Main", "Port", 0), -3306);
  std::vector<std::string> list;
  EXPECT_TRUE(service.GetProfileStringArray("Main", "List", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b c"}));
  std::vector<uint8_t> blob;
  EXPECT_TRUE(service.GetProfileBinary("Main", "Blob", blob));
  EXPECT_EQ(blob, (std::vector<uint8_t>{0, 1, 255}));
  // A value of another type is not read as this one.
  EXPECT_EQ(service.GetProfileInt("Main", "Host", 42, &err), 42);
  EXPECT_NE(err, 0);

  EXPECT_TRUE(service.WriteProfileString("Main", "Host", nullptr));  // deletes the entry
  EXPECT_EQ(service.GetProfileString("Main", "Host", "none", &err), "none");
  EXPECT_EQ(err, ENOENT);
  EXPECT_TRUE(service.WriteProfileString("Main", nullptr, nullptr));  // deletes the section
  EXPECT_FALSE(service.GetProfileStringArray("Main", "List", list));
}

}  // namespace

TEST(ServiceInstances, OnlyServicesRunningThisExecutableAreListed) {
  CServiceSandbox sandbox;
  std::unique_ptr<CServiceManager> manager;
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager), 0);
  // The path of this test executable: the image path that services must carry to count as
  // instances.
  const std::string self = GetModuleFileName();
  struct {
    const char* name;
    std::string imagePath;
  } services[] = {
      {"Plain", self},
      {"Quoted", "\"" + self + "\" -SN:Quoted"},
      {"Other", "/opt/elsewhere/bin/VovodeRoza"},
  };
  // Covers the plain path, the quoted path with options after it, and another program with the
  // same file name in another folder.
  for (const auto& s : services) {
    tagServiceConfig config;
    config.serviceName = s.name;
    config.imagePath = s.imagePath;
    std::unique_ptr<CServiceHandle> handle;
    ASSERT_EQ(manager->CreateService(config, SERVICE_ALL_ACCESS, handle), 0) << s.name;
  }
  CRecordingService service;
  std::vector<std::string> names;
  // The order of the names is not checked; they are sorted before comparing.
  ASSERT_TRUE(service.EnumerateInstances(names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Plain", "Quoted"}));
}

// Request 0 asks for start, 1 for pause and 2 for continue, as the stage texts show. Each failure
// writes exactly two log lines, the stage text and then the event's mirror line, and returns its
// error code.
TEST(ServiceState, APauseTheServiceDoesNotAcceptAndAStartThatCannotRunFailWithTheirTexts) {
  CServiceSandbox sandbox;
  CTestLogFolder log;
  std::unique_ptr<CServiceManager> manager;
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager), 0);
  auto create = [&](const char* name, const char* imagePath) {
    tagServiceConfig config;
    config.serviceName = name;
    config.imagePath = imagePath;
    std::unique_ptr<CServiceHandle> handle;
    EXPECT_EQ(manager->CreateService(config, SERVICE_ALL_ACCESS, handle), 0) << name;
    return handle;
  };
  // A program that never talks to the manager accepts no control at all.
  auto sleeper = create("Sleeper", "\"/bin/sleep\" 60");
  // The sleeper has to be started first, so that a pause or continue is refused by a running
  // program and not by a stopped one.
  ASSERT_EQ(sleeper->Start(), 0);
  create("Missing", "/nonexistent/program");

  struct Case {
    const char* service;
    int request;
    int errorCode;
    std::string stage;   // the user text of the failed stage, in the log
    std::string mirror;  // the event's mirror line
  } cases[] = {
      {"Sleeper", 1, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       "设置服务状态错误：不能暂停服务。错误：1061, " + SystemErrorText(1061),
       "不能暂停服务(1061, " + SystemErrorText(1061) + ")"},
      {"Sleeper", 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       "设置服务状态错误：不能打开继续运行服务。错误：1061, " + SystemErrorText(1061),
       "不能继续服务(1061, " + SystemErrorText(1061) + ")"},
      {"Missing", 0, ENOENT, "设置服务状态错误：不能启动服务。错误：" + std::to_string(ENOENT) + ", " + SystemErrorText(ENOENT),
       "不能启动服务(" + std::to_string(ENOENT) + ", " + SystemErrorText(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    CRecordingService service;
    service.serviceName = c.service;
    // Only the lines written during this case are compared, so the count is taken before the call.
    size_t before = log.Log().size();
    int errorCode = 0;
    EXPECT_FALSE(service.SetServiceState(c.request, errorCode, 5000, 50)) << c.service << " " << c.request;
    EXPECT_EQ(errorCode, c.errorCode) << c.service << " " << c.request;
    auto lines = log.Log();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{c.stage, c.mirror}))
        << c.service << " " << c.request;
  }
  // Neither changed the service: the sleeper is still starting, the missing program stopped.
  EXPECT_EQ(sandbox.Status("Sleeper").currentState, SERVICE_START_PENDING);
  EXPECT_EQ(sandbox.Status("Missing").currentState, SERVICE_STOPPED);
}

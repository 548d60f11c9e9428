// The service manager layer: its database, the start of a service's process,
// control requests to a process that is not (yet) a service, deletion of a
// running service, the registry store, command-line words, boot-start units
// and console events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/BootStartUnit.h"
#include "platform/CommandLineSplit.h"
#include "platform/ConsoleControl.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceRunState.h"
#include "platform/SystemDirectory.h"
#include "platform/SystemErrors.h"
#include "tests/support/ServiceSandbox.h"

namespace {

// The description holds a newline and a backslash and there are two dependencies, so the round
// trip through the record shows both are stored unchanged.
tagServiceConfig Config(const std::string& name, const std::string& imagePath) {
  tagServiceConfig c;
  c.serviceName = name;
  c.imagePath = imagePath;
  c.startType = SERVICE_AUTO_START;
  c.description = "line one\nline two \\ end";
  c.dependencies = {"A", "B"};
  return c;
}

TEST(ServiceManager, TheDatabaseKeepsRecordsByNameWithoutRegardToCase) {
  CServiceSandbox sandbox;
  std::unique_ptr<CServiceManager> manager;
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager), 0);
  std::unique_ptr<CServiceHandle> service;
  ASSERT_EQ(manager->CreateService(Config("Alpha", "/bin/true"), SERVICE_ALL_ACCESS, service), 0);
  // The same name in another case is a duplicate.
  EXPECT_EQ(manager->CreateService(Config("ALPHA", "/bin/true"), SERVICE_ALL_ACCESS, service), ERROR_SERVICE_EXISTS);
  // Names that are empty, contain a separator, are "..", or contain a tab are turned away before
  // any record is written.
  for (const char* bad : {"", "a/b", "a\\b", "..", "tab\there"}) {
    EXPECT_EQ(manager->CreateService(Config(bad, "/bin/true"), SERVICE_ALL_ACCESS, service), EINVAL) << bad;
  }
  ASSERT_EQ(manager->CreateService(Config("Beta", "/bin/true"), SERVICE_ALL_ACCESS, service), 0);

  // A lower-case name finds "Alpha"; the configuration comes back with the stored spelling.
  ASSERT_EQ(manager->OpenService("alpha", SERVICE_QUERY_CONFIG, service), 0);
  tagServiceConfig config;
  ASSERT_EQ(service->QueryConfig(config), 0);
  tagServiceConfig expected = Config("Alpha", "/bin/true");
  EXPECT_EQ(config.serviceName, "Alpha");
  EXPECT_EQ(config.displayName, "Alpha");  // an empty display name is the name
  EXPECT_EQ(config.description, expected.description);
  EXPECT_EQ(config.dependencies, expected.dependencies);
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);
  EXPECT_EQ(manager->OpenService("Gamma", SERVICE_QUERY_CONFIG, service), ERROR_SERVICE_DOES_NOT_EXIST);

  std::vector<tagServiceEntry> all;
  // Both services are listed in the asserted order; the active filter finds none because neither
  // was started.
  ASSERT_EQ(manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, all), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].serviceName, "Alpha");
  EXPECT_EQ(all[1].serviceName, "Beta");
  ASSERT_EQ(manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_ACTIVE, all), 0);
  EXPECT_TRUE(all.empty());

  // Access asked for is access granted, nothing more.
  ASSERT_EQ(manager->OpenService("Beta", SERVICE_QUERY_STATUS, service), 0);
  EXPECT_EQ(service->Delete(), EACCES);
  EXPECT_EQ(service->Start(), EACCES);
  std::unique_ptr<CServiceManager> reader;
  // SC_MANAGER_CONNECT alone allows neither the lock nor enumeration.
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_CONNECT, reader), 0);
  EXPECT_EQ(reader->Lock(), EACCES);
  EXPECT_EQ(reader->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, all), EACCES);
}

TEST(ServiceManager, AServiceProcessIsDetachedAndAliveUntilItEnds) {
  CServiceSandbox sandbox;
  std::unique_ptr<CServiceManager> manager;
  ASSERT_EQ(CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager), 0);
  std::unique_ptr<CServiceHandle> missing;
  // The program does not exist: Start returns the launch error, and the status records it as the
  // exit code of a stopped service.
  ASSERT_EQ(manager->CreateService(Config("Missing", "/nonexistent/program -x"), SERVICE_ALL_ACCESS, missing), 0);
  EXPECT_EQ(missing->Start(), ENOENT);
  tagServiceStatus status;
  ASSERT_EQ(missing->QueryStatus(status), 0);
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  EXPECT_EQ(status.win32ExitCode, static_cast<uint32_t>(ENOENT));

  // A program that never connects to the manager: alive (it holds the
  // lock it was handed) but never able to take a control.
  std::unique_ptr<CServiceHandle> sleeper;
  // The quoted program path splits into "/bin/sleep" and "30".
  ASSERT_EQ(manager->CreateService(Config("Sleeper", "\"/bin/sleep\" 30"), SERVICE_ALL_ACCESS, sleeper), 0);
  ASSERT_EQ(sleeper->Start(), 0);
  ASSERT_EQ(sleeper->QueryStatus(status), 0);
  // Still START_PENDING because sleep never reports a status of its own.
  EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
  EXPECT_GT(status.processId, 0);
  // A different session id shows the process was detached from the caller's session.
  EXPECT_NE(::getsid(status.processId), ::getsid(0));  // not in the caller's session
  EXPECT_EQ(sleeper->Start(), ERROR_SERVICE_ALREADY_RUNNING);
  // The process holds the lock but never listens, so the channel refuses it and Control maps that
  // to CANNOT_ACCEPT_CTRL.
  EXPECT_EQ(sleeper->Control(SERVICE_CONTROL_STOP, status), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Codes in the gaps between the accepted ranges, and one above the user range.
  for (uint32_t never : {0u, 5u, 11u, 127u, 256u}) EXPECT_EQ(sleeper->Control(never, status), EINVAL) << never;
  // The missing service never started, so it is stopped and takes no control.
  EXPECT_EQ(missing->Control(SERVICE_CONTROL_INTERROGATE, status), ERROR_SERVICE_NOT_ACTIVE);

  // Deleted while it runs: marked, and gone once its process has ended.
  EXPECT_EQ(sleeper->Delete(), 0);
  EXPECT_EQ(sleeper->Delete(), ERROR_SERVICE_MARKED_FOR_DELETE);
  std::unique_ptr<CServiceHandle> again;
  // The name differs only in case, and a marked service cannot be created again until it is gone.
  EXPECT_EQ(manager->CreateService(Config("sleeper", "/bin/true"), SERVICE_ALL_ACCESS, again),
            ERROR_SERVICE_MARKED_FOR_DELETE);
  int pid = sandbox.Status("Sleeper").processId;
  // SIGKILL ends the process without any stopped report, so only the lost liveness makes it
  // stopped.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(sandbox.WaitForProcessEnd("Sleeper", 60000));
  // Reading the stopped status completes the pending delete, so the service can no longer be
  // opened.
  EXPECT_EQ(sandbox.Status("Sleeper").currentState, SERVICE_STOPPED);
  EXPECT_EQ(manager->OpenService("Sleeper", SERVICE_QUERY_STATUS, again), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(Registry, KeysAndValuesKeepTheirCaseAndAreFoundWithoutIt) {
  CServiceSandbox sandbox;
  std::unique_ptr<CRegistryKey> key;
  // Slash, dot, percent and at sign are ordinary characters in key and value names, and the value
  // keeps its embedded NUL as three bytes.
  ASSERT_EQ(CRegistryKey::Open("HKEY_LOCAL_MACHINE\\Software\\Odd/Name.%@", true, key), 0);
  ASSERT_EQ(key->SetValue("Value/One", REG_SZ, std::string("x\0y", 3)), 0);
  ASSERT_EQ(key->SetValue(".hidden", REG_DWORD, EncodeDword(7)), 0);
  std::unique_ptr<CRegistryKey> same;
  // The path in another case opens the same key, and values are found in any case.
  ASSERT_EQ(CRegistryKey::Open("hkey_local_machine\\SOFTWARE\\odd/name.%@", false, same), 0);
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(same->QueryValue("VALUE/ONE", type, data), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, std::string("x\0y", 3));
  ASSERT_EQ(same->QueryValue(".HIDDEN", type, data), 0);
  EXPECT_EQ(type, REG_DWORD);
  std::unique_ptr<CRegistryKey> software;
  ASSERT_EQ(CRegistryKey::Open("HKEY_LOCAL_MACHINE\\Software", false, software), 0);
  // Subkey names are listed with the case they were created with.
  EXPECT_EQ(software->SubKeyNames(), std::vector<std::string>{"Odd/Name.%@"});
  EXPECT_EQ(CRegistryKey::Open("HKEY_LOCAL_MACHINE\\Nothing", false, same), ENOENT);

  std::unique_ptr<CRegistryKey> child;
  ASSERT_EQ(key->OpenSubKey("Child", true, child), 0);
  // A key with a child cannot be deleted on its own; DeleteSubTree, given the name in another
  // case, removes it with its child.
  EXPECT_EQ(software->DeleteSubKey("Odd/Name.%@"), ENOTEMPTY);
  EXPECT_EQ(software->DeleteSubTree("odd/name.%@"), 0);
  EXPECT_TRUE(software->SubKeyNames().empty());

  std::vector<std::string> entries;
  // A multi-string round trip; a lone NUL decodes to an empty list, and text without its
  // terminating NUL is rejected.
  EXPECT_TRUE(DecodeMultiString(EncodeMultiString({"a", "bc"}), entries));
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(DecodeMultiString(std::string(1, '\0'), entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(DecodeMultiString("no end", entries));
}

TEST(CommandLineSplit, ImagePathsSplitAsTheyWereWritten) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/opt/rado/bin/VovodeRoza", {"/opt/rado/bin/VovodeRoza"}},
      {"\"/opt/my rado/VovodeRoza\" \"/SN:Svc 2\" -x", {"/opt/my rado/VovodeRoza", "/SN:Svc 2", "-x"}},
      {"  prog a\\\\\"b c\" d\\\"e", {"prog", "a\\b c", "d\"e"}},
      {"prog \"say \"\"hi\"\"\"", {"prog", "say \"hi\""}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(BootStartUnit, TheUnitStartsAndStopsThroughTheManagerAndQuotesWhatSystemdWouldExpand) {
  tagBootStartUnit unit;
  unit.unitName = BootStartUnitName("Tessel Task/1");
  // Space and slash in the service name are escaped as \x20 and \x2f in the unit name.
  EXPECT_EQ(unit.unitName, "Tessel\\x20Task\\x2f1.service");
  unit.description = "100% 任务\nnext";
  unit.execStart = {"/opt/my $rado/VovodeRoza", "-n", "Tessel Task/1", "-start"};
  unit.execStop = {"/opt/my $rado/VovodeRoza", "-stop"};
  unit.pidFile = "/var/lib/x/run/t.pid";
  unit.environment = {{"VR_SYSTEM_DIR", "/tmp/a \"b\""}};
  std::string text = RenderBootStartUnit(unit);
  // The newline in the description becomes a space and percent is doubled; in ExecStart each word
  // is quoted and "$" is doubled; quotes in an environment value are backslash-escaped.
  EXPECT_NE(text.find("Description=100%% 任务 next\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=forking\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/my $$rado/VovodeRoza\" \"-n\" \"Tessel Task/1\" \"-start\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"VR_SYSTEM_DIR=/tmp/a \\\"b\\\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PIDFile=/var/lib/x/run/t.pid\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
}

// Restarted by systemd when it dies, after the database units but without
// needing them, stopped without ending the automatic tasks' processes, and
// as hardened as its work allows; where the installation lies decides the
// protections of home and /tmp.
TEST(BootStartUnit, TheUnitRestartsAfterTheDatabaseAndProtectsWhatTheServiceDoesNotWrite) {
  tagBootStartUnit unit;
  unit.unitName = "t.service";
  unit.description = "Tessel_Task";
  unit.execStart = {"/srv/rado/bin/VovodeRoza", "-start"};
  unit.execStop = {"/srv/rado/bin/VovodeRoza", "-stop"};
  unit.pidFile = "/var/lib/x/run/t.pid";
  unit.readWritePaths = {"/srv/rado/logs", "/srv/my rado/bin/dmp"};
  struct Case {
    const char* root;
    const char* user;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"/srv/rado", "www-data",
       {"Restart=on-failure\n", "RestartSec=30s\n", "StartLimitIntervalSec=0\n",
        "After=network-online.target mariadb.service mysql.service\n", "KillMode=process\n", "Delegate=yes\n",
        "User=www-data\nGroup=www-data\n", "UMask=0027\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n", "ReadWritePaths=\"-/srv/rado/logs\"\n",
        "ReadWritePaths=\"-/srv/my rado/bin/dmp\"\n", "CapabilityBoundingSet=\n"},
       {"Requires=", "BindsTo=", "mariadb.service mysql.service\nWants=mariadb", "MemoryDenyWriteExecute",
        "Restart=no"}},
      {"/home/web/rado", "", {"ProtectHome=read-only\n", "PrivateTmp=yes\n", "CapabilityBoundingSet=CAP_"},
       {"User=", "ProtectHome=yes"}},
      {"/tmp/rado", "", {"ProtectHome=yes\n"}, {"PrivateTmp="}},
  };
  // The same unit is rendered for three installation roots: a named user yields User= and Group=
  // lines, an empty user none; a root under /home makes home read-only instead of hidden; a root
  // under /tmp gets no PrivateTmp line.
  for (const Case& c : cases) {
    unit.installationRoot = c.root;
    unit.user = c.user;
    unit.group = c.user;
    std::string text = RenderBootStartUnit(unit);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.root << ": " << p << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.root << ": " << a << "\n" << text;
  }
}

// Atomic because the handler runs on another thread than the test.
std::atomic<int> g_events{0};
std::atomic<int> g_lastType{-1};
bool CountEvent(uint32_t type) {
  g_lastType = static_cast<int>(type);
  ++g_events;
  return true;
}

TEST(ConsoleControl, SignalsBecomeConsoleEventsOnAThreadOfTheirOwn) {
  ASSERT_EQ(AddConsoleCtrlHandler(&CountEvent), 0);
  struct Case {
    int sig;
    int type;
  } cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}};
  // SIGINT, SIGQUIT and SIGHUP arrive as event types 0, 1 and 2; each case waits until the count
  // passes its value from before the signal.
  for (const Case& c : cases) {
    int before = g_events.load();
    ::kill(::getpid(), c.sig);
    EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return g_events.load() > before; }, 60000)) << c.sig;
    EXPECT_EQ(g_lastType.load(), c.type);
  }
  EXPECT_EQ(RemoveConsoleCtrlHandler(&CountEvent), 0);
  // A second removal of the same handler finds nothing and gives ENOENT.
  EXPECT_EQ(RemoveConsoleCtrlHandler(&CountEvent), ENOENT);
}

}  // namespace

// The service as a Debian administrator runs it: the unit -install writes,
// checked by systemd's own analyzer; an account of its own; a start that
// cannot reach the database; the files it leaves and how they may be read;
// the crash dumps it keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/FileSystem.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A system account made for one test and removed after it.
class CTestAccount {
 public:
  CTestAccount() : name_("vrt21_" + std::to_string(::getpid() % 100000)) {
    if (::geteuid() != 0 || !HaveProgram("/usr/sbin/useradd")) return;
    RunProgram("/usr/sbin/userdel", {name_});
    if (RunProgram("/usr/sbin/useradd", {"--system", "--no-create-home", "--user-group", "--shell",
                                         "/usr/sbin/nologin", name_}) != 0) {
      return;
    }
    made_ = true;
  }
  ~CTestAccount() {
    if (made_) RunProgram("/usr/sbin/userdel", {name_});
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return std::stoul(Id("-u")); }
  gid_t gid() const { return std::stoul(Id("-g")); }

 private:
  std::string Id(const char* what) const {
    TempDir dir;
    std::string out = dir.path() + "/id";
    RunProgram("/bin/sh", {"-c", std::string("id ") + what + " " + name_ + " > " + out});
    return ReadFileText(out);
  }
  std::string name_;
  bool made_ = false;
};

class DebianServer : public ::testing::Test {
 protected:
  DebianServer() : root(dir.path()) {}

  std::string LayOut(const tagDbSettings& settings, const std::string& moreIni = "") {
    exe = LayOutInstallation(root, settings, moreIni);
    return exe;
  }
  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }
  bool LogHas(const std::string& line) const {
    auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  int LinesStartingWith(const std::string& prefix) const {
    auto log = Log();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // The folders down to the installation (and to the system directory)
  // must be passable for an account other than root.
  void OpenPathsFor(const std::string& path) {
    for (std::string p = path; p.size() > 1 && p != "/tmp"; p = ParentPath(p)) ::chmod(p.c_str(), 0755);
  }

  CTestDatabase database{"gbk"};
  TempDir dir;
  std::string root;
  std::string exe;
  CServiceSandbox sandbox;
};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// "→ Overall exposure level for x.service: 2.4 OK" gives 2.4; -1 when not found.
double ExposureOf(const std::string& report) {
  std::smatch match;
  static const std::regex kLine("Overall exposure level for [^:]*: ([0-9]+\\.[0-9])");
  return std::regex_search(report, match, kLine) ? std::stod(match[1]) : -1;
}

}  // namespace

// The unit -install writes passes systemd's own checks, with and without an
// account of its own: verify finds nothing to say, and the offline security
// analysis rates its exposure at most 4.0 (a unit with no hardening at all
// is rated 9.6).
TEST_F(DebianServer, TheWrittenUnitPassesSystemdVerifyAndItsExposureIsAtMostFour) {
  if (!HaveProgram("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  CTestAccount account;
  if (!account.made()) GTEST_SKIP() << "no account can be made here (not root, or no useradd)";
  LayOut(database.Settings());
  struct Case {
    std::vector<std::string> install;
    std::string user;
  } cases[] = {{{"-install", "-s"}, ""}, {{"-install", "-s", "-U:" + account.name()}, account.name()}};
  for (const Case& c : cases) {
    tagProgramOutput installed = Run(c.install);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string unit = sandbox.unitDir + "/Tessel_Task.service";
    std::string text = ReadFileText(unit);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("User=") != std::string::npos, !c.user.empty()) << text;
    if (!c.user.empty()) {
      EXPECT_NE(text.find("User=" + c.user + "\nGroup=" + c.user + "\n"), std::string::npos);
    }

    tagProgramOutput verify = RunProgramCapture("/usr/bin/systemd-analyze", {"verify", unit});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << text;

    tagProgramOutput security =
        RunProgramCapture("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--no-pager", unit});
    const double exposure = ExposureOf(security.out + security.err);
    EXPECT_GE(exposure, 0) << security.out << security.err;
    EXPECT_LE(exposure, 4.0) << security.out;
    std::cout << "exposure of the unit" << (c.user.empty() ? "" : " with User=") << ": " << exposure << "\n";

    ASSERT_EQ(Run({"-uninstall", "-s"}).status, 0);
    EXPECT_FALSE(FileExists(unit));
  }
}

// -install -U:<account> gives the account what it must write, so that the
// service starts as it at once and writes its log; the crash dumps, the
// history and the log are for the owner and the group only.
TEST_F(DebianServer, AnAccountOfItsOwnGetsWhatItMustWriteAndTheServiceRunsAsIt) {
  CTestAccount account;
  if (!account.made()) GTEST_SKIP() << "no account can be made here (not root, or no useradd)";
  LayOut(database.Settings());
  ::chmod((root + "/bin/Service.ini").c_str(), 0600);
  OpenPathsFor(root + "/webroot/task");
  OpenPathsFor(root + "/bin");
  OpenPathsFor(sandbox.systemDir);

  MakeDirs(sandbox.systemDir + "/run");
  ::chmod((sandbox.systemDir + "/run").c_str(), 01775);
  ::chown((sandbox.systemDir + "/run").c_str(), 0, account.gid());

  tagProgramOutput installed = Run({"-install", "-s", "-U:" + account.name()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  struct Owned {
    std::string path;
    mode_t mode;
  } owned[] = {{root + "/logs", 0755}, {root + "/logs/runs", 0750}, {root + "/bin/dmp", 0750},
               {root + "/bin/VovodeRozaException.log", 0640}};
  for (const Owned& o : owned) {
    struct stat info {};
    ASSERT_EQ(::stat(o.path.c_str(), &info), 0) << o.path;
    EXPECT_EQ(info.st_uid, account.uid()) << o.path;
    EXPECT_EQ(info.st_mode & 07777, o.mode) << o.path;
  }
  struct stat ini {};
  ASSERT_EQ(::stat((root + "/bin/Service.ini").c_str(), &ini), 0);
  EXPECT_EQ(ini.st_gid, account.gid());
  EXPECT_EQ(ini.st_mode & 07777, 0640u);  // the group may read it, others still not
  // run/ stays root's alone (an earlier install made it the account group's:
  // taken back); the service's own directory in it is the account's.
  struct stat run {};
  ASSERT_EQ(::stat((sandbox.systemDir + "/run").c_str(), &run), 0);
  EXPECT_EQ(run.st_uid, 0u);
  EXPECT_EQ(run.st_gid, 0u);
  EXPECT_EQ(run.st_mode & 07777, 0755u);
  struct stat own {};
  ASSERT_EQ(::stat((sandbox.systemDir + "/run/tessel_task").c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, account.uid());

  tagProgramOutput started = Run({"-start", "-s", "-T:60000"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const int pid = sandbox.Status("Tessel_Task").processId;
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, account.uid());
  EXPECT_TRUE(LogHas("Webroot目录：" + root + "/webroot"));
  EXPECT_EQ(ModeOf(root + "/logs/Tessel_Task.log"), 0640u);
  EXPECT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);
  EXPECT_EQ(Run({"-uninstall", "-s"}).status, 0);
}

// What the account may write after an install (logs/ and what is in it,
// bin/dmp/) it may also replace: a link it puts there, to a directory or a
// file of someone else's, or in place of a directory, never makes the next
// install by root give that directory or file to the account.
TEST_F(DebianServer, AnInstallNeverGivesTheAccountWhatItsLinksPointTo) {
  CTestAccount account;
  if (!account.made() || !HaveProgram("/usr/bin/setpriv")) GTEST_SKIP() << "no account can be made here";
  LayOut(database.Settings());
  OpenPathsFor(root + "/bin");
  OpenPathsFor(sandbox.systemDir);
  // Root's, elsewhere: a directory with a file, and a file.
  TempDir elsewhere;
  OpenPathsFor(elsewhere.path());
  MakeDirs(elsewhere.path() + "/secrets");
  WriteFileText(elsewhere.path() + "/secrets/key", "root's");
  WriteFileText(elsewhere.path() + "/shadow", "root's");
  ::chmod((elsewhere.path() + "/secrets").c_str(), 0755);
  ::chmod((elsewhere.path() + "/secrets/key").c_str(), 0644);
  ::chmod((elsewhere.path() + "/shadow").c_str(), 0644);
  MakeDirs(root + "/logs/bak/task");
  WriteFileText(root + "/logs/bak/task/netstat.log", "");

  tagProgramOutput installed = Run({"-install", "-s", "-U:" + account.name()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_EQ(Run({"-uninstall", "-s"}).status, 0);
  // The account swaps in its links, as it may.
  const std::string e = elsewhere.path();
  const std::string swap = "cd '" + root + "' && rm -rf logs/runs logs/bak/task logs/Tessel_Task.log && ln -s '" + e +
                           "/secrets' logs/runs && ln -s '" + e + "/secrets' logs/bak/task && ln -s '" + e +
                           "/shadow' logs/Tessel_Task.log && ln -s '" + e + "/shadow' bin/dmp/shadow.dmp && ln -s '" +
                           e + "/secrets' bin/dmp/more";
  tagProgramOutput swapped =
      RunProgramCapture("/usr/bin/setpriv", {"--reuid=" + std::to_string(account.uid()),
                                             "--regid=" + std::to_string(account.gid()), "--clear-groups", "/bin/sh",
                                             "-c", swap});
  ASSERT_EQ(swapped.status, 0) << swapped.out << swapped.err;
  installed = Run({"-install", "-s", "-U:" + account.name()});
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const std::string& path : {e + "/secrets", e + "/secrets/key", e + "/shadow"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path << " was given away";
    EXPECT_EQ(info.st_gid, 0u) << path << " was given away";
  }
  // What is the account's own stays its own.
  struct stat bak {};
  ASSERT_EQ(::lstat((root + "/logs/bak").c_str(), &bak), 0);
  EXPECT_EQ(bak.st_uid, account.uid());
  EXPECT_EQ(Run({"-uninstall", "-s"}).status, 0);
}

// Every install, root's too, makes what the unit lets the service write
// (the unit's paths for writing are skipped by systemd when missing, and the
// service could then write neither its log, nor its dumps, nor its run-time
// files); what is there already stays as it is.
TEST_F(DebianServer, AnInstallForRootMakesWhatTheServiceWrites) {
  LayOut(database.Settings());
  ::rmdir((root + "/logs").c_str());
  const std::string made[] = {root + "/logs", root + "/bin/dmp", root + "/bin/VovodeRozaException.log",
                              sandbox.systemDir + "/run/tessel_task"};
  for (const std::string& path : made) ASSERT_FALSE(FileExists(path)) << path;
  ASSERT_EQ(Run({"-install", "-s"}).status, 0);
  for (const std::string& path : made) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    EXPECT_EQ(S_ISDIR(info.st_mode), !path.ends_with(".log")) << path;
  }
  EXPECT_EQ(ModeOf(root + "/bin/VovodeRozaException.log"), 0640u);
  EXPECT_EQ(ModeOf(root + "/bin/dmp"), 0750u);
  ASSERT_EQ(Run({"-uninstall", "-s"}).status, 0);

  WriteFileText(root + "/bin/VovodeRozaException.log", "earlier\n");
  ASSERT_EQ(Run({"-install", "-s"}).status, 0);
  EXPECT_EQ(ReadFileText(root + "/bin/VovodeRozaException.log"), "earlier\n");
  tagProgramOutput started = Run({"-start", "-s", "-T:60000"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(FileExists(sandbox.systemDir + "/run/tessel_task/tessel_task.lock"));
  EXPECT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0);
  EXPECT_EQ(Run({"-uninstall", "-s"}).status, 0);
}

// What the account puts into its service's run directory (a link to a file
// of root's, a link to a path where nothing is yet, a pipe) never makes
// root's -start or -query write, make, give away or wait on anything: the
// lock file is opened without following a link, the status and process-id
// files are made new and renamed into place.
TEST_F(DebianServer, RootsStartNeverFollowsWhatTheAccountPutsIntoItsRunDirectory) {
  CTestAccount account;
  if (!account.made() || !HaveProgram("/usr/bin/setpriv")) GTEST_SKIP() << "no account can be made here";
  LayOut(database.Settings());
  OpenPathsFor(root + "/webroot/task");
  OpenPathsFor(root + "/bin");
  OpenPathsFor(sandbox.systemDir);
  TempDir elsewhere;
  OpenPathsFor(elsewhere.path());
  const std::string e = elsewhere.path();
  WriteFileText(e + "/shadow", "root's");
  ::chmod((e + "/shadow").c_str(), 0600);
  ASSERT_EQ(Run({"-install", "-s", "-U:" + account.name()}).status, 0);
  const std::string run = sandbox.systemDir + "/run/tessel_task/tessel_task";
  struct Case {
    std::string plant;  // shell words run as the account
    bool startable;
  } cases[] = {
      {"ln -s '" + e + "/shadow' '" + run + ".lock'", false},
      {"ln -s '" + e + "/made' '" + run + ".lock'", false},
      {"ln -s '" + e + "/shadow' '" + run + ".status' && ln -s '" + e + "/made' '" + run + ".pid' && ln -s '" + e +
           "/shadow' '" + run + ".failed'",
       true},
      {"mkfifo '" + run + ".status' '" + run + ".pid'", true},
  };
  for (const Case& c : cases) {
    RunProgram("/bin/sh", {"-c", "rm -f '" + run + "'.*"});
    tagProgramOutput planted = RunProgramCapture(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(account.uid()), "--regid=" + std::to_string(account.gid()),
                             "--clear-groups", "/bin/sh", "-c", c.plant});
    ASSERT_EQ(planted.status, 0) << planted.out << planted.err;
    Run({"-query", "-s"});  // reads the status: never waits on a pipe
    tagProgramOutput started = Run({"-start", "-s", "-T:60000"});
    EXPECT_EQ(started.status == 0, c.startable) << c.plant << "\n" << started.out << started.err;
    if (started.status == 0) {
      EXPECT_EQ(Run({"-stop", "-s", "-T:60000"}).status, 0) << c.plant;
    }
    struct stat info {};
    ASSERT_EQ(::stat((e + "/shadow").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << c.plant;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.plant;
    EXPECT_EQ(ReadFileText(e + "/shadow"), "root's") << c.plant;
    EXPECT_FALSE(FileExists(e + "/made")) << c.plant;
  }
  EXPECT_EQ(Run({"-uninstall", "-s"}).status, 0);
}

// An install by an account that may not write the machine's system
// directory says which path it could not write.
TEST_F(DebianServer, AnInstallWithoutTheRightToWriteNamesThePath) {
  CTestAccount account;
  if (!account.made() || !HaveProgram("/usr/bin/setpriv")) GTEST_SKIP() << "no account can be made here";
  LayOut(database.Settings());
  OpenPathsFor(root + "/bin");
  OpenPathsFor(sandbox.systemDir);
  MakeDirs(sandbox.systemDir + "/services");  // root's, as on a real machine
  tagProgramOutput r = RunProgramCapture(
      "/usr/bin/setpriv", {"--reuid=" + std::to_string(account.uid()), "--regid=" + std::to_string(account.gid()),
                           "--clear-groups", exe, "-install", "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("错误：13, Permission denied: " + sandbox.systemDir), std::string::npos) << r.out << r.err;
}

// A start that cannot reach the database shows the start routine's own
// words and ends with 1 (the unit then tries again later); a Service.ini
// with the password that every user can read is named in one warning, and
// the start goes on to its end.
TEST_F(DebianServer, AStartThatCannotReachTheDatabaseSaysWhyAndAReadablePasswordIsWarnedAbout) {
  tagDbSettings away = database.Settings();
  away.host = "127.0.0.1";
  away.port = static_cast<unsigned>(FreeUdpPort());  // no server listens there (TCP)
  LayOut(away);
  const std::string ini = root + "/bin/Service.ini";
  const std::string warning = "警告：" + ini + "中有数据库密码，但所有用户都可以读取它（权限0644），请执行 chmod o-r " + ini;
  ASSERT_EQ(Run({"-install", "-s"}).status, 0);
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0644, true}, {0640, false}};
  for (const Case& c : cases) {
    ::chmod(ini.c_str(), c.mode);
    tagProgramOutput r = Run({"-start", "-s", "-T:60000"});
    EXPECT_EQ(r.status, 1);
    const std::string said = "不能连接MySQL服务器 127.0.0.1:" + std::to_string(away.port) + " (";
    EXPECT_TRUE(r.out.starts_with("不能启动服务，错误：" + said)) << r.out << r.err;
    EXPECT_EQ(r.out.find("1062"), std::string::npos) << r.out;
    EXPECT_GE(LinesStartingWith(said), 1);
    EXPECT_EQ(LogHas(warning), c.warned) << c.mode;
    ::truncate((root + "/logs/Tessel_Task.log").c_str(), 0);
  }
  // Other failures of a start keep their texts.
  EXPECT_TRUE(Run({"-uninstall", "-s"}).out.empty());
}

// The dump folder keeps at most [CrashDump] MaxFiles dumps (20 when not
// given): before a crash writes its dump the oldest go; files of other
// names stay. A dump is readable by the owner and its group only.
TEST_F(DebianServer, ACrashKeepsTheNewestDumpsWithinTheLimit) {
  struct Case {
    std::string ini;
    int kept;
  } cases[] = {{"", 20}, {"[CrashDump]\r\nMaxFiles=3\r\n", 3}};
  for (const Case& c : cases) {
    TempDir place;
    root = place.path();
    LayOut(database.Settings(), c.ini);
    const std::string dumps = root + "/bin/dmp";
    MakeDirs(dumps);
    // 30 earlier crashes, one a day in 2020; and a file that is no dump.
    for (int day = 1; day <= 30; ++day) {
      char name[64];
      std::snprintf(name, sizeof name, "/VovodeRoza_2015_20180131_202001%02d120000.dmp", day);
      WriteFileText(dumps + name, "old");
    }
    WriteFileText(dumps + "/notes.txt", "kept");
    ASSERT_EQ(Run({"-install", "-s"}).status, 0);
    ASSERT_EQ(Run({"-start", "-s", "-T:60000"}).status, 0);
    const int pid = sandbox.Status("Tessel_Task").processId;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSEGV), 0);
    ASSERT_TRUE(sandbox.WaitForProcessEnd("Tessel_Task", 60000));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), static_cast<size_t>(c.kept) + 1) << c.kept;
    EXPECT_EQ(names.back(), "notes.txt");
    // The newest of the old ones are left, and the crash's own dump.
    char oldestKept[64];
    std::snprintf(oldestKept, sizeof oldestKept, "VovodeRoza_2015_20180131_202001%02d120000.dmp", 30 - c.kept + 2);
    EXPECT_EQ(names.front(), oldestKept);
    const std::string fresh = dumps + "/" + names[names.size() - 2];
    EXPECT_NE(ReadFileText(fresh), "old");
    EXPECT_EQ(ModeOf(fresh), 0640u);
    ASSERT_EQ(Run({"-uninstall", "-s"}).status, 0);
  }
}

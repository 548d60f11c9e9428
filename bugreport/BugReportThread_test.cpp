// The bug-report thread against the private test database and a recording
// HTTP server on loopback: which dumps each start sends, what it keeps in
// SYS_PARA, the switch, the bound on simultaneous uploads, and the stop with
// the dumps it leaves for the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "bugreport/BugReportMessages.h"
#include "bugreport/BugReportTestSupport.h"
#include "bugreport/BugReportThread.h"
#include "bugreport/UnsentDumps.h"
#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "log/ErrorText.h"
#include "platform/ThreadEndedEvent.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
const std::string kFailPrefix = "CHttpFlieThread::Upload fail:";

// The dump's path named in a recorded request.
std::string FileNameOf(const std::string& request) {
  const std::string marker = "; filename=\"";
  const size_t start = request.find(marker);
  if (start == std::string::npos) return "";
  const size_t end = request.find('"', start + marker.size());
  return request.substr(start + marker.size(), end - start - marker.size());
}

class BugReportThreadTest : public ::testing::Test {
 protected:
  BugReportThreadTest() : settings(database.Settings()) {}

  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.failure();
    ASSERT_TRUE(db.Connect(settings));
    MakeDirs(dumpFolder);
  }
  void TearDown() override {
    std::lock_guard lock(DbLock);
    db.Close();
  }

  std::string Dump(std::int64_t moment, const std::string& content = "MDMP crash", const std::string& name = "") {
    const std::string path = dumpFolder + "/" + (name.empty() ? DumpNameAt(moment) : name);
    WriteFileText(path, content);
    return path;
  }
  void SetSwitch(const std::string& winIni) { WriteFileText(systemDir.path() + "/win.ini", winIni); }

  tagBugReportSettings Settings(const std::string& url) {
    tagBugReportSettings result;
    result.exeDir = folder.root + "/bin";
    result.uploadUrl = url;
    result.db = &db;
    result.progress = std::make_shared<CBugReportProgress>();
    return result;
  }
  // One start of the service: the thread runs until it has nothing more to
  // do, then it is stopped as shutdown does.
  CBugReportProgress::tagSnapshot StartOnce(const std::string& url) {
    tagBugReportSettings start = Settings(url);
    std::shared_ptr<CBugReportProgress> progress = start.progress;
    std::atomic<ThreadId> thread{0};
    EXPECT_NE(StartBugReportThread(start, thread), 0u);
    EXPECT_TRUE(progress->WaitUntilIdle(kLimit));
    StopBugReportThread(thread);
    EXPECT_EQ(thread.load(), 0u);
    // The thread has joined every upload thread it started.
    EXPECT_EQ(UnjoinedMessageThreadCount(), 0u);
    return progress->Snapshot();
  }
  CBugReportProgress::tagSnapshot StartOnce() { return StartOnce(server.Url()); }

  std::string StoredMoment() {
    return database.Value("select PARA_VALUE from SYS_PARA where PARA_NAME='VOVODEROZA_BUG_REPORT'");
  }
  // The statements of the thread about the last scan's moment.
  std::vector<std::string> BugReportStatements() {
    unsigned long session;
    {
      std::lock_guard lock(DbLock);
      session = db.ThreadId();
    }
    std::vector<std::string> statements;
    for (const std::string& statement : database.StatementsOf(session)) {
      if (statement.find("VOVODEROZA_BUG_REPORT") != std::string::npos) statements.push_back(statement);
    }
    return statements;
  }
  std::vector<std::string> SentFiles() {
    std::vector<std::string> files;
    for (int n = 1; n <= server.RecordedCount(); ++n) {
      EXPECT_TRUE(server.RequestComplete(n)) << n;
      files.push_back(FileNameOf(server.Request(n)));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  CScopedTimeZone utc{"UTC0"};
  CDirectLoopback direct;
  CTestLogFolder folder;
  std::string dumpFolder = folder.root + "/bin/dmp";
  TempDir systemDir;
  CScopedEnv systemDirEnv{"VR_SYSTEM_DIR", systemDir.path().c_str()};
  CTestDatabase database{"utf8mb4", "bugreport"};
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
  CRecordingHttpServer server;
};

}  // namespace

TEST_F(BugReportThreadTest, EachDumpIsSentByTheFirstStartAfterItsCrash) {
  const std::int64_t now = std::time(nullptr);
  const std::string older = Dump(now - 7200);
  const std::string newer = Dump(now - 3600);

  // First start: the row is made with 0, both dumps go, the row then holds
  // the start's moment.
  const std::int64_t before = std::time(nullptr);
  CBugReportProgress::tagSnapshot first = StartOnce();
  const std::int64_t after = std::time(nullptr);
  EXPECT_TRUE(first.scanned);
  EXPECT_EQ(first.found, (std::vector<std::string>{older, newer}));
  EXPECT_EQ(SentFiles(), (std::vector<std::string>{older, newer}));
  const std::int64_t firstMoment = std::stoll(StoredMoment());
  EXPECT_GE(firstMoment, before);
  EXPECT_LE(firstMoment, after);
  // (The server's log leaves out a statement's final semicolon.)
  const std::vector<std::string> statements = BugReportStatements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], "select PARA_VALUE from SYS_PARA where `PARA_NAME` = 'VOVODEROZA_BUG_REPORT'");
  EXPECT_EQ(statements[1], "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values('VOVODEROZA_BUG_REPORT','0')");
  EXPECT_EQ(statements[2], "update SYS_PARA set PARA_VALUE='" + std::to_string(firstMoment) +
                               "' where PARA_NAME='VOVODEROZA_BUG_REPORT'");

  // Second start without a new crash: nothing goes; the row moves on.
  CBugReportProgress::tagSnapshot second = StartOnce();
  EXPECT_TRUE(second.scanned);
  EXPECT_TRUE(second.found.empty());
  EXPECT_EQ(server.RecordedCount(), 2);
  const std::int64_t secondMoment = std::stoll(StoredMoment());
  EXPECT_GE(secondMoment, firstMoment);

  // A crash between two starts: with the previous start 100 seconds back and
  // a crash 50 seconds back, the next start sends that crash only.
  database.Exec("update SYS_PARA set PARA_VALUE='" + std::to_string(secondMoment - 100) +
                "' where PARA_NAME='VOVODEROZA_BUG_REPORT'");
  const std::string between = Dump(secondMoment - 50);
  CBugReportProgress::tagSnapshot third = StartOnce();
  EXPECT_EQ(third.found, (std::vector<std::string>{between}));
  ASSERT_EQ(server.RecordedCount(), 3);
  EXPECT_EQ(FileNameOf(server.Request(3)), between);
  EXPECT_TRUE(folder.Log().empty());
  // The dumps stay where they are.
  EXPECT_TRUE(FileExists(older) && FileExists(newer) && FileExists(between));
}

TEST_F(BugReportThreadTest, UpperCaseFutureAndUnreadableNamesAreNotSent) {
  const std::int64_t now = std::time(nullptr);
  const std::string good = Dump(now - 60);
  Dump(0, "MDMP", "x.DMP");
  std::string upper = DumpNameAt(now - 30);
  upper.replace(upper.size() - 3, 3, "DMP");
  Dump(0, "MDMP", upper);
  const std::string future = Dump(now + 3600);  // a clock put back
  Dump(0, "MDMP", "VovodeRoza_2015_20180131_20241315093000.dmp");
  Dump(0, "MDMP", "VovodeRoza.dmp");
  Dump(now - 20, "");  // empty: chosen, but nothing is sent
  const std::string empty = dumpFolder + "/" + DumpNameAt(now - 20);

  CBugReportProgress::tagSnapshot start = StartOnce();
  EXPECT_EQ(start.found, (std::vector<std::string>{good, empty}));
  EXPECT_EQ(SentFiles(), (std::vector<std::string>{good}));
  EXPECT_TRUE(folder.Log().empty());
  // The dump from the future waits: the row holds a moment before it.
  EXPECT_LT(std::stoll(StoredMoment()), now + 3600);
  EXPECT_TRUE(FileExists(future));
}

TEST_F(BugReportThreadTest, SwitchedOffOrWithoutEndpointItTouchesNeitherTheTableNorTheNetwork) {
  Dump(std::time(nullptr) - 60);
  struct tagCase {
    const char* winIni;  // null: no WIN.INI
    const char* url;
    std::vector<std::string> log;
  };
  const std::string badUrl = "ftp://bugs.example.com/dmp/recv.php";
  const tagCase cases[] = {
      {"[VovodeRoza]\r\nAllowBugReport=0\r\n", nullptr, {}},
      {"[vovoderoza]\r\n  allowbugreport = 0  \r\n", nullptr, {}},
      {"[Other]\r\nAllowBugReport=1\r\n[VovodeRoza]\r\nAllowBugReport=no\r\n", nullptr, {}},
      {nullptr, "", {}},  // on, but no endpoint configured
      {"[VovodeRoza]\r\nAllowBugReport=1\r\n", "", {}},
      {nullptr, "ftp://bugs.example.com/dmp/recv.php",
       {"BugReport上传地址(ftp://bugs.example.com/dmp/recv.php)不正确，请在Service.ini中的[BugReport]下设置URL=https://"
        "主机/dmp/recv.php"}},
  };
  for (const tagCase& c : cases) {
    if (c.winIni != nullptr) {
      SetSwitch(c.winIni);
    } else {
      std::remove((systemDir.path() + "/win.ini").c_str());
    }
    const size_t logBefore = folder.Log().size();
    CBugReportProgress::tagSnapshot start = StartOnce(c.url != nullptr ? c.url : server.Url());
    EXPECT_TRUE(start.startRoutineDone);
    EXPECT_FALSE(start.scanned) << (c.winIni ? c.winIni : "no WIN.INI") << " " << (c.url ? c.url : "");
    std::vector<std::string> log = folder.Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(logBefore), log.end()), c.log);
  }
  EXPECT_TRUE(BugReportStatements().empty());
  EXPECT_EQ(StoredMoment(), "<no row>");
  EXPECT_FALSE(server.HasFile("started-1"));

  // The switch alone: 1, missing, or any value but 0 leave it on.
  for (const char* winIni : {"[VovodeRoza]\r\nAllowBugReport=1\r\n", "[VovodeRoza]\r\nAllowBugReport=-1\r\n",
                             "[VovodeRoza]\r\n", "[Other]\r\nAllowBugReport=0\r\n"}) {
    SetSwitch(winIni);
    EXPECT_TRUE(BugReportAllowed()) << winIni;
  }
}

TEST_F(BugReportThreadTest, AStoredMomentThatCannotBeReadCountsAsNone) {
  const std::int64_t now = std::time(nullptr);
  const std::string dump = Dump(now - 86400);
  for (const char* stored : {"abc", "99999999999", "-5"}) {
    database.Exec("replace into SYS_PARA (PARA_NAME,PARA_VALUE) values('VOVODEROZA_BUG_REPORT','" +
                  std::string(stored) + "')");
    EXPECT_EQ(StartOnce().found, (std::vector<std::string>{dump})) << stored;
  }
  // A stored moment with text after its digits is read by its digits.
  database.Exec("update SYS_PARA set PARA_VALUE='" + std::to_string(now - 100) +
                " seconds' where PARA_NAME='VOVODEROZA_BUG_REPORT'");
  EXPECT_TRUE(StartOnce().found.empty());
}

TEST_F(BugReportThreadTest, DatabaseFailuresAreLoggedAndTheScanStillRuns) {
  const std::int64_t now = std::time(nullptr);
  const std::string dump = Dump(now - 86400);

  // The row cannot be made: the scan runs as a first one.
  database.Exec("alter table SYS_PARA add column PARA_EXTRA int not null");
  EXPECT_EQ(StartOnce().found, (std::vector<std::string>{dump}));
  EXPECT_EQ(folder.Log(), (std::vector<std::string>{
                              "插入上次BugReport的时间失败(Field 'PARA_EXTRA' doesn't have a default value)"}));
  EXPECT_EQ(StoredMoment(), "<no row>");

  // The table is gone: reading and storing fail, the scan still runs.
  database.Exec("drop table SYS_PARA");
  EXPECT_EQ(StartOnce().found, (std::vector<std::string>{dump}));
  const std::string missing = "Table '" + database.name() + ".SYS_PARA' doesn't exist";
  EXPECT_EQ(folder.Log(), (std::vector<std::string>{
                              "插入上次BugReport的时间失败(Field 'PARA_EXTRA' doesn't have a default value)",
                              "查询上次BugReport的时间失败(" + missing + ")",
                              "更新上次BugReport的时间失败(" + missing + ")"}));
  EXPECT_EQ(server.RecordedCount(), 2);
}

TEST_F(BugReportThreadTest, ManyDumpsWaitTheirTurn) {
  const std::int64_t now = std::time(nullptr);
  std::vector<std::string> dumps;
  for (int i = 0; i < 6; ++i) dumps.push_back(Dump(now - 600 + i, std::string(100000 + i, 'd')));
  // Each request waits, once its header is in, until the test lets it go:
  // uploads beyond the bound cannot slip in while the first ones are held.
  server.WriteControl("pause-after", "0");

  tagBugReportSettings start = Settings(server.Url());
  std::shared_ptr<CBugReportProgress> progress = start.progress;
  std::atomic<ThreadId> thread{0};
  ASSERT_NE(StartBugReportThread(start, thread), 0u);
  EXPECT_TRUE(server.WaitForFile("paused-1"));
  EXPECT_TRUE(server.WaitForFile("paused-2"));
  server.WriteControl("resume", "");
  EXPECT_TRUE(progress->WaitUntilIdle(kLimit));
  StopBugReportThread(thread);
  EXPECT_EQ(UnjoinedMessageThreadCount(), 0u);

  EXPECT_EQ(progress->Snapshot().found, dumps);
  EXPECT_EQ(SentFiles(), dumps);
  EXPECT_EQ(ReadFileText(server.dir() + "/most-at-once"), std::to_string(kMaxSimultaneousUploads));
}

TEST_F(BugReportThreadTest, AStopCutsUploadsSilentlyAndTheNextStartSendsWhatItLeft) {
  struct tagCase {
    const char* name;
    size_t dumpSize;
    const char* control;  // how the slow server holds the first requests
    const char* value;
    const char* held;     // the server's file that shows request n held
  };
  const tagCase cases[] = {
      // Reads so slowly that no upload can end by itself: cut in the body.
      {"trickle", 32 << 20, "trickle", "", "started-"},
      // Reads no body and never answers: cut while waiting for the answer.
      // (The body is larger than the server's first read, which takes the
      // header, so it cannot arrive whole with it.)
      {"silent", 200000, "pause-after", "0", "paused-"},
  };
  const std::int64_t now = std::time(nullptr);
  for (const tagCase& c : cases) {
    SCOPED_TRACE(c.name);
    database.Exec("delete from SYS_PARA where PARA_NAME='VOVODEROZA_BUG_REPORT'");
    std::vector<std::string> dumps;
    for (int i = 0; i < 3; ++i) dumps.push_back(Dump(now - 600 + i, std::string(c.dumpSize, static_cast<char>('a' + i))));
    CRecordingHttpServer slow;
    ASSERT_TRUE(slow.ready()) << slow.failure();
    slow.WriteControl(c.control, c.value);

    tagBugReportSettings start = Settings(slow.Url());
    std::shared_ptr<CBugReportProgress> progress = start.progress;
    std::atomic<ThreadId> thread{0};
    const ThreadId id = StartBugReportThread(start, thread);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(slow.WaitForFile(c.held + std::string("1")));
    ASSERT_TRUE(slow.WaitForFile(c.held + std::string("2")));

    // A message with another code is ignored.
    EXPECT_TRUE(PostThreadMessage(id, WM_BUGREPORT_COMMAND, CMD_THREAD_QUIT + 1, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_BUGREPORT_COMMAND, CMD_THREAD_QUIT, 0));
    EXPECT_TRUE(ThreadEndedEvent.WaitFor(id, kLimit));
    // Nothing of the bug report runs any more: the transfers were cut and
    // their threads have ended; the dump that waited never started. A cut is
    // no failure: nothing is logged, and every dump stays.
    EXPECT_EQ(UnjoinedMessageThreadCount(), 0u);
    EXPECT_FALSE(slow.HasFile("started-3"));
    EXPECT_EQ(progress->Snapshot().found, dumps);
    EXPECT_EQ(progress->Snapshot().uploadsEnded, 0u);
    EXPECT_EQ(folder.Log(), std::vector<std::string>{});
    for (const std::string& dump : dumps) EXPECT_TRUE(FileExists(dump)) << dump;

    // The next start sends the two cut off and the one that waited, in the
    // order they were chosen, each whole and once; the start after it sends
    // nothing.
    const int sentBefore = server.RecordedCount();
    EXPECT_EQ(StartOnce().found, dumps);
    EXPECT_EQ(server.RecordedCount(), sentBefore + 3);
    std::vector<std::string> sent;
    for (int n = sentBefore + 1; n <= server.RecordedCount(); ++n) {
      EXPECT_TRUE(server.RequestComplete(n)) << n;
      sent.push_back(FileNameOf(server.Request(n)));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, dumps);
    EXPECT_TRUE(StartOnce().found.empty());
    EXPECT_EQ(server.RecordedCount(), sentBefore + 3);
    EXPECT_EQ(folder.Log(), std::vector<std::string>{});
    slow.WriteControl("resume", "");
    for (const std::string& dump : dumps) std::remove(dump.c_str());
  }
}

// A dump whose upload failed by itself (here: nothing listens) is logged as
// a failure and is not tried again by the next start.
TEST_F(BugReportThreadTest, AFailedUploadIsLoggedAndNotTriedAgain) {
  const std::int64_t now = std::time(nullptr);
  const std::string first = Dump(now - 600);
  const std::string second = Dump(now - 599);

  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/dmp/recv.php";
  EXPECT_EQ(StartOnce(refused).found, (std::vector<std::string>{first, second}));
  std::vector<std::string> log = folder.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const std::string& line : log) EXPECT_EQ(line.rfind(kFailPrefix, 0), 0u) << line;

  EXPECT_TRUE(StartOnce().found.empty());
  EXPECT_EQ(server.RecordedCount(), 0);
}

TEST_F(BugReportThreadTest, AListOfUnsentDumpsThatCannotBeWrittenIsLogged) {
  Dump(std::time(nullptr) - 600, std::string(200000, 'd'));
  // A directory holds the list's name: it can be neither read nor replaced.
  const std::string list = dumpFolder + "/" + kUnsentDumpsFile;
  MakeDirs(list + "/keep");
  CRecordingHttpServer slow;
  ASSERT_TRUE(slow.ready()) << slow.failure();
  slow.WriteControl("pause-after", "0");

  std::atomic<ThreadId> thread{0};
  ASSERT_NE(StartBugReportThread(Settings(slow.Url()), thread), 0u);
  ASSERT_TRUE(slow.WaitForFile("paused-1"));
  StopBugReportThread(thread);
  EXPECT_EQ(folder.Log(), (std::vector<std::string>{"保存未发送的BugReport列表失败(" + list + ": " +
                                                    GetErrorText(EISDIR) + ")"}));
  EXPECT_TRUE(FileExists(list + "/keep"));
  slow.WriteControl("resume", "");
}

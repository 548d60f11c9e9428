#pragma once
// Shared fixture pieces of the task tests: a log folder with a web root for
// PHP scripts written by the test, and a scheduler running on a database of
// its own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "monitor/RunHistory.h"
#include "monitor/SchedulerView.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskThread.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

// A clock that stands still until it is set: the "now" of every scheduler
// that reads it.
class CSteppingClock {
 public:
  explicit CSteppingClock(tagLocalDateTime start = LocalNow()) : now_(start) {}
  void Set(const tagLocalDateTime& now) {
    std::lock_guard guard(lock_);
    now_ = now;
  }
  // "YYYY-mm-dd HH:MM:SS"; fails the test when it is not one.
  void Set(const char* text) {
    tagLocalDateTime value;
    ASSERT_TRUE(ParseDateTimeText(text, value)) << text;
    Set(value);
  }
  tagLocalDateTime Now() {
    std::lock_guard guard(lock_);
    return now_;
  }

 private:
  std::mutex lock_;
  tagLocalDateTime now_;
};

// What the scheduler's workers of an installation under `root` need: PHP at
// /usr/bin/php, <root>/webroot, <root>/bin and the connection `db`.
inline tagTaskEnvironment TaskEnvironmentAt(const std::string& root, CDbConnection& db) {
  tagTaskEnvironment environment;
  environment.phpCommand = "/usr/bin/php";
  environment.webRoot = root + "/webroot";
  environment.exeDir = root + "/bin";
  environment.exceptionLogScript = root + "/webroot/task/exception_log.php";
  environment.db = &db;
  return environment;
}

// <root>/bin (the executable's directory), <root>/logs, <root>/webroot/task.
class CTaskTestFolder : public CTestLogFolder {
 public:
  CTaskTestFolder() { MakeDirs(root + "/webroot/task"); }
  // What the scheduler's workers need in this folder.
  tagTaskEnvironment Environment(CDbConnection& db) const { return TaskEnvironmentAt(root, db); }
  // Writes <root>/webroot<relativePath> with `body` after "<?php\n".
  std::string WritePhp(const std::string& relativePath, const std::string& body) {
    std::string path = root + "/webroot" + relativePath;
    WriteFileText(path, "<?php\n" + body);
    return path;
  }
};

// True once the scheduler whose executables are in `exeDir` has published
// its view after a check made while its clock read `clockText`
// ("YYYY-mm-dd HH:MM:SS"): that check, and what it recorded, is done. (Every
// later check at the same clock leaves the same mark.)
inline bool CheckedAt(const std::string& exeDir, const std::string& clockText) {
  std::optional<tagSchedulerView> view = ReadSchedulerView(RunHistoryDirectory(exeDir));
  return view && view->LastCheck == clockText;
}

// Polls `condition` until it holds or a generous limit passes.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A scheduler on a database of its own, GBK or utf8mb4 by the test's
// parameter, with the interface user VovodeRoza (password "secret"), the test
// web root and an exception-log script that answers "+OK".
// A database of its own on a MariaDB server of the test's own, which the
// test may stop, freeze and start again, and the shared connection to it
// (connected by Connect, after the test has set its time-outs).
struct tagPrivateTaskDatabase {
  explicit tagPrivateTaskDatabase(const std::string& nameHint) : database(server.Settings(), "gbk", nameHint) {
    settings = database.Settings();
  }
  ~tagPrivateTaskDatabase() { server.Thaw(); }
  bool Connect() { return db.Connect(settings); }

  CPrivateServer server;
  CTestDatabase database;
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
};

class CSchedulerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    settings = database.Settings();
    ASSERT_TRUE(db.Connect(settings));
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
    environment = folder.Environment(db);
    folder.WritePhp("/task/exception_log.php", "echo '+OK';\n");
  }
  void TearDown() override {
    StopScheduler();
    // Workers may outlive the scheduler; they use this fixture's connection.
    EXPECT_TRUE(Eventually([] {
      JoinEndedMessageThreads();
      return UnjoinedMessageThreadCount() == 0;
    }));
  }

  void StartScheduler(LocalClock clock = LocalNow) {
    board = std::make_shared<CTaskBoard>(environment, timings, std::move(clock));
    if (!runsPath.empty()) board->runs = std::make_shared<CRunRegistry>(runsPath);
    scheduler = BeginMessageThread<CTaskThread>(board);
    ASSERT_NE(scheduler, 0u);
  }
  // Waits until the first load has ended: it reads the interface user and
  // holds DbLock from before that until its end.
  void WaitForLoad() {
    ASSERT_TRUE(Eventually([&] { return !board->extUser.Password().empty(); }));
    std::lock_guard loaded(DbLock);
  }
  void StopScheduler() {
    if (scheduler == 0) return;
    ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0));
    ASSERT_TRUE(ThreadEndedEvent.WaitFor(scheduler));
    scheduler = 0;
  }

  std::vector<tagFixedTask> Fixed() {
    std::lock_guard lock(board->FixedTaskLock);
    return board->FixedTasks;
  }
  std::vector<tagCycleTask> Cycle() {
    std::lock_guard lock(board->CycleTaskLock);
    return board->CycleTasks;
  }
  std::string TaskRow(const std::string& id, const char* column) {
    return database.Value(std::string("select ") + column + " from TESSEL_TASK where TASK_ID='" + id + "'");
  }

  CTaskTestFolder folder;
  CTestDatabase database{GetParam()};
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
  tagTaskEnvironment environment;
  tagSchedulerTimings timings;
  std::string runsPath;  // the run registry's file; empty: none kept
  std::shared_ptr<CTaskBoard> board;
  ThreadId scheduler = 0;
};

// Reloads, timer ticks, run-now requests from other threads and workers that
// end all at once, for a while: the scheduler must neither hang nor race
// (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "db/DbConnection.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskTestSupport.h"
#include "tasks/TaskThread.h"
#include "tests/support/TestDatabase.h"

using namespace std::chrono_literals;

// Five loaded tasks are stressed together: f1 and f2 carry an exec time, while c1–c3 are interval
// tasks.
TEST(SchedulerStress, ReloadsTicksAndRunNowRequestsTogetherNeverDeadlock) {
  CTaskTestFolder folder;
  CTestDatabase database("gbk");
  tagDbSettings settings = database.Settings();
  std::atomic<int> codePage{936};
  CDbConnection db(settings, codePage);
  ASSERT_TRUE(db.Connect(settings));

  folder.WritePhp("/task/ok.php", "echo '+OK';\n");
  WriteFileText(folder.root + "/bin/quick", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(folder.root + "/bin/quick", std::filesystem::perms::owner_all);
  // f1 and f2 last ran the day before the fixed clock's day, so every check finds them due.
  database.Exec(
      "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('f1','1',1,'08:00:00','2026-12-11 08:00:00','/task/ok.php','f1','1'),"
      "('f2','2',1,'08:00:00','2026-12-11 08:00:00','quick','f2','1'),"
      "('c1','0',1,NULL,NULL,'/task/ok.php','c1','1'),"
      "('c2','3',1,NULL,NULL,'quick','c2','1'),"
      "('c3','3',2,NULL,NULL,'quick','c3','1')");

  tagTaskEnvironment environment = folder.Environment(db);
  tagSchedulerTimings timings;
  // These short periods make interval tasks tick every 20 or 40 ms and make checks frequent. The
  // 20 s task timeout keeps runs from being cut short.
  timings.checkPeriod = 15ms;
  timings.minute = 20ms;
  timings.taskTimeout = 20s;
  // Always inside the fixed-time tasks' window.
  auto board = std::make_shared<CTaskBoard>(environment, timings, [] {
    tagLocalDateTime now;
    ParseDateTimeText("2026-12-12 08:00:05", now);
    return now;
  });
  ThreadId scheduler = BeginMessageThread<CTaskThread>(board);
  ASSERT_NE(scheduler, 0u);

  std::atomic<int> started{0};
  // Makes 150 requests over ids that include "none", which no row holds. Every 25th pass (six in
  // all) also runs a script by path. Requests are 0–7 ms apart.
  auto runNow = [&](unsigned seed) {
    std::mt19937 random(seed);
    const char* ids[] = {"f1", "f2", "c1", "c2", "c3", "none"};
    for (int i = 0; i < 150; ++i) {
      if (board->RunTaskNow(ids[random() % 6]) == CTaskBoard::RunNowResult::Started) ++started;
      if (i % 25 == 0) board->ExecHttpTask("/task/ok.php");
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 8));
    }
  };
  // The fixed seeds make each control thread's sequence the same on every run.
  std::thread control1(runNow, 1);
  std::thread control2(runNow, 2);
  std::thread reloader([&] {
    for (int i = 0; i < 60; ++i) {
      // Posts 60 commands, 15 ms apart. Every seventh one (nine in all) reloads the interface
      // user, and the rest reload all tasks.
      PostThreadMessage(scheduler, WM_TASK_COMMAND, i % 7 == 0 ? CMD_RELOAD_EXTUSER : CMD_RELOAD_ALL_TASK, 0);
      std::this_thread::sleep_for(15ms);
    }
  });
  control1.join();
  control2.join();
  reloader.join();

  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0));
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(scheduler, 120s)) << "the scheduler did not end";
  bool workersEnded = false;
  // Polls for up to 12000 × 10 ms = 120 s for the workers to end.
  for (int i = 0; i < 12000 && !workersEnded; ++i) {
    JoinEndedMessageThreads();
    workersEnded = UnjoinedMessageThreadCount() == 0;
    if (!workersEnded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(workersEnded) << "workers still running";
  // Makes sure the run-now path was actually exercised.
  EXPECT_GT(started.load(), 0);
  // Runs were recorded: no task row is left without a status.
  EXPECT_EQ(database.Value("select count(*) from TESSEL_TASK where EXEC_FLAG is null"), "0");
  for (const std::string& line : folder.Log()) {
    // No service log line may carry this text.
    EXPECT_EQ(line.find("Lock MySQL异常"), std::string::npos) << line;
  }
}

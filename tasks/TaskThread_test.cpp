// The scheduler thread with real PHP scripts, a real executable and the
// private test database. Time of day comes from a clock the test sets;
// periods are shortened.
#include "tasks/TaskThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "db/DbConnection.h"
#include "db/DbLock.h"
#include "monitor/Metrics.h"
#include "monitor/RunRecorder.h"
#include "monitor/SchedulerView.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/RunRegistry.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskTestSupport.h"
#include "tasks/TaskWorker.h"
#include "tests/support/TestDatabase.h"
#include "util/Md5.h"
#include "util/StringUtil.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {


class TaskThreadTest : public CSchedulerTest {
 protected:
  void SetUp() override {
    CSchedulerTest::SetUp();
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('SmsRemind','sms','1')");
    // This exception-log script records the messages it receives.
    folder.WritePhp("/task/exception_log.php",
                    "parse_str($argv[1], $q);\n"
                    "file_put_contents('" + folder.root + "/exception_log.txt', $q['MSG'] . \"\\n\", FILE_APPEND);\n"
                    "echo '+OK';\n");
    timings.checkPeriod = 40ms;
    timings.hourPeriod = 1h;
    timings.minute = 60s;
    timings.taskTimeout = 10s;
    timings.longTaskTimeout = 60s;
  }

  void Start() { StartScheduler([c = clock] { return c->Now(); }); }
  void Stop() { StopScheduler(); }
  std::string Row(const std::string& id, const char* column) { return TaskRow(id, column); }
  // A PHP task script that appends "run" to <root>/<name>.runs and prints `answer`.
  void WriteTaskScript(const std::string& name, const std::string& answer, const std::string& extra = "") {
    folder.WritePhp("/task/" + name + ".php", "file_put_contents('" + folder.root + "/" + name +
                                                  ".runs', \"run \" . $argv[1] . \"\\n\", FILE_APPEND);\n" + extra +
                                                  "echo '" + answer + "';\n");
  }
  // The pid a script wrote into <root>/<name>.pid, once the file holds one:
  // the file exists a moment before its content is written. 0 when none comes.
  int WrittenPid(const std::string& name) {
    int pid = 0;
    Eventually([&] {
      std::string text = ReadFileText(folder.root + "/" + name + ".pid");
      pid = static_cast<int>(LeadingInteger(text));
      return pid > 0;
    });
    return pid;
  }
  int Runs(const std::string& name) {
    std::string text = ReadFileText(folder.root + "/" + name + ".runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  std::shared_ptr<CSteppingClock> clock = std::make_shared<CSteppingClock>();
};

}  // namespace

TEST_P(TaskThreadTest, LoadsTheRowsByColumnPosition) {
  clock->Set("2026-12-12 10:00:00");
  WriteTaskScript("daily", "+OK");
  WriteFileText(folder.root + "/bin/tool", "#!/bin/sh\necho done\n");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG,"
      "TASK_CODE,REPORT_FLAG) values "
      "('1','1',3,'08:00:00','0000-00-00 00:00:00','/task/daily.php','每日任务','1','',1),"
      "('2','2',-3,'09:30:00','2026-12-01 09:30:00','tool','工具','1','',0),"
      "('3','0',0,NULL,NULL,'\\\\task\\\\daily.php','间隔','1','',0),"
      "('4','3',NULL,NULL,NULL,'tool','间隔工具','1','',0),"
      "('5','1',1,'08:00:00',NULL,'/task/daily.php','无日期','1','LOG_ANALYSE',0),"
      "('6','5',1,'08:00:00',NULL,'/task/daily.php','类型5','1','',0),"
      "('7','',1,'08:00:00',NULL,'/task/daily.php','空类型','1','',0),"
      "('8','1',1,'08:00:00',NULL,'/task/daily.php','停用','0','',0),"
      "('9','1',1,'08:00:00',NULL,'/task/missing.php','缺文件','1','',1),"
      "('10','0',5,NULL,NULL,'/task/missing2.php','缺文件2','1','',0)");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 3; }));

  auto fixed = Fixed();
  EXPECT_EQ(fixed[0].TaskId, "1");
  EXPECT_EQ(fixed[0].TaskName, "每日任务");
  EXPECT_EQ(fixed[0].Interval, 3);
  EXPECT_EQ(fixed[0].ExecTime, "08:00:00");
  EXPECT_EQ(fixed[0].LastDate, "2026-12-09");  // never run: today minus the interval
  EXPECT_EQ(fixed[0].ReportFlag, 1);
  EXPECT_EQ(fixed[0].Removable, 1);
  EXPECT_EQ(fixed[1].TaskId, "2");
  EXPECT_EQ(fixed[1].Interval, 1);
  EXPECT_EQ(fixed[1].LastDate, "2026-12-01");
  EXPECT_EQ(fixed[2].TaskId, "5");
  EXPECT_EQ(fixed[2].LastDate, "");
  EXPECT_EQ(fixed[2].Removable, 0);

  auto cycle = Cycle();
  ASSERT_EQ(cycle.size(), 2u);
  EXPECT_EQ(cycle[0].TaskId, "3");
  EXPECT_EQ(cycle[0].ScriptPath, "/task/daily.php");  // backslashes turned into slashes
  EXPECT_EQ(cycle[0].Interval, 1);
  EXPECT_NE(cycle[0].TimerId, 0u);
  EXPECT_EQ(cycle[1].TaskId, "4");
  EXPECT_NE(cycle[1].TimerId, cycle[0].TimerId);

  auto log = folder.Log();
  std::string missing1 = folder.root + "/webroot/task/missing.php";
  std::string missing2 = folder.root + "/webroot/task/missing2.php";
  EXPECT_NE(std::find(log.begin(), log.end(), "任务(/task/missing.php)未添加：文件(" + missing1 + ")不存在"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "任务(/task/missing2.php)未添加：文件(" + missing2 + ")不存在"), log.end());
  // Only the task that asks for it reaches the exception log.
  EXPECT_EQ(ReadFileText(folder.root + "/exception_log.txt"),
            "定时任务（缺文件）添加失败，原因：文件（" + missing1 + "）不存在。请进行检查确认。\n");
}

TEST_P(TaskThreadTest, TheAutomaticTaskGetsADrawnTimeOnceAndSurvivesReloads) {
  clock->Set("2026-12-12 10:00:00");
  WriteTaskScript("auto", "+OK");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG,"
      "TASK_CODE) values "
      "('A','1',1,'00:00:00','0000-00-00 00:00:00','/task/auto.php','自动','1','Tessel_Auto'),"
      "('B','1',1,'00:00:00','2026-12-11 00:00:00','/task/auto.php','自动2','1','tessel_auto'),"
      "('C','1',1,'07:00:00','2026-12-11 00:00:00','/task/auto.php','普通','1','')");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 3; }));
  std::string drawn = Fixed()[0].ExecTime;
  ASSERT_TRUE(std::regex_match(drawn, std::regex("(2[0-3]|0[0-3]):[0-5]\\d:[0-5]\\d"))) << drawn;
  EXPECT_EQ(Fixed()[1].ExecTime, "00:00:00");  // the date is set: nothing drawn
  // Stored for every automatic row.
  EXPECT_EQ(database.Value("select group_concat(distinct EXEC_TIME) from TESSEL_TASK where TASK_CODE='tessel_auto'"),
            drawn);
  auto log = folder.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "初始化ZideriVodi执行时间成功(" + drawn + ")"), log.end());

  // A reload keeps the automatic records as they were and renews the others.
  database.Exec("update TESSEL_TASK set TASK_NAME='改名' where TASK_ID in ('A','C')");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  ASSERT_TRUE(Eventually([&] {
    auto f = Fixed();
    return f.size() == 3 && f[2].TaskId == "C" && f[2].TaskName == "改名";
  }));
  auto fixed = Fixed();
  EXPECT_EQ(fixed[0].TaskId, "A");
  EXPECT_EQ(fixed[0].TaskName, "自动");
  EXPECT_EQ(fixed[0].ExecTime, drawn);
  EXPECT_EQ(fixed[1].TaskId, "B");
}

TEST_P(TaskThreadTest, AFixedTimeTaskRunsInItsWindowAndRecordsItsRun) {
  clock->Set("2026-12-12 07:59:45");
  WriteTaskScript("daily", "+OK and more");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
      "USE_FLAG) values ('11','1',1,'08:00:00','2026-12-11 08:00:05','1','/task/daily.php','每日','1')");
  Start();
  WaitForLoad();
  std::this_thread::sleep_for(200ms);  // several checks before the window: nothing runs
  EXPECT_EQ(Runs("daily"), 0);

  clock->Set("2026-12-12 08:00:10");
  ASSERT_TRUE(Eventually([&] { return Row("11", "EXEC_FLAG") == "1" && Runs("daily") == 1; }));
  EXPECT_EQ(Row("11", "LAST_EXEC"), "2026-12-12 08:00:10");
  EXPECT_EQ(Row("11", "EXEC_MSG"), "2026-12-12 08:00:10");
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-12");
  EXPECT_EQ(ReadFileText(folder.root + "/daily.runs"),
            "run TASK_ID=11&USER_ID=VovodeRoza&PWD=" + CMD5().MD5hex(CMD5().MD5hex("secret")) + "\n");
  // Still in the window, and after it: no second run today.
  clock->Set("2026-12-12 08:00:29");
  std::this_thread::sleep_for(200ms);
  clock->Set("2026-12-13 08:00:30");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Runs("daily"), 1);
  EXPECT_EQ(Fixed()[0].Worker, nullptr);
  auto log = folder.Log();
  // The script got the password (above); the log shows it masked.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "开始执行，cmd：/usr/bin/php -f \"" + folder.root +
                          "/webroot/task/daily.php\" \"TASK_ID=11&USER_ID=VovodeRoza&PWD=******\""),
            log.end());
  EXPECT_EQ(ReadFileText(folder.root + "/logs/Tessel_Task.log").find(CMD5().MD5hex(CMD5().MD5hex("secret"))), std::string::npos);
}

TEST_P(TaskThreadTest, ARunMetAfterMidnightCountsForTheDayBeforeAndTheNextDayStillRuns) {
  // Due at 23:59:45 every day; the check that meets the moment comes after midnight.
  clock->Set("2026-12-13 23:59:30");
  WriteTaskScript("late", "+OK");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('L','1',1,'23:59:45','2026-12-12 23:59:50','/task/late.php','夜间','1')");
  Start();
  WaitForLoad();
  clock->Set("2026-12-14 00:00:10");
  ASSERT_TRUE(Eventually([&] { return Runs("late") == 1 && Row("L", "EXEC_FLAG") == "1"; }));
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-13");
  EXPECT_EQ(Row("L", "LAST_EXEC"), "2026-12-13 23:59:45");

  // A reload reads the recorded date back from the row.
  ASSERT_TRUE(Eventually([&] { return Fixed()[0].Worker == nullptr; }));
  database.Exec("update TESSEL_TASK set TASK_NAME='重读' where TASK_ID='L'");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 1 && Fixed()[0].TaskName == "重读"; }));
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-13");

  // The evening of the 14th is a due moment of its own.
  clock->Set("2026-12-14 23:59:50");
  ASSERT_TRUE(Eventually([&] { return Runs("late") == 2 && Row("L", "EXEC_FLAG") == "1"; }));
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-14");
  EXPECT_EQ(Row("L", "LAST_EXEC"), "2026-12-14 23:59:50");
}

TEST_P(TaskThreadTest, RunResultsAreJudgedAndReported) {
  WriteTaskScript("ok", "+OK");
  WriteTaskScript("wrong", "ok");
  WriteTaskScript("silent", "");
  folder.WritePhp("/task/quote.php", "echo \"it's = & bad\\r\\nline\";\n");
  // Prints its failure in GBK, as scripts of a GBK application do.
  folder.WritePhp("/task/gbk.php", "echo \"\\xB4\\xED\\xCE\\xF3 gbk\";\n");
  folder.WritePhp("/task/slow.php", "fclose(STDOUT); fclose(STDERR); sleep(20);\n");
  // Floods its output: the row and the log line stay bounded.
  folder.WritePhp("/task/flood.php", "for ($i = 0; $i < 300; ++$i) echo str_repeat('x', 10000);\n");
  // Leaves a grandchild holding its output: the run still ends, and so
  // does the grandchild.
  folder.WritePhp("/task/share.php", "proc_close(proc_open('sleep 300 & echo $! >" + folder.root +
                                         "/share.pid', [], $pipes));\necho '+OK';\n");
  WriteFileText(folder.root + "/bin/ZideriVodi.EXE", "#!/bin/sh\nexec >&- 2>&-\nsleep 1\n");
  WriteFileText(folder.root + "/bin/noisy", "#!/bin/sh\necho 'some error' >&2\nexit 3\n");
  WriteFileText(folder.root + "/bin/sleepy", "#!/bin/sh\nexec >&- 2>&-\nsleep 30\n");
  for (const char* exe : {"ZideriVodi.EXE", "noisy", "sleepy"}) {
    std::filesystem::permissions(folder.root + "/bin/" + exe, std::filesystem::perms::owner_all);
  }
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG,REPORT_FLAG) values "
      "('p1','1',1,'/task/ok.php','好','1',1),"
      "('p2','1',1,'/task/wrong.php','错','1',1),"
      "('p3','1',1,'/task/silent.php','静','1',0),"
      "('p4','1',1,'/task/quote.php','引号','1',1),"
      "('p5','1',1,'/task/slow.php','慢','1',0),"
      "('p6','1',1,'/task/gbk.php','乱码','1',1),"
      "('p7','1',1,'/task/flood.php','洪','1',0),"
      "('p8','1',1,'/task/share.php','共享','1',0),"
      "('e1','2',1,'ZideriVodi.EXE','长','1',0),"
      "('e2','2',1,'noisy','吵','1',0),"
      "('e3','2',1,'sleepy','困','1',0)");
  // The time-out counts from the start of a run.
  timings.taskTimeout = 3s;
  timings.longTaskTimeout = 20s;
  timings.exitGrace = 300ms;
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 11; }));
  const char* ids[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "e1", "e2", "e3"};
  for (const char* id : ids) {
    EXPECT_EQ(board->RunTaskNow(id), CTaskBoard::RunNowResult::Started) << id;
  }
  ASSERT_TRUE(Eventually([&] {
    for (const char* id : ids) {
      if (Row(id, "EXEC_FLAG") == "0") return false;
    }
    return true;
  }));
  struct Expected {
    const char* id;
    const char* flag;
    const char* message;  // null: the end time
  } expected[] = {{"p1", "1", nullptr},
                  {"p2", "2", "PHP Execute Error"},
                  {"p3", "2", "PHP Execute Error"},
                  {"p4", "2", "PHP Execute Error"},
                  {"p5", "2", "进程执行时间超时"},
                  {"p6", "2", "PHP Execute Error"},
                  {"p7", "2", "PHP Execute Error"},
                  {"p8", "1", nullptr},
                  {"e1", "1", nullptr},
                  {"e2", "1", nullptr},
                  {"e3", "2", "进程执行时间超时"}};
  for (const Expected& e : expected) {
    EXPECT_EQ(Row(e.id, "EXEC_FLAG"), e.flag) << e.id;
    if (e.message != nullptr) {
      EXPECT_EQ(Row(e.id, "EXEC_MSG"), e.message) << e.id;
    } else {
      EXPECT_TRUE(std::regex_match(Row(e.id, "EXEC_MSG"), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))) << e.id;
    }
  }
  // Failures of reporting tasks reach the exception log, the reason cleaned.
  std::string reports = ReadFileText(folder.root + "/exception_log.txt");
  EXPECT_NE(reports.find("定时任务（错）执行失败，原因：ok。请进行检查确认。\n"), std::string::npos) << reports;
  EXPECT_NE(reports.find("定时任务（引号）执行失败，原因：it s     bad  line。请进行检查确认。\n"), std::string::npos) << reports;
  // The exception log receives UTF-8: GBK output is converted when the
  // database is GBK; in a UTF-8 application it cannot be read and is replaced.
  std::string gbkReason = codePage.load() == 936 ? "错误 gbk" : "\uFFFD\uFFFD\uFFFD\uFFFD gbk";
  EXPECT_NE(reports.find("定时任务（乱码）执行失败，原因：" + gbkReason + "。请进行检查确认。\n"), std::string::npos)
      << reports;
  EXPECT_EQ(reports.find("好"), std::string::npos);
  EXPECT_EQ(reports.find("静"), std::string::npos);
  auto log = folder.Log();
  std::string wrongLine = "任务（/usr/bin/php -f \"" + folder.root +
                          "/webroot/task/wrong.php\" \"TASK_ID=p2&USER_ID=VovodeRoza&PWD=******\"）执行异常：ok";
  EXPECT_NE(std::find(log.begin(), log.end(), wrongLine), log.end());
  std::string timedOutLine = "任务（/usr/bin/php -f \"" + folder.root +
                             "/webroot/task/slow.php\" \"TASK_ID=p5&USER_ID=VovodeRoza&PWD=******\"）执行失败：进程执行时间超时";
  EXPECT_NE(std::find(log.begin(), log.end(), timedOutLine), log.end());
  EXPECT_EQ(ReadFileText(folder.root + "/logs/Tessel_Task.log").find(CMD5().MD5hex(CMD5().MD5hex("secret"))), std::string::npos);
  EXPECT_NE(std::find(log.begin(), log.end(), "任务（sleepy）执行失败：进程执行时间超时"), log.end());
  // The flood reaches the log as its first 4 KiB and its size.
  auto flood = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("flood.php") != std::string::npos && line.find("执行异常") != std::string::npos;
  });
  ASSERT_NE(flood, log.end());
  EXPECT_TRUE(flood->ends_with("）执行异常：" + std::string(4096, 'x') + "……（输出共3000000字节）"))
      << flood->substr(0, 300);
  int sharePid = std::stoi(ReadFileText(folder.root + "/share.pid"));
  EXPECT_TRUE(Eventually([&] { return kill(sharePid, 0) != 0; })) << "the grandchild outlived its run";
}

TEST_P(TaskThreadTest, IntervalTicksAreDroppedWhileARunGoesOn) {
  // Each run takes longer than two ticks: runs never overlap.
  folder.WritePhp("/task/long.php",
                  "file_put_contents('" + folder.root + "/long.runs', microtime(true) . ' ', FILE_APPEND);\n"
                  "usleep(250000);\n"
                  "file_put_contents('" + folder.root + "/long.runs', microtime(true) . \"\\n\", FILE_APPEND);\n"
                  "echo '+OK';\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('c1','0',1,'/task/long.php','长间隔','1')");
  timings.minute = 100ms;
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Runs("long") >= 3; }));
  Stop();
  std::string text = ReadFileText(folder.root + "/long.runs");
  std::istringstream in(text);
  double start = 0, end = 0, previousEnd = 0;
  int runs = 0;
  while (in >> start >> end) {
    EXPECT_GE(start, previousEnd) << text;
    previousEnd = end;
    ++runs;
  }
  EXPECT_GE(runs, 3);
}

TEST_P(TaskThreadTest, IntervalTicksThatComeDuringARunAreDroppedNotKeptForLater) {
  // Ticks are posted by the test (the task's own timer is an hour long), so
  // which tick comes when is exact. A run lasts until the test releases it.
  const std::string release = folder.root + "/release";
  folder.WritePhp("/task/held.php",
                  "file_put_contents('" + folder.root + "/held.runs', \"run\\n\", FILE_APPEND);\n"
                  "for ($i = 0; $i < 6000 && !file_exists('" + release + "'); $i++) usleep(10000);\n"
                  "echo '+OK';\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('h','0',1,'/task/held.php','按住','1')");
  timings.minute = 1h;
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Cycle().size() == 1; }));
  const TimerId timer = Cycle()[0].TimerId;
  ASSERT_NE(timer, 0u);
  // Every message before a renewal of the interface user has been handled
  // once the new password shows.
  int renewals = 0;
  auto handled = [&] {
    std::string password = "p" + std::to_string(++renewals);
    database.Exec("update EXT_USER set PASSWORD='" + password + "' where USER_ID='VovodeRoza'");
    EXPECT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_EXTUSER, 0));
    EXPECT_TRUE(Eventually([&] { return board->extUser.Password() == CMD5().MD5hex(CMD5().MD5hex(password)); }));
  };

  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TIMER, timer, 0));
  ASSERT_TRUE(Eventually([&] { return Runs("held") == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessage(scheduler, WM_TIMER, timer, 0));
  handled();
  WriteFileText(release, "");
  ASSERT_TRUE(Eventually([&] { return Row("h", "EXEC_FLAG") == "1" && Cycle()[0].Worker == nullptr; }));
  handled();
  // The three ticks of the run are gone: nothing starts until the next tick.
  EXPECT_EQ(Cycle()[0].Worker, nullptr);
  EXPECT_EQ(Row("h", "EXEC_FLAG"), "1");
  EXPECT_EQ(Runs("held"), 1);
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TIMER, timer, 0));
  EXPECT_TRUE(Eventually([&] { return Runs("held") == 2; }));
}

TEST_P(TaskThreadTest, AReloadThatFailsLeavesTheListsAndTheirTimersAsTheyWere) {
  WriteTaskScript("tick", "+OK");
  WriteTaskScript("daily", "+OK");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) values "
      "('f','1',2,'08:00:00','2026-12-01 08:00:00','/task/daily.php','每日','1'),"
      "('c','0',1,NULL,NULL,'/task/tick.php','间隔','1')");
  timings.minute = 100ms;
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 1 && Cycle().size() == 1; }));
  const tagFixedTask fixed = Fixed()[0];
  const TimerId timer = Cycle()[0].TimerId;
  ASSERT_NE(timer, 0u);

  struct Case {
    const char* what;
    const char* breakIt;
    const char* logged;  // the beginning of the line the failure logs
    const char* repair;
  } cases[] = {
      {"the interface user is gone", "update EXT_USER set USE_FLAG='0' where USER_ID='VovodeRoza'", "未查询到接口用户",
       "update EXT_USER set USE_FLAG='1' where USER_ID='VovodeRoza'"},
      {"the task table is gone", "rename table TESSEL_TASK to TASK_GONE", "查询计划任务错误(",
       "rename table TASK_GONE to TESSEL_TASK"},
  };
  for (const Case& c : cases) {
    database.Exec(c.breakIt);
    size_t before = folder.Log().size();
    ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
    ASSERT_TRUE(Eventually([&] {
      auto log = folder.Log();
      return std::any_of(log.begin() + static_cast<long>(std::min(before, log.size())), log.end(),
                         [&](const std::string& line) { return line.rfind(c.logged, 0) == 0; });
    })) << c.what;
    auto fixedNow = Fixed();
    auto cycleNow = Cycle();
    ASSERT_EQ(fixedNow.size(), 1u) << c.what;
    EXPECT_EQ(fixedNow[0].TaskId, fixed.TaskId) << c.what;
    EXPECT_EQ(fixedNow[0].LastDate, fixed.LastDate) << c.what;
    EXPECT_EQ(fixedNow[0].ExecTime, fixed.ExecTime) << c.what;
    EXPECT_EQ(fixedNow[0].Interval, fixed.Interval) << c.what;
    ASSERT_EQ(cycleNow.size(), 1u) << c.what;
    EXPECT_EQ(cycleNow[0].TaskId, "c") << c.what;
    EXPECT_EQ(cycleNow[0].TimerId, timer) << c.what;
    // The interval task's timer still ticks: it runs on.
    int runs = Runs("tick");
    EXPECT_TRUE(Eventually([&] { return Runs("tick") > runs; })) << c.what;
    database.Exec(c.repair);
  }
}

TEST_P(TaskThreadTest, TheChildOfATimedOutPhpTaskIsEndedWithItsWorker) {
  // The time-out counts once the output is closed.
  folder.WritePhp("/task/stuck.php", "fclose(STDOUT); fclose(STDERR);\n"
                                     "file_put_contents('" + folder.root + "/stuck.pid', getmypid());\nsleep(60);\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('t','1',1,'/task/stuck.php','卡住','1')");
  timings.taskTimeout = 500ms;
  std::string runs = folder.root + "/runs";
  ConfigureRunHistory(runs, 30, "");
  struct ForgetHistory {
    ~ForgetHistory() { ConfigureRunHistory("", 30, ""); }
  } forget;
  Start();
  WaitForLoad();
  ASSERT_EQ(board->RunTaskNow("t"), CTaskBoard::RunNowResult::Started);
  int pid = WrittenPid("stuck");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return Row("t", "EXEC_FLAG") == "2"; }));
  EXPECT_EQ(Row("t", "EXEC_MSG"), "进程执行时间超时");
  // The worker has ended, and so has its child: it does not run on for its minute.
  EXPECT_TRUE(Eventually([&] { return Fixed()[0].Worker == nullptr; }));
  EXPECT_TRUE(Eventually([&] { return kill(pid, 0) != 0; }));

  // The run's history says the same as the row, and how the child ended.
  std::vector<tagRunRecord> history;
  ASSERT_TRUE(Eventually([&] { return (history = ReadLastRuns(runs, "t", 5)).size() == 1; }));
  EXPECT_EQ(history[0].Trigger, RunTrigger::RunNow);
  EXPECT_EQ(history[0].TaskName, "卡住");
  EXPECT_EQ(history[0].Result, 2);
  EXPECT_EQ(history[0].Reason, "进程执行时间超时");
  EXPECT_EQ(history[0].Signal, SIGKILL);
  EXPECT_FALSE(history[0].ExitCode);
  EXPECT_GE(history[0].End - history[0].Start, 500ms);
}

TEST_P(TaskThreadTest, CommandsReloadAndRenewAndStopEndsEverything) {
  WriteTaskScript("quick", "+OK");
  folder.WritePhp("/task/forever.php",
                  "echo '+OK';\nfile_put_contents('" + folder.root + "/forever.pid', getmypid());\nsleep(60);\n");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('f','1',1,'/task/forever.php','永远','1'),('q','0',60,'/task/quick.php','快','1')");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 1 && Cycle().size() == 1; }));

  // A new row appears after the reload command; the single-task reload does nothing.
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('n','0',60,'/task/quick.php','新','1')");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_TASK, 5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Cycle().size(), 1u);
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  ASSERT_TRUE(Eventually([&] { return Cycle().size() == 2; }));

  database.Exec("update EXT_USER set PASSWORD='changed' where USER_ID='VovodeRoza'");
  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_EXTUSER, 0));
  ASSERT_TRUE(Eventually([&] { return board->extUser.Password() == CMD5().MD5hex(CMD5().MD5hex("changed")); }));

  // Run-now by id: started, busy while it runs, unknown ids not found.
  EXPECT_EQ(board->RunTaskNow("f"), CTaskBoard::RunNowResult::Started);
  EXPECT_EQ(board->RunTaskNow("f"), CTaskBoard::RunNowResult::Busy);
  EXPECT_EQ(board->RunTaskNow("nope"), CTaskBoard::RunNowResult::NotFound);
  int pid = WrittenPid("forever");
  ASSERT_GT(pid, 0);

  // Stop: the child of the removable task is killed and the thread ends
  // once the row says that the stop ended the run: the "+OK" the script
  // printed before it was killed does not make it a success.
  Stop();
  EXPECT_TRUE(Eventually([&] { return kill(pid, 0) != 0; }));
  EXPECT_TRUE(board->FixedTasks.empty());
  EXPECT_TRUE(board->CycleTasks.empty());
  EXPECT_EQ(Row("f", "EXEC_FLAG"), "2");
  EXPECT_EQ(Row("f", "EXEC_MSG"), "服务停止，任务被终止");
}

TEST_P(TaskThreadTest, AReloadKillsRunningRemovableTasksButKeepsTheAutomaticOnes) {
  for (const char* name : {"auto", "plain"}) {
    folder.WritePhp(std::string("/task/") + name + ".php",
                    "file_put_contents('" + folder.root + "/" + name + ".pid', getmypid());\nsleep(60);\n");
  }
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG,"
      "TASK_CODE) values "
      "('a','1',1,'05:00:00','2026-12-11 05:00:00','/task/auto.php','自动','1','log_analyse'),"
      "('p','1',1,'05:00:00','2026-12-11 05:00:00','/task/plain.php','普通','1','')");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 2; }));
  ASSERT_EQ(board->RunTaskNow("a"), CTaskBoard::RunNowResult::Started);
  ASSERT_EQ(board->RunTaskNow("p"), CTaskBoard::RunNowResult::Started);
  int autoPid = WrittenPid("auto");
  int plainPid = WrittenPid("plain");
  ASSERT_GT(autoPid, 0);
  ASSERT_GT(plainPid, 0);
  CTaskWorker* autoWorker = Fixed()[0].Worker;
  ASSERT_NE(autoWorker, nullptr);

  ASSERT_TRUE(PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0));
  EXPECT_TRUE(Eventually([&] { return kill(plainPid, 0) != 0; }));
  EXPECT_TRUE(Eventually([&] { return Row("p", "EXEC_FLAG") == "2"; }));
  EXPECT_EQ(Row("p", "EXEC_MSG"), "任务被强制结束");
  auto fixed = Fixed();
  ASSERT_EQ(fixed.size(), 2u);
  EXPECT_EQ(fixed[0].TaskId, "a");
  EXPECT_EQ(fixed[0].Worker, autoWorker);  // kept, with its running worker
  EXPECT_EQ(fixed[0].LastDate, "2026-12-11");
  EXPECT_EQ(fixed[1].TaskId, "p");
  EXPECT_EQ(kill(autoPid, 0), 0);
  // The automatic task's run even outlives a stop; end it here.
  Stop();
  EXPECT_EQ(kill(autoPid, 0), 0);
  EXPECT_EQ(Row("a", "EXEC_FLAG"), "0");
  kill(autoPid, SIGKILL);
}

TEST_P(TaskThreadTest, ATaskStillRunningAtItsDueMomentIsNotStartedAgain) {
  const std::string history = folder.root + "/logs/runs";
  ConfigureRunHistory(history, 30, "");
  clock->Set("2026-12-12 07:00:00");
  // The run lasts until the test releases it (at most a minute).
  const std::string release = folder.root + "/release";
  WriteTaskScript("slow", "+OK",
                  "for ($i = 0; $i < 6000 && !file_exists('" + release + "'); $i++) usleep(10000);\n");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,SCRIPT,TASK_NAME,USE_FLAG) "
      "values ('s','1',1,'08:00:00','2026-12-11 08:00:00','/task/slow.php','慢','1')");
  Start();
  WaitForLoad();
  ASSERT_EQ(board->RunTaskNow("s"), CTaskBoard::RunNowResult::Started);
  ASSERT_TRUE(Eventually([&] { return Runs("slow") == 1; }));
  clock->Set("2026-12-12 08:00:05");  // due now, but the run goes on
  std::this_thread::sleep_for(300ms);   // checks in the window skip the task
  clock->Set("2026-12-12 08:00:40");    // the window passes while it runs
  WriteFileText(release, "");
  ASSERT_TRUE(Eventually([&] { return Fixed()[0].Worker == nullptr; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Runs("slow"), 1);
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-11");  // a run-now does not move the schedule
  // The moment is said once: the log, the history and the metrics.
  EXPECT_TRUE(folder.LogHas("任务s(慢)错过了2026-12-12 08:00:00的执行：上次的执行仍在进行"));
  std::vector<tagRunRecord> missed;
  for (const tagRunRecord& r : ReadLastRuns(history, "s", 10)) {
    if (r.Result == kRunMissed) missed.push_back(r);
  }
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].Reason, "still-running");
  EXPECT_EQ(missed[0].Due, std::chrono::system_clock::from_time_t(MomentOfLocal(*[] {
              tagLocalDateTime due;
              ParseDateTimeText("2026-12-12 08:00:00", due);
              return std::optional(due);
            }())));
  EXPECT_GE(CMetrics::Instance().TaskFacts("s", "慢")->Missed, 1u);
  clock->Set("2026-12-13 08:00:00");  // the next day it runs
  EXPECT_TRUE(Eventually([&] { return Runs("slow") == 2; }));
  ConfigureRunHistory("", 30, "");
}

// The missed records of task `id` in `history`, oldest first: "<due> <reason>".
std::vector<std::string> MissedOf(const std::string& history, const std::string& id) {
  std::vector<std::string> missed;
  for (const tagRunRecord& r : ReadLastRuns(history, id, 100)) {
    if (r.Result != kRunMissed || !r.Due) continue;
    std::time_t due = std::chrono::system_clock::to_time_t(*r.Due);
    missed.insert(missed.begin(), FormatDateTime(LocalDateTimeOf(due)) + " " + r.Reason);
  }
  return missed;
}

TEST_P(TaskThreadTest, DueMomentsThatPassWithoutARunAreRecordedOnceWithTheirReason) {
  const std::string history = folder.root + "/logs/runs";
  ConfigureRunHistory(history, 30, "");
  CMetrics::Instance().Reset();
  WriteTaskScript("daily", "+OK");
  database.Exec(
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
      "USE_FLAG) values ('d','1',1,'08:00:00','2026-12-10 08:00:02','1','/task/daily.php','日报','1'),"
      "('new','1',1,'08:00:00','0000-00-00 00:00:00',NULL,'/task/daily.php','新任务','1')");
  // The previous instance last checked on the 10th at 20:00; this one starts
  // on the 12th at 09:00: the moments of the 11th and the 12th passed while
  // no instance ran. A task never run has missed nothing.
  tagSchedulerView previous;
  previous.ProcessId = 1;
  previous.LastCheck = "2026-12-10 20:00:00";
  ASSERT_TRUE(WriteSchedulerView(history, previous));
  clock->Set("2026-12-12 09:00:00");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return MissedOf(history, "d").size() == 2; }));
  EXPECT_EQ(MissedOf(history, "d"),
            (std::vector<std::string>{"2026-12-11 08:00:00 not-running", "2026-12-12 08:00:00 not-running"}));
  EXPECT_TRUE(folder.LogHas("任务d(日报)错过了2026-12-11 08:00:00的执行：服务未运行"));
  EXPECT_EQ(Runs("daily"), 0);  // not made up by default

  // A check that comes late: the clock jumps past the next moment's window.
  clock->Set("2026-12-13 07:59:50");
  std::this_thread::sleep_for(200ms);
  clock->Set("2026-12-13 08:00:40");
  ASSERT_TRUE(Eventually([&] { return MissedOf(history, "d").size() == 3; }));
  EXPECT_EQ(MissedOf(history, "d").back(), "2026-12-13 08:00:00 late-check");
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-10");
  // The view says what the scheduler holds (written after the check).
  std::optional<tagSchedulerView> view;
  ASSERT_TRUE(Eventually([&] {
    view = ReadSchedulerView(history);
    return view && view->Tasks.size() == 2 && view->Tasks[0].MissedCount == 3 && view->Tasks[1].MissedCount == 1;
  }));
  EXPECT_EQ(view->ProcessId, static_cast<int>(::getpid()));
  EXPECT_EQ(view->LastCheck.substr(0, 10), "2026-12-13");
  ASSERT_EQ(view->Tasks.size(), 2u);
  EXPECT_EQ(view->Tasks[0].LastMissedReason, "late-check");
  EXPECT_EQ(view->Tasks[0].MissedCount, 3u);
  EXPECT_EQ(FormatDateTime(LocalDateTimeOf(std::chrono::system_clock::to_time_t(*view->Tasks[0].NextDue))),
            "2026-12-14 08:00:00");
  // The task never run had missed nothing at the start; the late check
  // missed its first moment too.
  EXPECT_EQ(view->Tasks[1].LastMissedReason, "late-check");
  EXPECT_EQ(MissedOf(history, "new"), std::vector<std::string>{"2026-12-13 08:00:00 late-check"});
  Stop();

  // Started again at once: nothing passed since this instance's last check.
  clock->Set("2026-12-13 09:00:00");
  Start();
  WaitForLoad();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(MissedOf(history, "d").size(), 3u);
  Stop();

  // Without the previous instance's view only the latest moment counts, and
  // not when the history has it already.
  std::remove(SchedulerViewPath(history).c_str());
  clock->Set("2026-12-14 09:00:00");
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return MissedOf(history, "d").size() == 4; }));
  EXPECT_EQ(MissedOf(history, "d").back(), "2026-12-14 08:00:00 not-running");
  Stop();
  std::remove(SchedulerViewPath(history).c_str());
  Start();
  WaitForLoad();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(MissedOf(history, "d").size(), 4u);

  // A check that comes a day and more late (a pause, a machine asleep): each
  // moment it spanned is said, and the one due now runs.
  clock->Set("2026-12-16 08:00:05");
  ASSERT_TRUE(Eventually([&] { return Runs("daily") == 2 && MissedOf(history, "d").size() == 5; }));
  EXPECT_EQ(MissedOf(history, "d").back(), "2026-12-15 08:00:00 late-check");
  EXPECT_EQ(MissedOf(history, "new").back(), "2026-12-15 08:00:00 late-check");
  ASSERT_TRUE(Eventually([&] { return Fixed()[0].Worker == nullptr && Fixed()[1].Worker == nullptr; }));
  EXPECT_EQ(Fixed()[0].LastDate, "2026-12-16");
  ConfigureRunHistory("", 30, "");
}

TEST_P(TaskThreadTest, AMissedMomentIsMadeUpOnceAtStartOnlyWhenAskedForAndRecentEnough) {
  struct Case {
    bool catchUp;
    int hours;
    const char* now;
    int runs;
  } cases[] = {
      {false, 24, "2026-12-12 09:00:00", 0},
      {true, 24, "2026-12-12 09:00:00", 1},
      {true, 1, "2026-12-12 09:00:00", 0},  // the moment lies 60 minutes back, more than CatchUpHours
  };
  const std::string history = folder.root + "/logs/runs";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.catchUp ? "on, " : "off, ") + std::to_string(c.hours) + " h");
    std::filesystem::remove_all(history);
    std::filesystem::remove(folder.root + "/catch.runs");
    ConfigureRunHistory(history, 30, "");
    database.Exec("delete from TESSEL_TASK");
    WriteTaskScript("catch", "+OK");
    database.Exec(
        "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
        "USE_FLAG) values ('c','1',1,'07:59:59','2026-12-11 07:59:59','1','/task/catch.php','补','1')");
    tagSchedulerView previous;
    previous.ProcessId = 1;
    previous.LastCheck = "2026-12-12 07:00:00";
    ASSERT_TRUE(WriteSchedulerView(history, previous));
    environment.catchUp = {c.catchUp, c.hours};
    clock->Set(c.now);
    Start();
    WaitForLoad();
    std::this_thread::sleep_for(300ms);  // several checks
    ASSERT_TRUE(Eventually([&] { return Fixed()[0].Worker == nullptr && Runs("catch") == c.runs; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Runs("catch"), c.runs);
    std::vector<tagRunRecord> records = ReadLastRuns(history, "c", 10);
    if (c.runs == 1) {
      ASSERT_TRUE(Eventually([&] { return (records = ReadLastRuns(history, "c", 10)).size() == 2; }));
      EXPECT_EQ(records[0].Trigger, RunTrigger::CatchUp);
      EXPECT_EQ(records[0].Result, kRunSucceeded);
      EXPECT_EQ(records[0].Due, records[1].Due);
      EXPECT_TRUE(folder.LogHas("任务（补）补执行2026-12-12 07:59:59错过的执行"));
      // The schedule goes on from the made-up moment: the next day.
      EXPECT_EQ(Fixed()[0].LastDate, "2026-12-12");
    }
    EXPECT_EQ(MissedOf(history, "c"), std::vector<std::string>{"2026-12-12 07:59:59 not-running"});
    Stop();
  }
  ConfigureRunHistory("", 30, "");
}

TEST_P(TaskThreadTest, AScriptRunByUrlWritesNoStatusAndLeavesTheList) {
  WriteTaskScript("url", "+OK");
  Start();
  WaitForLoad();
  ASSERT_EQ(board->ExecHttpTask("/task/url.php"), CTaskBoard::RunNowResult::Started);
  ASSERT_TRUE(Eventually([&] { return Runs("url") == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(board->RunNowLock);
    return board->RunNowWorkers.empty();
  }));
  EXPECT_EQ(ReadFileText(folder.root + "/url.runs"),
            "run TASK_ID=&USER_ID=VovodeRoza&PWD=" + CMD5().MD5hex(CMD5().MD5hex("secret")) + "\n");
}

TEST_P(TaskThreadTest, WithoutTheInterfaceUserNothingIsLoaded) {
  database.Exec("update EXT_USER set USE_FLAG='0' where USER_ID='VovodeRoza';\n"
                "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG) values "
                "('q','0',60,'/task/quick.php','快','1')");
  WriteTaskScript("quick", "+OK");
  Start();
  ASSERT_TRUE(Eventually([&] {
    auto log = folder.Log();
    return std::find(log.begin(), log.end(), "未查询到接口用户") != log.end();
  }));
  Stop();
  EXPECT_TRUE(board->CycleTasks.empty());
}

TEST_P(TaskThreadTest, RunsOfAnEarlierInstanceAreNeverDoubledAndTheirRowsAreRepairedOnceEnded) {
  // An instance of the service was killed while two of its runs went on:
  // one child died with it, the other (an automatic task's) runs on.
  WriteTaskScript("again", "+OK");
  database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,SCRIPT,TASK_NAME,USE_FLAG,EXEC_FLAG) values "
                "('alive','1',1,'/task/again.php','活','1','0'),('dead','1',1,'/task/again.php','死','1','0'),"
                "('done','1',1,'/task/again.php','完','1','1')");
  const char* argv[] = {"/bin/sleep", "300", nullptr};
  pid_t alive = -1;
  pid_t dead = -1;
  ASSERT_EQ(::posix_spawn(&alive, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_EQ(::posix_spawn(&dead, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  runsPath = folder.root + "/logs/Tessel_Task.runs";
  {
    CRunRegistry killed(runsPath);
    killed.Add("alive", static_cast<std::uint32_t>(alive), killed.NewTag());
    killed.Add("dead", static_cast<std::uint32_t>(dead), killed.NewTag());
    killed.Add("done", static_cast<std::uint32_t>(dead), killed.NewTag());
  }
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);

  timings.checkPeriod = 100ms;
  Start();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return Fixed().size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return Row("dead", "EXEC_FLAG") == "2"; }));
  EXPECT_EQ(Row("dead", "EXEC_MSG"), kEndedUnwatchedText);
  EXPECT_EQ(Row("done", "EXEC_FLAG"), "1") << "a row that says the run ended is left alone";
  EXPECT_EQ(board->RunTaskNow("alive"), CTaskBoard::RunNowResult::Busy);
  EXPECT_EQ(Row("alive", "EXEC_FLAG"), "0");
  EXPECT_EQ(Runs("again"), 0);

  // Once the earlier run has ended, its row is repaired and the task runs.
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return Row("alive", "EXEC_FLAG") == "2"; }));
  EXPECT_EQ(Row("alive", "EXEC_MSG"), kEndedUnwatchedText);
  EXPECT_EQ(board->RunTaskNow("alive"), CTaskBoard::RunNowResult::Started);
  EXPECT_TRUE(Eventually([&] { return Row("alive", "EXEC_FLAG") == "1"; }));
  // The run of this instance left nothing in the registry once its row was
  // written: an instance reading the file now finds no run of it, going on
  // or ended.
  EXPECT_TRUE(Eventually([&] {
    CRunRegistry next(runsPath);
    return !next.EarlierRunGoesOn("alive") && next.TakeEnded().empty();
  })) << ReadFileText(runsPath);
}

INSTANTIATE_TEST_SUITE_P(Charsets, TaskThreadTest, ::testing::Values("gbk", "utf8mb4"));

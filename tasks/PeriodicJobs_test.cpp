// The scheduler's periodic jobs on their own timers, with shortened periods:
// the hourly connection snapshot and the online-time accounting, and nothing
// of either after the scheduler has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "tasks/TaskTestSupport.h"

using namespace std::chrono_literals;

namespace {

class PeriodicJobsTest : public CSchedulerTest {
 protected:
  void SetUp() override {
    CSchedulerTest::SetUp();
    timings.checkPeriod = 1h;
    timings.hourPeriod = 100ms;
    timings.onlinePeriod = 150ms;
    database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('SmsRemind','sms','1')");
    database.Exec("insert into USER (UID,USER_ID,ONLINE) values (3,'u3',0),(4,'u4',0)");
    // User 3 stays online for the whole test; user 4 was last seen long ago.
    database.Exec("insert into USER_ONLINE (UID,TIME) values (3,UNIX_TIMESTAMP()+3600),(4,UNIX_TIMESTAMP()-3600)");
  }
  std::string Netstat() { return ReadFileText(folder.root + "/logs/bak/task/netstat.log"); }
  int Online(int uid) {
    return std::stoi(database.Value("select ONLINE from USER where UID=" + std::to_string(uid)));
  }
};

}  // namespace

TEST_P(PeriodicJobsTest, BothJobsTickOnTheSchedulerAndStopWithIt) {
  StartScheduler();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] {
    std::string text = Netstat();
    return std::count(text.begin(), text.end(), '\n') >= 2 && Online(3) >= 600;
  }));
  StopScheduler();

  std::string text = Netstat();
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \{"tcp":\{"80":\d+,"6399":\d+\}\}\r)");
  std::stringstream lines(text);
  for (std::string one; std::getline(lines, one);) EXPECT_TRUE(std::regex_match(one, line)) << one;
  EXPECT_EQ(Online(3) % 300, 0);
  EXPECT_EQ(Online(4), 0);
  EXPECT_TRUE(folder.Log().empty()) << ::testing::PrintToString(folder.Log());

  // Both timers went with the scheduler: several periods later nothing moved.
  int online = Online(3);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Netstat(), text);
  EXPECT_EQ(Online(3), online);
}

TEST_P(PeriodicJobsTest, ASnapshotTickWithTheTablesUnreadableWritesZeros) {
  environment.tcpTables = {folder.root + "/no-tcp", folder.root + "/no-tcp6"};
  timings.onlinePeriod = 1h;
  StartScheduler();
  WaitForLoad();
  ASSERT_TRUE(Eventually([&] { return !Netstat().empty(); }));
  StopScheduler();
  std::string first = Netstat().substr(0, Netstat().find('\n') + 1);
  EXPECT_TRUE(first.ends_with("] {\"tcp\":{\"80\":0,\"6399\":0}}\r\n")) << first;
}

TEST_P(PeriodicJobsTest, TheServicesPeriodsAreAnHourAndFiveMinutesAndTheFirstTicksWaitForThem) {
  // The periods of a scheduler made as the service makes it.
  CTaskBoard service(environment);
  EXPECT_EQ(service.timings.hourPeriod, 3600000ms);
  EXPECT_EQ(service.timings.onlinePeriod, 300000ms);
  EXPECT_EQ(service.timings.checkPeriod, 30000ms);

  // A scheduler with these periods and a quick check. The timers tick in the
  // order they come due, so a snapshot or an accounting due at the start (or
  // made by the start itself) is done before the first check has published
  // its view, stamped by the clock's moment.
  timings = tagSchedulerTimings{};
  timings.checkPeriod = 50ms;
  CSteppingClock clock;
  clock.Set("2024-03-15 09:30:00");
  StartScheduler([&] { return clock.Now(); });
  ASSERT_TRUE(Eventually([&] { return CheckedAt(environment.exeDir, "2024-03-15 09:30:00"); }));
  EXPECT_EQ(Netstat(), "");
  EXPECT_EQ(Online(3), 0);
  EXPECT_TRUE(folder.Log().empty()) << ::testing::PrintToString(folder.Log());
}

TEST_P(PeriodicJobsTest, TheFirstTicksComeOnePeriodAfterTheStartThenEveryPeriod) {
  timings.hourPeriod = 700ms;
  timings.onlinePeriod = 900ms;
  const auto start = std::chrono::steady_clock::now();
  StartScheduler();
  // A tick can come late but never early: the moments it is seen at are at
  // least one, then two periods after the start.
  ASSERT_TRUE(Eventually([&] { return !Netstat().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.hourPeriod);
  ASSERT_TRUE(Eventually([&] { return Online(3) >= 300; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.onlinePeriod);
  ASSERT_TRUE(Eventually([&] { return Online(3) >= 600; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * timings.onlinePeriod);
  ASSERT_TRUE(Eventually([&] {
    std::string text = Netstat();
    return std::count(text.begin(), text.end(), '\n') >= 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * timings.hourPeriod);
}

INSTANTIATE_TEST_SUITE_P(Charsets, PeriodicJobsTest, ::testing::Values("gbk", "utf8mb4"));

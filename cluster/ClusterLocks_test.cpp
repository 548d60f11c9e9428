#include "cluster/ClusterLocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "cluster/LockConnection.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

using namespace std::chrono_literals;
using Take = CClusterLocks::Take;

tagClusterTimings QuickKeeper(std::chrono::milliseconds keepAlive = 100ms, std::chrono::milliseconds grace = 60s) {
  tagClusterTimings timings;
  timings.keepAlive = keepAlive;
  timings.freshGrace = grace;
  return timings;
}

Take TryTake(CClusterLocks& locks, const std::string& name) {
  std::string error;
  return locks.TryTake(name, name, error);
}

bool LogHasPrefix(const CTestLogFolder& folder, const std::string& prefix) {
  auto lines = folder.Log();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Ends a session from outside, as the server does when its client is gone.
void KillSession(const tagDbSettings& settings, unsigned long long session) {
  CLockConnection admin;
  ASSERT_TRUE(admin.Open(settings, 30, 10)) << admin.ErrorText();
  ASSERT_TRUE(admin.KillSession(session)) << admin.ErrorText();
}

class ClusterLocksTest : public ::testing::Test {
 protected:
  CTestLogFolder log;
  CTestDatabase database{"utf8mb4", "cluster"};
};

TEST_F(ClusterLocksTest, OneInstallationAtATimeHoldsATasksLockAndStopGivesEverythingBack) {
  CClusterLocks a(database.Settings(), "a", QuickKeeper());
  CClusterLocks b(database.Settings(), "b", QuickKeeper());
  a.Start();
  b.Start();
  const std::string task = a.TaskLock("7");
  ASSERT_EQ(task, b.TaskLock("7"));

  EXPECT_EQ(TryTake(a, task), Take::Taken);
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere);
  // A second take of the same installation (a script run twice at once) is
  // counted: the lock stays until both are given back.
  EXPECT_EQ(TryTake(a, task), Take::Taken);
  a.Release(task);
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere);
  a.Release(task);
  EXPECT_EQ(TryTake(b, task), Take::Taken);
  EXPECT_EQ(TryTake(a, task), Take::HeldElsewhere);

  // Another application's database on the same server has locks of its own.
  CTestDatabase other("utf8mb4", "cluster2");
  CClusterLocks c(other.Settings(), "c", QuickKeeper());
  c.Start();
  EXPECT_EQ(TryTake(c, c.TaskLock("7")), Take::Taken);

  // An installation that stops (or dies: its session ends) frees its locks.
  b.Stop();
  // The server ends the session just after the client has gone.
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return TryTake(a, task) == Take::Taken; }, 60000));
  EXPECT_EQ(TryTake(b, task), Take::Unavailable) << "a stopped installation takes nothing";
}

TEST_F(ClusterLocksTest, ALostSessionIsReplacedAtOnceAndTheLocksOfRunsGoingOnAreTakenAgain) {
  CClusterLocks a(database.Settings(), "a", QuickKeeper());
  CClusterLocks b(database.Settings(), "b", QuickKeeper());
  a.Start();
  b.Start();
  const std::string task = a.TaskLock("7");
  ASSERT_EQ(TryTake(a, task), Take::Taken);
  const unsigned long long lost = a.SessionId();
  KillSession(database.Settings(), lost);

  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return a.SessionId() != 0 && a.SessionId() != lost; }, 60000));
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere) << "the run going on keeps its task";
  EXPECT_TRUE(LogHasPrefix(log, "集群锁连接中断("));
  EXPECT_TRUE(log.LogHas("集群锁连接已恢复"));
  EXPECT_TRUE(a.SessionIsNew()) << "a new session is young for the grace";
  CClusterLocks old(database.Settings(), "old", QuickKeeper(100ms, 0ms));
  old.Start();
  EXPECT_EQ(TryTake(old, old.TaskLock("8")), Take::Taken);
  EXPECT_FALSE(old.SessionIsNew());
}

TEST_F(ClusterLocksTest, ALockAnotherInstallationTookWhileTheSessionWasLostIsLogged) {
  // The keeper of `a` sleeps: its loss is found by its next use.
  CClusterLocks a(database.Settings(), "a", QuickKeeper(3600s));
  CClusterLocks b(database.Settings(), "b", QuickKeeper());
  a.Start();
  b.Start();
  std::string error;
  const std::string task = a.TaskLock("7");
  ASSERT_EQ(a.TryTake(task, "7", error), Take::Taken);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return a.SessionId() != 0; }, 60000));
  KillSession(database.Settings(), a.SessionId());
  // The server frees the lock once it has ended the session.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return TryTake(b, task) == Take::Taken; }, 60000));

  EXPECT_EQ(TryTake(a, a.TaskLock("8")), Take::Taken) << "a lost session is replaced at the next use";
  EXPECT_TRUE(log.LogHas("任务（7）的集群锁已被另一台服务器取得，该任务可能在两台服务器上同时执行"));
  EXPECT_EQ(TryTake(a, task), Take::HeldElsewhere);
}

TEST_F(ClusterLocksTest, NoLockWhileTheServerIsDownAndTheRunsKeepTheirsWhenItIsBack) {
  CPrivateServer server;
  CTestDatabase onServer(server.Settings(), "utf8mb4", "cluster");
  CClusterLocks a(onServer.Settings(), "a", QuickKeeper());
  CClusterLocks b(onServer.Settings(), "b", QuickKeeper());
  a.Start();
  b.Start();
  const std::string task = a.TaskLock("7");
  ASSERT_EQ(TryTake(a, task), Take::Taken);
  server.Stop();
  std::string error;
  EXPECT_EQ(a.TryTake(a.TaskLock("8"), "8", error), Take::Unavailable);
  EXPECT_FALSE(error.empty());
  server.Start();

  // A restarted server knows no lock; the installation whose run goes on
  // takes its lock again by itself. Both sessions come back (session ids
  // start again with the server: the log tells).
  ASSERT_TRUE(CServiceSandbox::WaitUntil(
      [&] {
        auto lines = log.Log();
        return std::count(lines.begin(), lines.end(), std::string("集群锁连接已恢复")) >= 2;
      },
      60000));
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere);
  a.Release(task);
  EXPECT_EQ(TryTake(b, task), Take::Taken);
}

}  // namespace

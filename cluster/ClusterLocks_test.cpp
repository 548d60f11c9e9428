#include "cluster/ClusterLocks.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// A TCP relay between the client and the database server whose client side
// can be cut while the server side stays open: the client has lost its
// session, the server has not noticed (a network that dropped, a machine
// that lost power) and keeps the session with its locks.
class CCuttableRelay {
 public:
  explicit CCuttableRelay(unsigned upstreamPort) : upstreamPort_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CCuttableRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
    ::close(listener_);
    for (int fd : fds_) ::close(fd);
  }
  unsigned Port() const { return port_; }
  // Closes the client side of every connection so far; the server side stays.
  void Cut() {
    std::lock_guard guard(lock_);
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    clients_.clear();
  }

 private:
  void Accept() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard guard(lock_);
      clients_.push_back(client);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Copies both ways until the client side ends; the server side is left open.
  void Pump(int client, int server) {
    char buffer[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  const unsigned upstreamPort_;
  unsigned port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> clients_;  // guarded by lock_
  std::vector<int> fds_;      // guarded by lock_; closed at the end
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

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
  // The give-back is not waited for: the server frees the lock once it has
  // read it.
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return TryTake(b, task) == Take::Taken; }, 60000));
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

TEST_F(ClusterLocksTest, ASessionTheServerStillKeepsAfterTheClientLostItIsEndedAndItsLocksTakenAgain) {
  tagDbSettings throughRelay = database.Settings();
  CCuttableRelay relay(throughRelay.port);
  throughRelay.host = "127.0.0.1";
  throughRelay.port = relay.Port();
  tagClusterTimings timings = QuickKeeper();
  timings.idleSeconds = 3600;  // the server would keep the lost session for an hour
  CClusterLocks a(throughRelay, "a", timings);
  CClusterLocks b(database.Settings(), "b", QuickKeeper());
  a.Start();
  b.Start();
  const std::string task = a.TaskLock("7");
  ASSERT_EQ(TryTake(a, task), Take::Taken);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return a.SessionId() != 0; }, 60000));
  const std::string lost = std::to_string(a.SessionId());

  relay.Cut();
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return log.LogHas("集群锁连接已恢复"); }, 60000));
  EXPECT_EQ(database.Value("select count(*) from information_schema.PROCESSLIST where ID=" + lost), "0")
      << "the lost session was ended, not left to hold the locks for an hour";
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere) << "the run going on has its lock again";
  EXPECT_FALSE(LogHasPrefix(log, "任务（7）的集群锁已被另一台服务器取得"));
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
      120000));
  EXPECT_EQ(TryTake(b, task), Take::HeldElsewhere);
  a.Release(task);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return TryTake(b, task) == Take::Taken; }, 60000));
}

}  // namespace

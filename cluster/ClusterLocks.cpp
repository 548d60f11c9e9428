#include "cluster/ClusterLocks.h"

#include <random>
#include <utility>

#include "cluster/LockNames.h"
#include "log/ServiceLog.h"
#include "monitor/Metrics.h"
#include "platform/ServiceThread.h"

namespace {

// How long a retake waits for the server to drop this installation's own
// lost session after it was told to end it.
constexpr unsigned kRetakeWaitSeconds = 5;

// A lock name no other session can hold: 128 random bits.
std::string NewSessionMark() {
  std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string mark = "VovodeRoza:#session:";
  for (int i = 0; i < 32; ++i) mark.push_back(kDigits[random() & 15]);
  return mark;
}

}  // namespace

CClusterLocks::CClusterLocks(tagDbSettings settings, std::string installation, tagClusterTimings timings)
    : settings_(std::move(settings)), installation_(std::move(installation)), timings_(timings) {}

CClusterLocks::~CClusterLocks() { Stop(); }

std::string CClusterLocks::TaskLock(std::string_view taskId) const {
  return TaskLockName(settings_.database, taskId);
}

std::string CClusterLocks::ScriptLock(std::string_view scriptPath) const {
  return ScriptLockName(settings_.database, scriptPath);
}

void CClusterLocks::NoteLostLocked() {
  if (connection_.IsOpen()) return;
  if (up_) {
    CMetrics::Instance().ClusterSessionLost();
    up_ = false;
  } else if (!everOpen_) {
    CMetrics::Instance().ClusterSessionUp(false);
  }
  if (!lossLogged_) {
    WriteLog(1024, everOpen_ ? "集群锁连接中断(%s)" : "集群锁连接失败(%s)", connection_.ErrorText().c_str());
    lossLogged_ = true;
  }
}

bool CClusterLocks::EnsureSessionLocked(bool now) {
  if (connection_.IsOpen()) return true;
  if (stopping_) return false;
  const auto tried = std::chrono::steady_clock::now();
  if (!now && lastFailedOpen_ != std::chrono::steady_clock::time_point{} &&
      tried - lastFailedOpen_ < timings_.keepAlive) {
    return false;
  }
  if (!connection_.Open(settings_, timings_.idleSeconds, timings_.longestWaitSeconds)) {
    lastFailedOpen_ = std::chrono::steady_clock::now();
    NoteLostLocked();
    return false;
  }
  lastFailedOpen_ = {};
  openedAt_ = std::chrono::steady_clock::now();
  // The new session marks itself with a lock of its own, so that after its
  // loss the next session can tell it from every other session of the
  // server (session ids start again when the server restarts).
  std::string mark = NewSessionMark();
  if (connection_.GetLock(mark, 0) != CLockConnection::LockAnswer::Taken) {
    connection_.Close();
    lastFailedOpen_ = std::chrono::steady_clock::now();
    NoteLostLocked();
    return false;
  }
  std::string previousMark = std::exchange(sessionMark_, mark);
  RetakeLocked(previousMark);
  if (!connection_.IsOpen()) {
    lastFailedOpen_ = std::chrono::steady_clock::now();
    NoteLostLocked();
    return false;
  }
  up_ = true;
  CMetrics::Instance().ClusterSessionUp(true);
  if (lossLogged_ && everOpen_) WriteLog(256, "集群锁连接已恢复");
  lossLogged_ = false;
  everOpen_ = true;
  return true;
}

void CClusterLocks::LogPossibleDouble(const tagHeld& held) {
  WriteLog(static_cast<unsigned>(held.label.size() + 256),
           "任务（%s）的集群锁已被另一台服务器取得，该任务可能在两台服务器上同时执行", held.label.c_str());
}

bool CClusterLocks::RowShowsLaterRunLocked(const tagHeld& held) {
  if (held.rowCheck.empty()) return false;
  std::optional<long long> later = connection_.Number(held.rowCheck);
  return later && *later != 0;
}

void CClusterLocks::RetakeLocked(const std::string& previousMark) {
  if (held_.empty()) return;
  // The lost session may still stand on the server (it has not noticed
  // that the client is gone) and hold the locks: it is ended first.
  unsigned long long ghost = 0;
  if (!previousMark.empty()) {
    std::optional<unsigned long long> holder = connection_.HolderOf(previousMark);
    if (!holder) return;
    ghost = *holder;
    if (ghost != 0) connection_.KillSession(ghost);
  }
  for (auto& [name, held] : held_) {
    std::optional<unsigned long long> holder = connection_.HolderOf(name);
    if (!holder) return;  // the new session failed too; the keeper tries again
    unsigned wait = 0;
    if (*holder != 0 && *holder == ghost) {
      wait = kRetakeWaitSeconds;
    } else if (*holder != 0) {
      LogPossibleDouble(held);
      continue;
    }
    bool heldElsewhere = false;
    for (int take = 0; take < held.takes; ++take) {
      CLockConnection::LockAnswer answer = connection_.GetLock(name, wait);
      if (answer == CLockConnection::LockAnswer::Taken) continue;
      if (answer == CLockConnection::LockAnswer::HeldElsewhere) {
        LogPossibleDouble(held);
        heldElsewhere = true;
      }
      if (!connection_.IsOpen()) return;
      break;
    }
    // Free at the retake is not enough: another installation may have held
    // the lock while this one had no session, run the task and given it
    // back. Its start is then in the row.
    if (!heldElsewhere && RowShowsLaterRunLocked(held)) LogPossibleDouble(held);
    if (!connection_.IsOpen()) return;
  }
}

CClusterLocks::Take CClusterLocks::TryTake(const std::string& name, const std::string& label, std::string& error) {
  std::lock_guard guard(lock_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A session lost by the first attempt is replaced at once.
    if (!EnsureSessionLocked(attempt > 0)) break;
    switch (connection_.GetLock(name, 0)) {
      case CLockConnection::LockAnswer::Taken: {
        tagHeld& held = held_[name];
        ++held.takes;
        held.label = label;
        return Take::Taken;
      }
      case CLockConnection::LockAnswer::HeldElsewhere:
        return Take::HeldElsewhere;
      case CLockConnection::LockAnswer::Failed:
        if (connection_.IsOpen()) {
          error = connection_.ErrorText();
          return Take::Unavailable;
        }
        // The session was lost just now: one new session, one more try.
        NoteLostLocked();
        break;
    }
  }
  error = connection_.ErrorText();
  return Take::Unavailable;
}

void CClusterLocks::Release(const std::string& name) {
  std::lock_guard guard(lock_);
  auto held = held_.find(name);
  if (held == held_.end()) return;
  if (--held->second.takes <= 0) held_.erase(held);
  // A lost session has freed the lock already. The answer is read by the
  // session's next statement or ping.
  if (connection_.IsOpen() && !connection_.ReleaseLockUnanswered(name)) NoteLostLocked();
}

void CClusterLocks::WatchRun(const std::string& name, const std::string& rowCheck) {
  std::lock_guard guard(lock_);
  auto held = held_.find(name);
  if (held != held_.end()) held->second.rowCheck = rowCheck;
}

std::string CClusterLocks::SessionMark() {
  std::lock_guard guard(lock_);
  return connection_.IsOpen() ? sessionMark_ : std::string();
}

bool CClusterLocks::SessionIsNew() {
  std::lock_guard guard(lock_);
  return !connection_.IsOpen() || std::chrono::steady_clock::now() - openedAt_ < timings_.freshGrace;
}

unsigned long long CClusterLocks::SessionId() {
  std::lock_guard guard(lock_);
  return connection_.SessionId();
}

void CClusterLocks::Start() {
  std::lock_guard guard(lock_);
  if (keeper_.joinable() || stopping_) return;
  keeper_ = StartThread([this] { KeeperLoop(); });
}

void CClusterLocks::KeeperLoop() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (connection_.IsOpen() && !connection_.Ping()) NoteLostLocked();
    if (!connection_.IsOpen()) EnsureSessionLocked(true);
    wake_.wait_for(guard, timings_.keepAlive, [&] { return stopping_; });
  }
}

void CClusterLocks::Stop() {
  std::thread keeper;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    keeper = std::move(keeper_);
  }
  wake_.notify_all();
  if (keeper.joinable()) keeper.join();
  std::lock_guard guard(lock_);
  connection_.Close();
  held_.clear();
}

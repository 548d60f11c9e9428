#pragma once
// The named locks this installation holds for its runs, on a database
// session of their own, so that a task runs on one installation at a time
// when several share the database.
//
// A run takes its lock before it starts (without waiting: a lock another
// installation holds means the task runs there) and gives it back after its
// end status is written. A keeper thread pings the session; when the session
// is lost (the server restarted, the network dropped) the server has freed
// every lock of it, so the keeper opens a new session at once and takes the
// locks of the runs that go on again, before another installation's next
// due moment can find them free. A lock that another installation took in
// between is logged: that task may then run twice; so is a run whose row,
// read at the retake, shows that another installation has started the task
// since (it held the lock meanwhile and gave it back).
//
// Thread safety: every call may come from any thread; one mutex serialises
// the session. It is taken after DbLock and the task list locks, never
// before them.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cluster/LockConnection.h"
#include "db/DbSettings.h"

struct tagClusterTimings {
  std::chrono::milliseconds keepAlive{2000};    // the session is pinged this often
  std::chrono::milliseconds freshGrace{10000};  // a session this young may not have retaken its locks yet
  unsigned idleSeconds = 30;                    // the server ends a session silent this long, freeing its locks
  unsigned longestWaitSeconds = 10;             // the session's client time-outs at most
};

class CClusterLocks {
 public:
  CClusterLocks(tagDbSettings settings, std::string installation, tagClusterTimings timings = {});
  ~CClusterLocks();
  CClusterLocks(const CClusterLocks&) = delete;
  CClusterLocks& operator=(const CClusterLocks&) = delete;

  const std::string& Installation() const { return installation_; }
  // The lock names for this application's database.
  std::string TaskLock(std::string_view taskId) const;
  std::string ScriptLock(std::string_view scriptPath) const;

  enum class Take { Taken, HeldElsewhere, Unavailable };
  // Takes `name` without waiting. `label` names the run in the log (a task
  // id or a script path). Unavailable when no session could be had;
  // `error` then says why.
  Take TryTake(const std::string& name, const std::string& label, std::string& error);
  // Gives back one take of `name`.
  void Release(const std::string& name);
  // Has the retakes of `name` (while it is held) run `rowCheck` on the new
  // session: a statement whose one number is non-zero when the run the lock
  // guards is no longer this installation's (its row shows a later start).
  void WatchRun(const std::string& name, const std::string& rowCheck);
  // The name of the lock that only the current session holds, empty when
  // there is none: a statement on another session can test that a lock is
  // this installation's (IS_USED_LOCK(lock)=IS_USED_LOCK(mark)).
  std::string SessionMark();
  // True while the session is younger than the grace (or there is none):
  // an installation whose session was lost together with this one's may
  // not have taken its locks again yet.
  bool SessionIsNew();
  // The id of the session, 0 when there is none (diagnostics and tests).
  unsigned long long SessionId();

  // Starts the keeper, which opens the session at once.
  void Start();
  // Ends the keeper and the session; the server frees every lock with it.
  // Later calls take nothing.
  void Stop();

 private:
  struct tagHeld {
    int takes = 0;
    std::string label;
    std::string rowCheck;  // see WatchRun; empty: none
  };
  // Opens a session when there is none. Unless `now`, not again within the
  // keeper's period of a failed try: the runs that need a session do not each
  // wait for a server that does not answer; the keeper goes on trying.
  bool EnsureSessionLocked(bool now);
  void NoteLostLocked();
  // Takes the held locks again on a new session; `previousMark` marks the
  // session that was lost.
  void RetakeLocked(const std::string& previousMark);
  // Logs that the run under `held` may have run on two installations.
  static void LogPossibleDouble(const tagHeld& held);
  // Runs `held`'s row check; true when it says the run is no longer ours.
  bool RowShowsLaterRunLocked(const tagHeld& held);
  void KeeperLoop();

  const tagDbSettings settings_;
  const std::string installation_;
  const tagClusterTimings timings_;

  std::mutex lock_;
  CLockConnection connection_;             // guarded by lock_
  std::map<std::string, tagHeld> held_;    // guarded by lock_
  std::chrono::steady_clock::time_point openedAt_;
  std::chrono::steady_clock::time_point lastFailedOpen_;
  std::string sessionMark_;                // the lock that marks the current (or lost) session
  bool everOpen_ = false;
  bool up_ = false;
  bool lossLogged_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread keeper_;
};

#pragma once
// Runs the control commands that need the database away from the listener
// thread, so that the listener goes on answering what needs none (the echo
// request) while a statement waits for a server that does not answer.
//
// Each command runs on a short-lived thread of its own, which waits at most
// `lockWait` for DbLock: a command that cannot get it within that time is
// answered kDbBusy (and logged) instead of staying unanswered. At most
// kMostRunning commands wait or run at a time; one beyond that is answered
// kDbBusy at once.
//
// A command run with `answerWithin` is answered within `lockWait` in all: a
// command still waiting for the server then (it got DbLock, but its
// statement meets a server that does not answer) is answered kDbBusy too,
// unless it has committed to its own answer through CurrentReplyWindow();
// a command that commits only after that window closed does not act.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/ReplyWindow.h"

// The reply window of the command running on the calling thread, when it
// was started with `answerWithin`; null otherwise.
CReplyWindow* CurrentReplyWindow();

class CDbCommandRunner {
 public:
  using Command = std::function<std::string()>;     // the command's answer
  using Reply = std::function<void(std::string_view)>;
  // What must come before the command takes DbLock, waited for on the
  // command's thread until the deadline given; false when it did not come
  // in time.
  using Ready = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

  explicit CDbCommandRunner(std::chrono::milliseconds lockWait = kDefaultLockWait);
  ~CDbCommandRunner();  // waits for the commands that still run
  CDbCommandRunner(const CDbCommandRunner&) = delete;
  CDbCommandRunner& operator=(const CDbCommandRunner&) = delete;

  // Runs `command` under DbLock and hands its answer to `reply`; `name`
  // names it in the log line when DbLock could not be taken. With `ready`,
  // the command first waits for it (within the same `lockWait`); one that
  // does not come in time is answered as if DbLock could not be taken.
  void Run(std::string name, Command command, Reply reply, bool answerWithin = false, Ready ready = {});
  // Waits until every command handed over has been answered.
  void WaitAll();

  static constexpr std::chrono::milliseconds kDefaultLockWait{3000};
  static constexpr size_t kMostRunning = 8;

 private:
  struct tagRun {
    std::thread thread;
    std::atomic<bool> done{false};
    // answerWithin: the watch that answers kDbBusy when the window is
    // still open at its end.
    std::thread watch;
    CReplyWindow window;
    std::atomic<bool> gotLock{false};  // the command got DbLock (the watch's log line tells which wait failed)
    std::mutex finishedLock;
    std::condition_variable finished;  // the command has answered (or given up)
    bool commandDone = false;          // guarded by finishedLock
  };
  // Joins the threads whose command has been answered. Caller holds lock_.
  void ReapDone();

  const std::chrono::milliseconds lockWait_;
  std::mutex lock_;  // guards runs_
  std::list<std::unique_ptr<tagRun>> runs_;
};

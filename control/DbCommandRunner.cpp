/*
 * Runs each database command on a thread of its own, which waits for DbLock until a deadline of
 * lockWait_ counted from the call to Run. With answerWithin, a second watch thread answers kDbBusy
 * if the command has not finished by that same deadline. The window's Commit and Close decide
 * between the command's answer and the watch's. Both threads share one tagRun, which runs_ owns.
 * Finished runs are joined lazily by ReapDone on the next Run, or all at once by WaitAll and the
 * destructor.
 */
#include "control/DbCommandRunner.h"

#include <algorithm>

#include "control/ControlAnswers.h"
#include "db/DbLock.h"
#include "log/ServiceLog.h"
#include "platform/ServiceThread.h"

CDbCommandRunner::CDbCommandRunner(std::chrono::milliseconds lockWait) : lockWait_(lockWait) {}

CDbCommandRunner::~CDbCommandRunner() { WaitAll(); }

namespace {

// Thread-local, so each command thread sees only its own window; it is set only while command()
// runs.
thread_local CReplyWindow* currentWindow = nullptr;

}  // namespace

CReplyWindow* CurrentReplyWindow() { return currentWindow; }

void CDbCommandRunner::ReapDone() {
  for (auto run = runs_.begin(); run != runs_.end();) {
    // done is stored last by the command thread, after the watch has been notified, so both joins
    // here return promptly.
    if ((*run)->done.load()) {
      (*run)->thread.join();
      if ((*run)->watch.joinable()) (*run)->watch.join();
      run = runs_.erase(run);
    } else {
      ++run;
    }
  }
}

void CDbCommandRunner::Run(std::string name, Command command, Reply reply, bool answerWithin, Ready ready) {
  std::lock_guard guard(lock_);
  ReapDone();
  // Counted after reaping, so finished runs do not count: with kMostRunning at 8, a ninth run
  // still waiting or running is answered busy at once, and no thread is started for it.
  if (runs_.size() >= kMostRunning) {
    WriteLog(1024, "数据库忙，命令(%s)未执行：等待执行的命令已有%zu个", name.c_str(), runs_.size());
    reply(WireText(answers::kDbBusy));
    return;
  }
  auto run = std::make_unique<tagRun>();
  // Both threads keep this raw pointer; it stays valid because the unique_ptr in runs_ is
  // destroyed only after both threads are joined.
  tagRun* self = run.get();
  // Shared because either the watch or the command thread may call it.
  auto shared = std::make_shared<Reply>(std::move(reply));
  // One deadline covers the ready wait, the lock wait and the watch.
  const auto deadline = std::chrono::steady_clock::now() + lockWait_;
  if (answerWithin) {
    run->watch = StartThread([this, self, name, shared, deadline] {
      std::unique_lock finished(self->finishedLock);
      // The predicate makes the wait return early once the command is done, and ignore spurious
      // wake-ups.
      if (self->finished.wait_until(finished, deadline, [&] { return self->commandDone; })) return;
      finished.unlock();
      if (!self->window.Close()) return;  // the command has committed: its answer follows
      WriteLog(1024,
               self->gotLock.load() ? "数据库忙，命令(%s)未执行：%lld毫秒内数据库未应答"
                                    : "数据库忙，命令(%s)未执行：%lld毫秒内未能取得数据库连接",
               name.c_str(), static_cast<long long>(lockWait_.count()));
      (*shared)(WireText(answers::kDbBusy));
    });
  }
  run->thread = StartThread([this, self, answerWithin, deadline, name = std::move(name), command = std::move(command),
                             shared, ready = std::move(ready)] {
    std::unique_lock db(DbLock, std::defer_lock);
    // No ready function counts as ready.
    const bool readyInTime = !ready || ready(deadline);
    // The time left can be negative when ready used it all up; it is clamped to zero below.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (readyInTime && LockWithin(db, std::max(wait, std::chrono::milliseconds(0)))) {
      self->gotLock.store(true);
      if (answerWithin) currentWindow = &self->window;
      std::string answer = command();
      // Cleared right after the call, so the pointer never outlives the command it belongs to.
      currentWindow = nullptr;
      db.unlock();
      // With a window, the answer goes out only if the watch has not
      // answered already.
      if (!answerWithin || self->window.Commit()) (*shared)(answer);
    } else if (!answerWithin || self->window.Close()) {
      // With answerWithin, this logs and answers only if Close succeeds, that is when the watch
      // has not answered already.
      WriteLog(1024, "数据库忙，命令(%s)未执行：%lld毫秒内未能取得数据库连接", name.c_str(),
               static_cast<long long>(lockWait_.count()));
      (*shared)(WireText(answers::kDbBusy));
    }
    {
      // Set under finishedLock, so the watch cannot miss the notification between checking its
      // predicate and starting to wait.
      std::lock_guard finished(self->finishedLock);
      self->commandDone = true;
    }
    self->finished.notify_all();
    // Stored after the notify, so ReapDone joins only runs whose watch has been released.
    self->done.store(true);
  });
  runs_.push_back(std::move(run));
}

void CDbCommandRunner::WaitAll() {
  // The list is swapped out under the lock and joined outside it, so Run is not blocked meanwhile;
  // runs started after the swap are not waited for here.
  std::list<std::unique_ptr<tagRun>> runs;
  {
    std::lock_guard guard(lock_);
    runs.swap(runs_);
  }
  for (auto& run : runs) {
    run->thread.join();
    if (run->watch.joinable()) run->watch.join();
  }
}

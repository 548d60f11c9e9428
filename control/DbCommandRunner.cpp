#include "control/DbCommandRunner.h"

#include "control/ControlAnswers.h"
#include "db/DbLock.h"
#include "log/ServiceLog.h"

CDbCommandRunner::CDbCommandRunner(std::chrono::milliseconds lockWait) : lockWait_(lockWait) {}

CDbCommandRunner::~CDbCommandRunner() { WaitAll(); }

void CDbCommandRunner::ReapDone() {
  for (auto run = runs_.begin(); run != runs_.end();) {
    if ((*run)->done.load()) {
      (*run)->thread.join();
      run = runs_.erase(run);
    } else {
      ++run;
    }
  }
}

void CDbCommandRunner::Run(std::string name, Command command, Reply reply) {
  std::lock_guard guard(lock_);
  ReapDone();
  if (runs_.size() >= kMostRunning) {
    WriteLog(1024, "数据库忙，命令(%s)未执行：等待执行的命令已有%zu个", name.c_str(), runs_.size());
    reply(WireText(answers::kDbBusy));
    return;
  }
  auto run = std::make_unique<tagRun>();
  tagRun* self = run.get();
  run->thread = std::thread([this, self, name = std::move(name), command = std::move(command),
                             reply = std::move(reply)] {
    std::unique_lock db(DbLock, std::defer_lock);
    if (LockWithin(db, lockWait_)) {
      std::string answer = command();
      db.unlock();
      reply(answer);
    } else {
      WriteLog(1024, "数据库忙，命令(%s)未执行：%lld毫秒内未能取得数据库连接", name.c_str(),
               static_cast<long long>(lockWait_.count()));
      reply(WireText(answers::kDbBusy));
    }
    self->done.store(true);
  });
  runs_.push_back(std::move(run));
}

void CDbCommandRunner::WaitAll() {
  std::list<std::unique_ptr<tagRun>> runs;
  {
    std::lock_guard guard(lock_);
    runs.swap(runs_);
  }
  for (auto& run : runs) run->thread.join();
}

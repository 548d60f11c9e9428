#pragma once
// The order of the reloads that the control port hands to the scheduler and
// of the runs asked for after their answers.
//
// RELOAD_ALL_TASK and RELOAD_EXTUSER are answered by the listener and made
// later by the scheduler thread. The web application may send DB_BACKUP of
// a task it has just added, or EXEC_HTTP_TASK, as soon as the reload's
// answer is in: such a run must find the reloaded lists, and must not be
// ended by the reload it came after. So the listener numbers each reload
// before answering it (Ask), the scheduler marks the reload begun once it
// holds DbLock for it (Begin), and a run-now first waits, on a thread of its
// own and within its own deadline, until the reloads asked before it have
// begun (WaitBegun): it then waits for DbLock behind them. A script run
// remembers how many reloads were asked before it (Asked), and a reload
// ends only the script runs asked before the reload was.
//
// Any thread. Reload numbers start at 1; 0 stands for "no reload".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CReloadBarrier {
 public:
  // Numbers a new reload, which counts as asked from now on.
  std::uint64_t Ask();
  // The number of the last reload asked (0: none yet).
  std::uint64_t Asked() const { return asked_.load(); }
  // Reload `number` has begun, and with it every reload numbered below it
  // (the scheduler makes them in order). Also for a reload that could not
  // be handed to the scheduler: nobody waits for it.
  void Begin(std::uint64_t number);
  // No reload will begin any more (the scheduler has ended): nobody waits.
  void Abandon();
  // Waits until reload `number` has begun, at most until `deadline`; true
  // at once for 0. False when the deadline came first.
  bool WaitBegun(std::uint64_t number, std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<std::uint64_t> asked_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t begun_ = 0;  // guarded by lock_
  bool abandoned_ = false;   // guarded by lock_
};

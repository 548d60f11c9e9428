#pragma once
// The service's long-lived threads: the scheduler, the control-port listener
// and the bug-report thread, started in this order 500 ms apart once start-up
// has checked everything, and stopped one after another (listener,
// scheduler, bug report) before the database is closed. Each stop posts the thread its own stop message
// and waits until that very thread has ended.

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/ThreadMessage.h"

class CTaskBoard;
class CVovodeRozaApp;

class CLongLivedThreads {
 public:
  // Starts the threads for `app` (its settings, web root, database and
  // control port). `spacing` is the pause between two starts.
  void Start(CVovodeRozaApp& app, std::chrono::milliseconds spacing = std::chrono::milliseconds(500));
  // From now on no task run starts (the stop has been requested). Does not
  // wait; callable from any thread.
  void RefuseNewRuns();
  // Stops the threads that run, one after another, each to its end, waiting
  // at most `limit` for all of them. False (logged) when one had not ended
  // by then; it is then left running and forgotten.
  bool Stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Ends the session that holds this installation's run locks (when the
  // tasks are shared with other installations); every lock is given back.
  void EndCluster();
  // Pause gates of the threads' loops: paused loops dispatch nothing.
  void Pause();
  void Continue();

  // Thread ids; 0 when the thread does not run. The listener clears its own
  // id when it cannot open its port.
  std::atomic<ThreadId> schedulerThread{0};
  std::atomic<ThreadId> listenerThread{0};
  std::atomic<ThreadId> bugReportThread{0};
  // The scheduler's task lists, shared with its workers and the control port.
  std::shared_ptr<CTaskBoard> taskBoard;
};

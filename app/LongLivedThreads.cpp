/*
 * Starts, pauses, resumes and stops the service's three long-lived message threads (scheduler,
 * control listener, bug report) and owns the task board they share. Start builds the task
 * environment from the application's settings, creates the board with its run registry and, when
 * clustering is enabled, its cluster locks, then launches the threads `spacing` apart. Thread ids
 * sit in atomics; StopThread clears each one as it posts that thread its quit command, and Pause,
 * Continue and Stop skip any id that is 0. Stop sets the board's stop flag before it asks any
 * thread to quit.
 */
#include "app/LongLivedThreads.h"

#include <algorithm>
#include <thread>

#include "app/VovodeRozaApp.h"
#include "bugreport/BugReportMessages.h"
#include "bugreport/BugReportThread.h"
#include "control/ControlMessages.h"
#include "control/ServerSocketThread.h"
#include "log/ServiceLog.h"
#include "platform/MessageThread.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/ChildProcess.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskOutputSettings.h"
#include "tasks/TaskThread.h"

namespace {

void LogThreadException(const char* text) { WriteLog(1024, "%s", text); }

// Posts `message` with CMD_THREAD_QUIT to the thread in `id` and waits until
// it has ended or `deadline` has passed. The id is cleared either way.
bool StopThread(std::atomic<ThreadId>& id, std::uint32_t message, const char* name,
                std::chrono::steady_clock::time_point deadline) {
  // exchange(0) reads and clears the id in one step, so two concurrent stops cannot both post to
  // the same thread; an id already at 0 counts as ended.
  ThreadId thread = id.exchange(0);
  if (thread == 0) return true;
  PostThreadMessage(thread, message, CMD_THREAD_QUIT, 0);
  // The time still left may be negative when earlier threads used up the deadline; the clamp to 0
  // below then turns the wait into a single check.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // time_point::max() marks a stop without limit, which takes the untimed wait.
  if (deadline == std::chrono::steady_clock::time_point::max()
          ? ThreadEndedEvent.WaitFor(thread)
          : ThreadEndedEvent.WaitFor(thread, std::max(left, std::chrono::milliseconds(0)))) {
    return true;
  }
  // The id was cleared above, so a thread that overruns is no longer tracked by this object.
  WriteLog(1024, "停止服务时%s线程未能按时结束", name);
  return false;
}

}  // namespace

void CLongLivedThreads::Start(CVovodeRozaApp& app, std::chrono::milliseconds spacing) {
  // Set before any thread is created, so exceptions in every thread reach the service log through
  // LogThreadException.
  SetThreadExceptionReporter(LogThreadException);
  tagTaskEnvironment environment;
  environment.phpCommand = app.phpCommand;
  environment.webRoot = app.webRoot;
  environment.exeDir = app.exeDir;
  environment.exceptionLogScript = app.exceptionLogScript;
  environment.db = &app.db;
  environment.outputLimits = ReadTaskOutputLimits(app.profileFile);
  environment.catchUp = ReadCatchUpSettings(app.profileFile);
  // Orphans of the tasks' processes come back to the service, which ends
  // them when it stops.
  BecomeChildSubreaper();
  taskBoard = std::make_shared<CTaskBoard>(environment);
  // The registry is attached before the scheduler thread starts, so the scheduler sees it from its
  // first run.
  taskBoard->runs = std::make_shared<CRunRegistry>(CVovodeRozaApp::RunsFilePath());
  if (app.clusterSettings.enabled) {
    taskBoard->cluster = std::make_shared<CClusterLocks>(app.dbSettings, app.clusterSettings.name);
    taskBoard->cluster->Start();
  }
  schedulerThread = BeginMessageThread<CTaskThread>(taskBoard);
  std::this_thread::sleep_for(spacing);
  // The listener is given the scheduler's id, which is why the scheduler must be started first.
  StartServerSocketThread(app.controlPort, schedulerThread.load(), taskBoard, app.db, listenerThread,
                          app.controlSettings);
  std::this_thread::sleep_for(spacing);
  tagBugReportSettings bugReport;
  bugReport.exeDir = app.exeDir;
  bugReport.uploadUrl = app.bugReportUrl;
  bugReport.db = &app.db;
  StartBugReportThread(std::move(bugReport), bugReportThread);
}

void CLongLivedThreads::RefuseNewRuns() {
  if (taskBoard) taskBoard->StopRequested.store(true);
}

bool CLongLivedThreads::Stop(std::chrono::milliseconds limit) {
  RefuseNewRuns();
  const auto now = std::chrono::steady_clock::now();
  // Comparing `limit` with the span left up to time_point::max() keeps now + limit from
  // overflowing; the default milliseconds::max() therefore becomes an unlimited deadline, while
  // 5000 ms gives now + 5 s.
  const auto deadline = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::time_point::max() - now)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  bool ended = StopThread(listenerThread, WM_SOCKET_COMMAND, "监听", deadline);
  // StopThread comes before &&, so every thread is asked to stop even after an earlier one timed
  // out; the result is false if any of them did.
  ended = StopThread(schedulerThread, WM_TASK_COMMAND, "计划任务", deadline) && ended;
  ended = StopThread(bugReportThread, WM_BUGREPORT_COMMAND, "BugReport", deadline) && ended;
  return ended;
}

void CLongLivedThreads::EndCluster() {
  if (taskBoard && taskBoard->cluster) taskBoard->cluster->Stop();
}

void CLongLivedThreads::Pause() {
  // Each id is loaded once; threads that are not running (id 0) are skipped.
  for (ThreadId id : {listenerThread.load(), schedulerThread.load(), bugReportThread.load()}) {
    if (id != 0) PauseThreadLoop(id);
  }
}

void CLongLivedThreads::Continue() {
  for (ThreadId id : {listenerThread.load(), schedulerThread.load(), bugReportThread.load()}) {
    if (id != 0) ResumeThreadLoop(id);
  }
}

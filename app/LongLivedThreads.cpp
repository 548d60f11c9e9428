#include "app/LongLivedThreads.h"

#include <thread>

#include "app/VovodeRozaApp.h"
#include "bugreport/BugReportThread.h"
#include "control/ServerSocketThread.h"
#include "log/ServiceLog.h"
#include "platform/MessageThread.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskThread.h"

namespace {

void LogThreadException(const char* text) { WriteLog(1024, "%s", text); }

// Posts `message` with CMD_THREAD_QUIT to the thread in `id` and waits until
// it has ended.
void StopThread(std::atomic<ThreadId>& id, std::uint32_t message) {
  ThreadId thread = id.load();
  if (thread == 0) return;
  PostThreadMessage(thread, message, CMD_THREAD_QUIT, 0);
  ThreadEndedEvent.WaitFor(thread);
  id.store(0);
}

}  // namespace

void CLongLivedThreads::Start(CVovodeRozaApp& app, std::chrono::milliseconds spacing) {
  SetThreadExceptionReporter(LogThreadException);
  tagTaskEnvironment environment;
  environment.phpCommand = app.phpCommand;
  environment.webRoot = app.webRoot;
  environment.exeDir = app.exeDir;
  environment.exceptionLogScript = app.exceptionLogScript;
  environment.db = &app.db;
  taskBoard = std::make_shared<CTaskBoard>(environment);
  schedulerThread = BeginMessageThread<CTaskThread>(taskBoard);
  std::this_thread::sleep_for(spacing);
  StartServerSocketThread(app.controlPort, schedulerThread.load(), taskBoard, app.db, listenerThread,
                          app.controlSettings);
  std::this_thread::sleep_for(spacing);
  tagBugReportSettings bugReport;
  bugReport.exeDir = app.exeDir;
  bugReport.uploadUrl = app.bugReportUrl;
  bugReport.db = &app.db;
  StartBugReportThread(std::move(bugReport), bugReportThread);
}

void CLongLivedThreads::Stop() {
  StopServerSocketThread(listenerThread);
  StopThread(schedulerThread, WM_TASK_COMMAND);
  StopBugReportThread(bugReportThread);
}

void CLongLivedThreads::Pause() {
  for (ThreadId id : {listenerThread.load(), schedulerThread.load(), bugReportThread.load()}) {
    if (id != 0) PauseThreadLoop(id);
  }
}

void CLongLivedThreads::Continue() {
  for (ThreadId id : {listenerThread.load(), schedulerThread.load(), bugReportThread.load()}) {
    if (id != 0) ResumeThreadLoop(id);
  }
}

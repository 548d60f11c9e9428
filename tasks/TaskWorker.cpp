#include "tasks/TaskWorker.h"

#include <cstring>

#include "db/DbConnection.h"
#include "log/FormatString.h"
#include "log/ServiceLog.h"
#include "tasks/ChildProcess.h"
#include "monitor/Metrics.h"
#include "monitor/RunRecorder.h"
#include "tasks/DbLockSection.h"
#include "tasks/ExceptionLogCall.h"
#include "tasks/TaskBoard.h"
#include "tasks/TaskStatus.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

// The reason in the row of a run whose start was overtaken by the stop.
constexpr const char* kNotStartedForStop = "服务停止，任务未执行";
// The reason in the row of a run-now whose start came after its answer
// ("the database is busy") had gone out.
constexpr const char* kNotStartedForBusyDatabase = "数据库忙，任务未执行";

std::string NowText(const CTaskBoard& board) { return FormatDateTime(board.clock()); }

// A statement for the lock session: non-zero when the task's row shows a
// start later than `startTime`, that is, another run of the task began
// after this one.
std::string LaterStartCheck(const std::string& taskId, const std::string& startTime) {
  return "select count(*) from TESSEL_TASK where TASK_ID=" + Utf8Literal(taskId) + " and LAST_EXEC>" +
         Utf8Literal(startTime);
}

// Records the start of a run under its cluster lock. Written: the run may
// start; `before` holds the row as it was before. Anything else is logged,
// the lock is given back and `report` says why; the run does not start.
bool RecordHeldStart(const std::shared_ptr<CTaskBoard>& owner, const std::string& taskId,
                     const std::string& taskName, const std::string& recordedStart, const tagRunStart& how,
                     std::optional<tagTaskRowStatus>& before) {
  StatusWrite outcome = StatusWrite::NotHeld;
  std::string why = "集群锁连接已中断";
  bool uncertain = false;
  const std::string mark = owner->cluster->SessionMark();
  if (!mark.empty()) {
    RunUnderDbLock("InitTaskStatus Lock MySQL异常", [&] {
      CDbConnection& db = *owner->environment.db;
      tagTaskRowStatus rowAsRead;
      if (how.rowAsRead) {
        rowAsRead = *how.rowAsRead;
      } else if (!ReadTaskStatus(db, taskId, rowAsRead)) {
        outcome = StatusWrite::Failed;
        why = db.ErrorText();
        return;
      }
      outcome = owner->StatusBacklog.WriteHeldStart(db, taskId, recordedStart, tagHeldLock{how.clusterLock, mark},
                                                    rowAsRead, before);
      if (outcome == StatusWrite::Failed) {
        why = db.ErrorText();
        // The statement may have reached the server and its answer been
        // lost: the row may hold this start.
        uncertain = !db.ServerRefused();
      }
    });
  }
  if (outcome == StatusWrite::Written) {
    owner->cluster->WatchRun(how.clusterLock, LaterStartCheck(taskId, recordedStart));
    return true;
  }
  switch (outcome) {
    case StatusWrite::Superseded:
      why = "该任务的状态在判定之后已被改写";
      break;
    case StatusWrite::NotHeld:
      if (!mark.empty()) why = "集群锁已不在本服务器";
      break;
    case StatusWrite::NoRow:
      why = "表中没有该任务";
      break;
    default:
      break;
  }
  WriteLog(static_cast<unsigned>(taskName.size() + why.size() + 128),
           "任务（%s）的开始状态未能写入(%s)，本次不启动，集群锁已交还", taskName.c_str(), why.c_str());
  ReleaseUnusedRunLock(owner, how.clusterLock);
  if (how.report != nullptr) {
    how.report->startNotRecorded = true;
    if (uncertain) how.report->uncertainStart = recordedStart;
  }
  return false;
}

// A start written whose run does not start after all: the stop came, or a
// run-now's answer had gone out first. The row gets back what it held
// before, when that is known; otherwise '2' with the reason. `startKept`:
// the start itself waits for the database.
void WithdrawStart(const std::shared_ptr<CTaskBoard>& owner, const std::string& taskId, const std::string& taskName,
                   const std::string& recordedStart, bool stopping, bool startKept,
                   const std::optional<tagTaskRowStatus>& before) {
  if (before) {
    const char* why = stopping ? "服务停止" : "回复已超时";
    WriteLog(static_cast<unsigned>(taskName.size() + 160), "任务（%s）本次不启动（%s），该任务的状态恢复为开始前的状态",
             taskName.c_str(), why);
    RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] {
      owner->StatusBacklog.WriteUndo(*owner->environment.db, taskId, taskName, recordedStart, *before, startKept);
    });
    return;
  }
  const char* reason = stopping ? kNotStartedForStop : kNotStartedForBusyDatabase;
  // A database that has just failed the start is not waited for again.
  if (startKept) {
    owner->StatusBacklog.KeepEnd(taskId, taskName, recordedStart, 2, reason);
  } else {
    RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] {
      owner->StatusBacklog.WriteEnd(*owner->environment.db, taskId, taskName, recordedStart, 2, reason);
    });
  }
}

template <class Worker>
CTaskWorker* StartWorker(const std::shared_ptr<CTaskBoard>& owner, std::string taskId, std::string scriptPath,
                         std::string taskName, short reportFlag, const tagRunStart& how) {
  const std::string& clusterLock = how.clusterLock;
  // No run starts once the stop is requested; the start may have waited for
  // the database until after that moment. Nor once its answer is late.
  if (owner->StopRequested.load() || (how.answer != nullptr && how.answer->IsClosed())) {
    ReleaseUnusedRunLock(owner, clusterLock);
    return nullptr;
  }
  if (owner->EarlierRunGoesOn(taskId)) {
    // Started by an instance of the service before this one and still
    // going: never a second copy beside it.
    WriteLog(static_cast<unsigned>(taskName.size() + 128), "任务（%s）上次的执行仍在进行，本次不启动",
             taskName.c_str());
    ReleaseUnusedRunLock(owner, clusterLock);
    return nullptr;
  }
  const std::string recordedStart = how.startTime.empty() ? NowText(*owner) : how.startTime;
  bool startKept = false;
  std::optional<tagTaskRowStatus> before;
  if (owner->cluster != nullptr && !clusterLock.empty()) {
    // Shared with other installations: the run starts only once its start
    // is in the row, written while its lock is still this installation's,
    // so that every other installation sees the run.
    if (!RecordHeldStart(owner, taskId, taskName, recordedStart, how, before)) return nullptr;
  } else {
    // On its own the run needs no database: a start that cannot be written
    // now is kept and written later.
    RunUnderDbLock("InitTaskStatus Lock MySQL异常", [&] {
      startKept = owner->StatusBacklog.WriteStart(*owner->environment.db, taskId, taskName, recordedStart,
                                                  &before) == StatusWrite::Failed;
    });
  }
  const bool stopping = owner->StopRequested.load();
  if (stopping || (how.answer != nullptr && !how.answer->Commit())) {
    WithdrawStart(owner, taskId, taskName, recordedStart, stopping, startKept, before);
    owner->ReleaseRunLock(taskId, clusterLock);
    return nullptr;
  }
  Worker* worker = CreateSuspendedMessageThread<Worker>();
  if (worker == nullptr) {
    owner->ReleaseRunLock(taskId, clusterLock);
    return nullptr;
  }
  worker->StartText = recordedStart;
  worker->ClusterLock = clusterLock;
  worker->TaskId = std::move(taskId);
  worker->ScriptPath = std::move(scriptPath);
  worker->TaskName = std::move(taskName);
  worker->ReportFlag = reportFlag;
  worker->Owner = owner;
  worker->WorkerThreadId = worker->GetThreadId();
  worker->OutlivesService = how.outlivesService;
  worker->CountedByOwner = !how.outlivesService;
  if (worker->CountedByOwner) owner->WorkerStarted();
  if (!worker->ResumeThread()) {
    if (worker->CountedByOwner) owner->WorkerFinished();
    owner->ReleaseRunLock(worker->TaskId, worker->ClusterLock);
    delete worker;
    return nullptr;
  }
  return worker;
}

// The executables that may run for six hours instead of one.
bool IsLongRunningExecutable(const std::string& fileName) {
  for (const char* name : {"ziderivodi", "faultpost"}) {
    if (EqualsNoCase(fileName, name) || EqualsNoCase(fileName, std::string(name) + ".exe")) return true;
  }
  return false;
}

}  // namespace

CTaskWorker* StartPhpTask(const std::shared_ptr<CTaskBoard>& owner, std::string taskId, std::string scriptPath,
                          std::string taskName, short reportFlag, const tagRunStart& how) {
  return StartWorker<CPhpThread>(owner, std::move(taskId), std::move(scriptPath), std::move(taskName), reportFlag,
                                 how);
}

CTaskWorker* StartCmdTask(const std::shared_ptr<CTaskBoard>& owner, std::string taskId, std::string scriptPath,
                          std::string taskName, short reportFlag, const tagRunStart& how) {
  return StartWorker<CCmdThread>(owner, std::move(taskId), std::move(scriptPath), std::move(taskName), reportFlag,
                                 how);
}

std::string OutputForLog(const std::string& output, std::uint64_t totalBytes, std::size_t limit) {
  std::string logged(CutUtf8(output, limit));
  if (logged.size() < totalBytes) {
    logged += FormatString("……（输出共%llu字节）", static_cast<unsigned long long>(totalBytes));
  }
  return logged;
}

void ReleaseUnusedRunLock(const std::shared_ptr<CTaskBoard>& owner, const std::string& clusterLock) {
  if (owner->cluster != nullptr && !clusterLock.empty()) owner->cluster->Release(clusterLock);
}

int CTaskWorker::ExitInstance() {
  KillChildProcess(ChildPid);
  if (Owner) {
    // The row is written (or waits in the backlog, which keeps the lock).
    Owner->ReleaseRunLock(TaskId, ClusterLock);
    Owner->OnWorkerExit(this);
    if (CountedByOwner) Owner->WorkerFinished();
  }
  return 0;
}

int CTaskWorker::RunChild(const std::string& commandLine, std::chrono::milliseconds timeout, std::string& output,
                          std::string& error, tagChildRun& run) {
  run.timeout = timeout;
  run.cancelled = &Cancelled;
  run.outlivesService = OutlivesService;
  run.outputLimit = Owner->environment.outputLimits.keptBytes;
  run.exitGrace = Owner->timings.exitGrace;
  std::shared_ptr<CRunRegistry> registry = Owner->runs;
  if (registry != nullptr) {
    // Every run is tagged, so that what it leaves behind can be found; runs
    // of a task are also recorded for the next instance.
    std::string tag = registry->NewTag();
    run.environment.push_back(std::string(kRunTagVariable) + "=" + tag);
    // Runs of no task (a script run by its path) are listed too: the guard
    // ends their process groups when the service dies.
    run.started = [this, registry, tag](std::uint32_t pid, unsigned long long startTicks) {
      registry->Add(TaskId, pid, tag, StartText, startTicks, OutlivesService);
      RegisteredPid = pid;
    };
  }
  record_.TaskId = TaskId;
  record_.TaskName = TaskId.empty() ? ScriptPath : TaskName;
  record_.Start = std::chrono::system_clock::now();
  // The metrics take the start the row records, as a restart reads it back.
  std::chrono::system_clock::time_point recorded = record_.Start;
  tagLocalDateTime startText;
  if (!StartText.empty() && ParseDateTimeText(StartText, startText)) {
    recorded = std::chrono::system_clock::from_time_t(MomentOfLocal(startText));
  }
  RecordRunStart(record_.TaskId, record_.TaskName, recorded);
  int result = RunChildProcess(commandLine, ChildPid, output, error, run);
  // The child is reaped: its process group id may be anyone's from now on,
  // also while the row waits for the database.
  if (RegisteredPid != 0 && registry != nullptr) registry->Reaped(TaskId, RegisteredPid);
  // The run ends when its child does, not when its status could be written
  // (which may wait for a database that does not answer).
  record_.End = std::chrono::system_clock::now();
  EndText = NowText(*Owner);
  record_.ExitCode = run.exitStatus;
  record_.Signal = run.exitSignal;
  record_.OutputBytes = run.outputBytes;
  record_.OutputHead = std::string(CutUtf8(output, kRunOutputHeadBytes));
  return result;
}

void CTaskWorker::RecordRun(short flag, const std::string& message) {
  if (record_.Start == std::chrono::system_clock::time_point{}) {
    // No child was tried: the run counts from here.
    record_.TaskId = TaskId;
    record_.TaskName = TaskId.empty() ? ScriptPath : TaskName;
    record_.End = std::chrono::system_clock::now();
    record_.Start = record_.End;
    RecordRunStart(record_.TaskId, record_.TaskName);
  }
  record_.Trigger = Trigger.load();
  if (long long due = DueMs.load(); due != 0) {
    record_.Due = std::chrono::system_clock::time_point(std::chrono::milliseconds(due));
  }
  record_.Result = flag;
  record_.Reason = flag == 1 ? std::string() : message;
  RecordRunEnd(record_);
}

bool CTaskWorker::HandleEndedByService(const tagChildRun& run, const std::string& logName) {
  if (!run.killed || !Cancelled.load()) return false;
  // Ended on purpose: not a failure of the task to report, but its row must
  // not say it succeeded, nor stay "started".
  const char* reason = Owner->StopRequested.load() ? kEndedByStopText : kEndedByServiceText;
  WriteLog(static_cast<unsigned>(logName.size() + std::strlen(reason) + 64), "任务（%s）执行失败：%s",
           logName.c_str(), reason);
  WriteStatus(2, reason);
  return true;
}

void CTaskWorker::ReportTaskFailure(const std::string& reason) {
  if (ReportFlag == 0) return;
  // The script may print in the application's code page (GBK); the
  // exception log takes UTF-8.
  int codePage = Owner->environment.db != nullptr ? Owner->environment.db->CodePage() : CP_GBK;
  std::string cleaned = ChildOutputToUtf8(reason, codePage);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n' || c == '=' || c == '&' || c == '"' || c == '\'') c = ' ';
  }
  // The first 100 bytes, without splitting a character.
  cleaned = std::string(CutUtf8(cleaned, 100));
  std::string message = FormatString("定时任务（%s）执行失败，原因：%s。请进行检查确认。", TaskName.c_str(), cleaned.c_str());
  CallExceptionLogScript(message, Owner->environment, &Owner->extUser);
}

void CTaskWorker::WriteStatus(short flag, const std::string& message) {
  if (!TaskId.empty()) {
    RunUnderDbLock("UpdateTaskStatus Lock MySQL异常", [&] {
      // A shared run's end tells when the run ended: a later start in the row
      // from before that moment means the task ran elsewhere meanwhile.
      std::string sharedRunEnd = ClusterLock.empty() ? std::string() : EndText.empty() ? NowText(*Owner) : EndText;
      Owner->StatusBacklog.WriteEnd(*Owner->environment.db, TaskId, TaskName, StartText, flag, message,
                                    sharedRunEnd);
    });
    CMetrics::Instance().SetStatusWritesWaiting(Owner->StatusBacklog.Size());
    if (RegisteredPid != 0 && Owner->runs != nullptr) Owner->runs->Remove(TaskId, RegisteredPid);
  }
  RecordRun(flag, message);
}

std::string CPhpThread::CommandLineWith(const std::string& password) const {
  const tagTaskEnvironment& env = Owner->environment;
  return env.phpCommand + " -f \"" + env.webRoot + ScriptPath + "\" \"TASK_ID=" + TaskId +
         "&USER_ID=" + Owner->extUser.UserId() + "&PWD=" + password + "\"";
}

std::string CPhpThread::CommandLine() const { return CommandLineWith(Owner->extUser.Password()); }

std::string CPhpThread::LoggedCommandLine() const { return CommandLineWith("******"); }

bool CPhpThread::InitInstance() {
  std::string commandLine = CommandLine();
  // The log shows the command line without the password every script gets.
  std::string logged = LoggedCommandLine();
  WriteLog(1024, "开始执行，cmd：%s", logged.c_str());
  std::string output;
  std::string error;
  tagChildRun run;
  if (RunChild(commandLine, Owner->timings.taskTimeout, output, error, run) == 0) {
    ReportTaskFailure(error);
    WriteLog(static_cast<unsigned>(logged.size() + error.size() + 64), "任务（%s）执行失败：%s", logged.c_str(),
             error.c_str());
    WriteStatus(2, error);
  } else if (HandleEndedByService(run, logged)) {
  } else if (output.compare(0, 3, "+OK") != 0) {
    ReportTaskFailure(output);
    std::string shown = OutputForLog(output, run.outputBytes, Owner->environment.outputLimits.loggedBytes);
    // The output as it is: a NUL in it is written as \x00, like the other
    // control bytes, and does not end the logged text.
    WriteLogMessage(static_cast<unsigned>(logged.size() + shown.size() + 64),
                    "任务（" + logged + "）执行异常：" + shown);
    WriteStatus(2, "PHP Execute Error");
  } else {
    WriteStatus(1, NowText(*Owner));
  }
  return false;
}

std::string CCmdThread::CommandLine() const {
  return "\"" + Owner->environment.exeDir + "/" + ScriptPath + "\" " + TaskId;
}

bool CCmdThread::InitInstance() {
  std::chrono::milliseconds timeout =
      IsLongRunningExecutable(ScriptPath) ? Owner->timings.longTaskTimeout : Owner->timings.taskTimeout;
  std::string output;
  std::string error;
  tagChildRun run;
  if (RunChild(CommandLine(), timeout, output, error, run) == 0) {
    ReportTaskFailure(error);
    WriteLog(static_cast<unsigned>(ScriptPath.size() + error.size() + 64), "任务（%s）执行失败：%s",
             ScriptPath.c_str(), error.c_str());
    WriteStatus(2, error);
  } else if (HandleEndedByService(run, ScriptPath)) {
  } else {
    WriteStatus(1, NowText(*Owner));
  }
  return false;
}

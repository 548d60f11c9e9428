/*
 * Answers the operator's prompt commands: ParseOperatorCommand turns the arguments into a
 * tagOperatorCommand, and RunOperatorCommand acts on it and returns the exit status. Every command
 * except -version first reads the scheduler view from the run-history folder and takes the
 * service's TZ from it, so that every printed time is in the service's zone. -status combines
 * three sources: the service manager's state and process id, the task rows from the database, and
 * the scheduler view, which counts as live only when its process id matches the running one. -run
 * sends a datagram to the service's control port. With -wait, it then polls the run history until
 * the run's record appears.
 */
#include "app/OperatorCommands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app/Configuration.h"
#include "app/MyService.h"
#include "app/Version.h"
#include "control/ControlSettings.h"
#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "monitor/IsoTime.h"
#include "monitor/RunHistory.h"
#include "monitor/SchedulerView.h"
#include "monitor/StatusReport.h"
#include "platform/FileSystem.h"
#include "platform/ServiceManager.h"
#include "platform/SystemErrors.h"
#include "tasks/LocalDateTime.h"
#include "tasks/NextDue.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

// Matches "-word" or "/word" in any letter case, so "/STATUS" matches "status". A lone "-" or "/"
// never matches because the size must exceed 1.
bool IsSwitch(const std::string& arg, const char* word) {
  return arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && EqualsNoCase(arg.substr(1), word);
}

// Requires the sign, then the prefix in any case; whatever follows is the value and may be empty.
// For example, "-SN:Svc3" with "SN:" gives "Svc3", and "-SN:" gives "".
bool StartsWithSwitch(const std::string& arg, const char* prefix, std::string& value) {
  std::string p = prefix;
  if (arg.size() <= p.size() || (arg[0] != '-' && arg[0] != '/') || !EqualsNoCase(arg.substr(1, p.size()), p)) {
    return false;
  }
  value = arg.substr(1 + p.size());
  return true;
}

// Any state not listed gives "unknown", the same text ReadServiceState leaves when it cannot
// query.
const char* StateName(std::uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start pending";
    case SERVICE_STOP_PENDING: return "stop pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue pending";
    case SERVICE_PAUSE_PENDING: return "pause pending";
    case SERVICE_PAUSED: return "paused";
  }
  return "unknown";
}

// When the process `pid` started, from its start time in clock ticks after
// the machine's boot; nothing when it cannot be told.
std::optional<Clock::time_point> ProcessStart(int pid) {
  // A process that has ended leaves the stream unread and the text empty, so rfind finds nothing
  // and the result is nullopt.
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' marks
  // its end. The fields begin two characters later, after ") ".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start with the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    // Only field 22, the start time in clock ticks since boot, is used. A shorter line ends the
    // loop and gives nullopt.
    if (i != 22) continue;
    std::ifstream machine("/proc/stat");
    std::string line;
    while (std::getline(machine, line)) {
      // The "btime" line holds the boot moment in seconds since the epoch.
      if (line.rfind("btime ", 0) != 0) continue;
      long long boot = LeadingInteger(line.substr(6));
      long long ticks = LeadingInteger(field);
      long long hz = sysconf(_SC_CLK_TCK);
      if (hz <= 0) return std::nullopt;
      // For example, btime 1,000,000, 12,345 ticks and hz 100 give 1,000,123 s. The integer
      // division drops the fraction of a second.
      return Clock::from_time_t(static_cast<std::time_t>(boot + ticks / hz));
    }
  }
  return std::nullopt;
}

// State stays "unknown" when the manager or the query fails. It becomes "not installed" only for
// ERROR_SERVICE_DOES_NOT_EXIST. ProcessId is set only after a successful query, and Since only for
// a nonzero process id.
void ReadServiceState(tagStatusReport& report) {
  report.State = "unknown";
  std::unique_ptr<CServiceManager> manager;
  if (CServiceManager::Open(SC_MANAGER_CONNECT, manager) != 0) return;
  std::unique_ptr<CServiceHandle> service;
  int err = manager->OpenService(report.ServiceName, SERVICE_QUERY_STATUS, service);
  if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
    report.State = "not installed";
    return;
  }
  if (err != 0) return;
  tagServiceStatus status;
  if (service->QueryStatus(status) != 0) return;
  report.State = StateName(status.currentState);
  report.ProcessId = static_cast<int>(status.processId);
  if (status.processId != 0) report.Since = ProcessStart(static_cast<int>(status.processId));
}

// The service's zone: its scheduler writes its TZ into its view. This
// process takes it, so that the rows' local times, the due moments and what
// is printed are all in the service's zone whatever the operator's shell says.
void AdoptServiceZone(const std::optional<tagSchedulerView>& view) {
  // Without a view, or with a view that holds no zone, the operator's own zone stays in effect.
  if (!view || !view->TimeZone) return;
  // An empty zone removes TZ, so the system's default zone applies.
  if (view->TimeZone->empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", view->TimeZone->c_str(), 1);
  }
  // Later local-time conversions in this process see the new TZ only after tzset.
  tzset();
}

// A connection with the service's own settings; null with `problem` set when
// there is none.
std::unique_ptr<CDbConnection> ConnectLikeTheService(const std::string& modulePath, const std::string& exeDir,
                                                     tagDbSettings& settings, std::atomic<int>& codePage,
                                                     std::string& problem) {
  // Reads the same Service.ini beside the executable that the service reads.
  if (!ReadDbSettings(settings, exeDir + "/Service.ini", modulePath)) {
    problem = "the database settings cannot be used (see the service log)";
    return nullptr;
  }
  auto db = std::make_unique<CDbConnection>(settings, codePage);
  if (!db->Connect(settings)) {
    problem = "database not reached: " + db->ErrorText();
    return nullptr;
  }
  return db;
}

// One task row read with "select *" (the service's own column order).
enum Column : unsigned { kTaskId = 0, kTaskType = 1, kInterval = 2, kExecTime = 3, kLastExec = 4, kExecFlag = 5,
                         kExecMsg = 6, kScript = 7, kTaskName = 8 };

// The schedule, next and missed moments as the running scheduler holds them.
void TakeSchedulerFacts(tagTaskStatusLine& line, const tagTaskView& t, std::chrono::milliseconds minute) {
  // For a fixed task, Interval counts days (86,400 s each); for an interval task, it counts
  // minutes (60 s each).
  line.ScheduleKind = t.Fixed ? "fixed" : "interval";
  line.Schedule = t.Fixed ? FixedScheduleText(t.Interval, t.ExecTime) : CycleScheduleText(t.Interval);
  line.IntervalSeconds = t.Fixed ? 86400LL * t.Interval : 60LL * t.Interval;
  line.ExecTime = t.Fixed ? t.ExecTime : std::string();
  line.Running = t.Running;
  line.NextDue = t.NextDue;
  // An interval task may have ticked since the view was written.
  Clock::time_point now = Clock::now();
  // Fixed tasks keep the view's moment as it is. An interval task's passed moment is recomputed on
  // its grid: Interval 5 with NextDue 10:00 passes 9:55 and a 5-minute period to NextTimerTick
  // with the current time. An Interval below 1 counts as 1.
  if (!t.Fixed && line.NextDue && *line.NextDue < now) {
    line.NextDue = NextTimerTick(*line.NextDue - minute * std::max(t.Interval, 1), minute * std::max(t.Interval, 1), now);
  }
  // Holds for any task whose view gives no next due moment.
  if (!line.NextDue) line.NotScheduledReason = "time of day not readable";
  line.LastMissedDue = t.LastMissedDue;
  line.LastMissedReason = t.LastMissedReason;
}

// Fills report.Tasks from the enabled task rows, ordered by id. When the database cannot be read,
// it falls back to the tasks in the live view. Each row gets its schedule from the row, then
// either the scheduler's facts or the reason it is not scheduled.
void ReadTasks(tagStatusReport& report, const std::string& modulePath, const std::string& exeDir,
               const std::optional<tagSchedulerView>& live) {
  std::map<std::string, const tagTaskView*> scheduled;
  if (live) {
    // The map points into live->Tasks, which outlives this function. With a duplicate id, the
    // later task wins.
    for (const tagTaskView& t : live->Tasks) scheduled[t.TaskId] = &t;
  }
  const std::chrono::milliseconds minute(60000);
  tagDbSettings settings;
  std::atomic<int> codePage{CP_GBK};
  std::unique_ptr<CDbConnection> db = ConnectLikeTheService(modulePath, exeDir, settings, codePage, report.Problem);
  // Only rows with USE_FLAG '1' are read. A failed query drops the connection, so the fallback
  // below runs with the error in Problem.
  if (db && !db->Query("select * from TESSEL_TASK where USE_FLAG='1' order by TASK_ID")) {
    report.Problem = "tasks not read: " + db->ErrorText();
    db.reset();
  }
  if (!db) {
    // The running scheduler still tells what it holds.
    if (!live) return;
    // Appended to the connection or query error already in Problem.
    report.Problem += " (the tasks as the running scheduler holds them)";
    for (const tagTaskView& t : live->Tasks) {
      tagTaskStatusLine line;
      line.TaskId = t.TaskId;
      line.TaskName = t.TaskName;
      // Types "0" and "1" are php tasks; any other type in the view is shown as exe.
      line.Kind = t.TaskType == "0" || t.TaskType == "1" ? "php" : "exe";
      TakeSchedulerFacts(line, t, minute);
      line.LastStart = t.LastStart;
      // While running, the task shows "running". Otherwise LastResult 1 is ok, 2 is failed, and
      // anything else is blank.
      line.LastResult = t.Running ? "running" : t.LastResult == 1 ? "ok" : t.LastResult == 2 ? "failed" : "";
      report.Tasks.push_back(line);
    }
    return;
  }
  unsigned fields = db->NumFields();
  // All rows are copied into strings before the WEBROOT query below, which starts another result
  // on the same connection.
  std::vector<std::vector<std::string>> rows;
  while (MYSQL_ROW row = db->FetchRow()) {
    // There are always nine texts, indexed by Column. A column the result lacks, or a NULL, stays
    // empty.
    std::vector<std::string> texts(9);
    for (unsigned c = 0; c < texts.size(); ++c) {
      if (c < fields && row[c] != nullptr) texts[c] = DbTextToUtf8(row[c], db->CodePage());
    }
    rows.push_back(std::move(texts));
  }
  // The web root as the service takes it: SYS_PARA's WEBROOT when it
  // exists, else <root>/webroot. A task whose file is missing is not loaded.
  std::string webRoot;
  if (db->Query("select PARA_VALUE from SYS_PARA where PARA_NAME='WEBROOT'")) {
    if (MYSQL_ROW row = db->FetchRow(); row != nullptr && row[0] != nullptr) webRoot = DbTextToUtf8(row[0], db->CodePage());
  }
  // Also applies when the configured folder does not exist. For example, exe dir /opt/x/bin gives
  // /opt/x/webroot.
  if (webRoot.empty() || !PathExists(webRoot)) webRoot = ParentPath(exeDir) + "/webroot";

  for (const std::vector<std::string>& text : rows) {
    const std::string& type = text[kTaskType];
    // Clamped to 1..1,048,576: a value of 0 or below becomes 1, and one above 1<<20 becomes
    // 1,048,576.
    int interval = static_cast<int>(std::max<long long>(1, std::min<long long>(LeadingInteger(text[kInterval]), 1 << 20)));
    tagTaskStatusLine line;
    line.TaskId = text[kTaskId];
    line.TaskName = text[kTaskName];
    // Type codes: 0 php interval, 1 php fixed, 2 exe fixed, 3 exe interval. Any other type is
    // unknown, with a blank kind and schedule "-".
    bool php = type == "0" || type == "1";
    bool fixed = type == "1" || type == "2";
    bool known = php || type == "2" || type == "3";
    line.Kind = php ? "php" : known ? "exe" : "";
    line.LastStart = MomentOfDbDateTime(text[kLastExec]);
    const std::string& flag = text[kExecFlag];
    // A result is shown only with a readable start: flag 0 is running, 1 ok and 2 failed. The
    // reason text is kept only for flag 2.
    if (line.LastStart) line.LastResult = flag == "0" ? "running" : flag == "1" ? "ok" : flag == "2" ? "failed" : "";
    if (flag == "2") line.LastReason = text[kExecMsg];
    if (known) {
      line.ScheduleKind = fixed ? "fixed" : "interval";
      line.Schedule = fixed ? FixedScheduleText(interval, text[kExecTime]) : CycleScheduleText(interval);
      line.IntervalSeconds = fixed ? 86400LL * interval : 60LL * interval;
      if (fixed) line.ExecTime = text[kExecTime];
    } else {
      line.Schedule = "-";
    }
    // A php script is appended to the web root as it stands; an exe path is joined to the exe dir
    // with a '/'.
    std::string script = ReplaceAll(text[kScript], '\\', '/');
    auto found = scheduled.find(line.TaskId);
    // The reasons are tried in order. A task the live scheduler holds takes its facts even if its
    // file is now missing. Only after that are the file, the live view, installation and the
    // process id consulted.
    if (!known) {
      line.NotScheduledReason = "unknown task type " + type;
    } else if (found != scheduled.end()) {
      TakeSchedulerFacts(line, *found->second, minute);
    } else if (!PathExists(php ? webRoot + script : exeDir + "/" + script)) {
      line.NotScheduledReason = "file missing: " + script;
    } else if (live) {
      line.NotScheduledReason = "not loaded by the running service (enabled or changed since its last reload)";
    } else if (report.State == "not installed") {
      line.NotScheduledReason = "service not installed";
    } else if (report.ProcessId != 0) {
      // A process is running, but the view is missing or was written by another process id.
      line.NotScheduledReason = "not known yet: the service has not written its schedule";
    } else {
      line.NotScheduledReason = "service not running";
    }
    report.Tasks.push_back(line);
  }
}

// The control port of the installation: its address (the bound one, or
// loopback) and the port from SYS_PARA TASK_PORT (4710 without one); and
// the database's code page, in which the service reads a task id sent to it.
bool ControlAddress(const std::string& modulePath, const std::string& exeDir, sockaddr_storage& address,
                    socklen_t& length, int& dbCodePage, std::string& problem) {
  tagDbSettings settings;
  std::atomic<int> codePage{CP_GBK};
  std::unique_ptr<CDbConnection> db = ConnectLikeTheService(modulePath, exeDir, settings, codePage, problem);
  if (!db) return false;
  // Returned so the caller can encode the task id in the code page the service reads.
  dbCodePage = db->CodePage();
  long long port = 4710;
  if (db->Query("select PARA_VALUE from SYS_PARA where PARA_NAME='TASK_PORT'")) {
    if (MYSQL_ROW row = db->FetchRow(); row != nullptr && row[0] != nullptr) port = LeadingInteger(row[0]);
  }
  if (port < 1 || port > 65535) {
    problem = "the control port in SYS_PARA is not a port: " + std::to_string(port);
    return false;
  }
  std::string bind = ReadControlSettings(exeDir + "/Service.ini").bindAddress;
  // Zeroed so that every field not set below is zero.
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (bind.find(':') != std::string::npos) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (bind == "::" || inet_pton(AF_INET6, bind.c_str(), &v6->sin6_addr) != 1) v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind.empty() || bind == "0.0.0.0" || inet_pton(AF_INET, bind.c_str(), &v4->sin_addr) != 1) {
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    length = sizeof *v4;
  }
  return true;
}

// Sends one datagram and waits for its answer (three tries, 5 s each).
bool AskControlPort(const sockaddr_storage& address, socklen_t length, const std::string& datagram,
                    std::string& answer) {
  // One socket serves all three tries.
  int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    // A send failure ends the tries at once. A poll timeout or error (anything but 1) tries again,
    // so the wait lasts at most about 15 s.
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), length) < 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) continue;
    char buffer[65536];
    // Up to 64 KiB is read; any datagram length, including zero, counts as an answer.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n >= 0) {
      answer.assign(buffer, static_cast<std::size_t>(n));
      answered = true;
    }
  }
  ::close(fd);
  return answered;
}

std::string ServiceNameFor(const tagOperatorCommand& command, const std::string& modulePath) {
  // An explicit -n or -SN: name wins. Otherwise FindInstalledName may replace the built-in
  // default.
  if (!command.serviceName.empty()) return command.serviceName;
  CMyService service;
  std::string name = "Tessel_Task";
  FindInstalledName(service, modulePath, name);
  return name;
}

// Exits 3 when the service is known but not running (stopped, paused or not installed), and 1 when
// its state is unknown. Any other failure also gives 1.
int RunTaskNow(const tagOperatorCommand& command, const std::string& modulePath, const std::string& exeDir,
               const std::string& runs, std::ostream& out, std::ostream& err) {
  tagStatusReport state;
  state.ServiceName = ServiceNameFor(command, modulePath);
  SetLogServiceName(state.ServiceName);
  ReadServiceState(state);
  if (state.State != "running") {
    err << "Service " << state.ServiceName << " is " << state.State << ": nothing runs the task.\n";
    return state.State == "unknown" ? 1 : 3;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  int dbCodePage = CP_GBK;
  std::string problem;
  if (!ControlAddress(modulePath, exeDir, address, length, dbCodePage, problem)) {
    err << "The control port cannot be found: " << problem << "\n";
    return 1;
  }
  // Taken before the request, so the run's start falls after it.
  Clock::time_point asked = Clock::now();
  std::string answer;
  if (!AskControlPort(address, length, "DB_BACKUP " + Utf8ToDbText(command.taskId, dbCodePage), answer)) {
    err << "The service did not answer on its control port.\n";
    return 1;
  }
  if (answer != "+OK") {
    // The answer is decoded from CP_GBK, whatever code page the database uses.
    err << "Task " << command.taskId << " not started: " << DbTextToUtf8(answer, CP_GBK) << "\n";
    return 1;
  }
  if (!command.wait) {
    out << "Task " << command.taskId << " started.\n";
    return 0;
  }
  // The run's record: of this task, run now, started after the request
  // (so it ended after it too: only the newest day files are read).
  for (int round = 0;; ++round) {
    // The one-second margin on both checks lets a run recorded as starting up to a second before
    // `asked` still count. Only RunNow runs qualify.
    for (const tagRunRecord& r : ReadRunsEndedSince(runs, command.taskId, asked - std::chrono::seconds(1))) {
      if (r.Trigger != RunTrigger::RunNow || r.Start + std::chrono::seconds(1) < asked) continue;
      out << (command.json ? RunRecordsToJsonArray({r}) : FormatRunTable({r}));
      // Exit 0 only for kRunSucceeded.
      return r.Result == kRunSucceeded ? 0 : 1;
    }
    if (round % 20 == 0) {
      tagStatusReport now;
      now.ServiceName = state.ServiceName;
      ReadServiceState(now);
      if (now.ProcessId != state.ProcessId) {
        err << "Service " << state.ServiceName << " ended before the run did.\n";
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Takes the newest of the last 100 records (of the task, or of any task when no id is given) that
// is not a missed due moment. Its summary goes to err and only its captured output goes to out. If
// all 100 are missed, it reports no run and returns 1.
int PrintOutput(const tagOperatorCommand& command, const std::string& runs, std::ostream& out, std::ostream& err) {
  for (const tagRunRecord& r : ReadLastRuns(runs, command.taskId, 100)) {
    if (r.Result == kRunMissed) continue;
    std::string result = r.Result == kRunSucceeded ? "ok" : "failed";
    err << "Task " << (r.TaskId.empty() ? "-" : r.TaskId) << " (" << r.TaskName << "), " << RunTriggerName(r.Trigger)
        << " run started " << DisplayLocalTime(r.Start) << ": " << result;
    if (!r.Reason.empty() && r.Result != kRunSucceeded) err << " (" << r.Reason << ")";
    err << ", " << r.OutputBytes << " bytes of output";
    // OutputBytes is the run's full output; OutputHead is the prefix the history kept.
    if (r.OutputBytes > r.OutputHead.size()) err << ", of which the history keeps the first " << r.OutputHead.size();
    err << "\n";
    out << r.OutputHead;
    // A final newline is added only when the kept output lacks one.
    if (!r.OutputHead.empty() && r.OutputHead.back() != '\n') out << "\n";
    return 0;
  }
  err << (command.taskId.empty() ? std::string("No run in the run history.")
                                 : "No run of task " + command.taskId + " in the run history.")
      << "\n";
  return 1;
}

const char* kUsage =
    "usage: VovodeRoza -status [-json] [-n <service name>]\n"
    "       VovodeRoza -history [<task id>] [-n <count>] [-json]\n"
    "       VovodeRoza -run <task id> [-wait] [-json] [-n <service name>]\n"
    "       VovodeRoza -output [<task id>]\n"
    "       VovodeRoza -version\n";

}  // namespace

// Works in two passes. The first finds the command word anywhere after args[0], and the last one
// found wins. Without one, the kind is None and the other switches (such as -install) are left
// untouched.
tagOperatorCommand ParseOperatorCommand(const std::vector<std::string>& args) {
  tagOperatorCommand command;
  struct Word {
    const char* word;
    tagOperatorCommand::Kind kind;
  };
  static const Word kWords[] = {{"status", tagOperatorCommand::Status}, {"history", tagOperatorCommand::History},
                                {"run", tagOperatorCommand::Run},       {"output", tagOperatorCommand::Output},
                                {"version", tagOperatorCommand::Version}};
  auto kindOf = [](const std::string& arg) {
    for (const Word& w : kWords) {
      if (IsSwitch(arg, w.word)) return w.kind;
    }
    return tagOperatorCommand::None;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (tagOperatorCommand::Kind kind = kindOf(args[i]); kind != tagOperatorCommand::None) command.kind = kind;
  }
  if (command.kind == tagOperatorCommand::None) return command;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    // Command words were handled in the first pass. A second command word is skipped, not reported
    // as an error.
    if (kindOf(arg) != tagOperatorCommand::None) continue;
    if (IsSwitch(arg, "json")) {
      command.json = true;
    } else if (IsSwitch(arg, "wait") && command.kind == tagOperatorCommand::Run) {
      command.wait = true;
    } else if (IsSwitch(arg, "n") && i + 1 < args.size()) {
      value = args[++i];
      // For -history, the value is a run count from 1 to 999999. At most six digits keep stoul in
      // range, so "0", "many" and "99999999999" set the error and the count stays 20.
      if (command.kind != tagOperatorCommand::History) {
        command.serviceName = value;
      } else if (!value.empty() && value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(value) > 0) {
        command.count = std::stoul(value);
      } else {
        // Each error replaces the previous one, so the last error wins.
        command.error = "-n wants a number of runs from 1 to 999999, not \"" + value + "\"";
      }
    } else if (StartsWithSwitch(arg, "SN:", value)) {
      command.serviceName = value;
    } else if (arg.empty() || arg[0] == '-' || arg[0] == '/') {
      command.error = "unknown switch " + arg;
    } else if (command.kind != tagOperatorCommand::Status && command.kind != tagOperatorCommand::Version &&
               command.taskId.empty()) {
      command.taskId = arg;
    } else {
      command.error = "unexpected argument " + arg;
    }
  }
  // Reported only when no earlier error is set.
  if (command.kind == tagOperatorCommand::Run && command.taskId.empty() && command.error.empty()) {
    command.error = "-run wants the id of the task to run";
  }
  return command;
}

int RunOperatorCommand(const tagOperatorCommand& command, const std::string& modulePath, std::ostream& out,
                       std::ostream& err) {
  // A parse error prints the error and the usage text on err and exits 2.
  if (!command.error.empty()) {
    err << command.error << "\n" << kUsage;
    return 2;
  }
  if (command.kind == tagOperatorCommand::Version) {
    // -version needs neither the folders nor the database.
    out << "VovodeRoza " << ProgramVersion << "\n";
    return 0;
  }
  std::string exeDir = ParentPath(modulePath);
  SetLogExecutableDir(exeDir);
  const std::string runs = RunHistoryDirectory(exeDir);
  std::optional<tagSchedulerView> view = ReadSchedulerView(runs);
  // Done before any command prints a time, so -history and -output show the service's zone too.
  AdoptServiceZone(view);
  if (command.kind == tagOperatorCommand::History) {
    // Prints the records even when there are none, and exits 0.
    std::vector<tagRunRecord> records = ReadLastRuns(runs, command.taskId, command.count);
    out << (command.json ? RunRecordsToJsonArray(records) : FormatRunTable(records));
    return 0;
  }
  if (command.kind == tagOperatorCommand::Output) return PrintOutput(command, runs, out, err);
  if (command.kind == tagOperatorCommand::Run) return RunTaskNow(command, modulePath, exeDir, runs, out, err);

  tagStatusReport report;
  report.ServiceName = ServiceNameFor(command, modulePath);
  SetLogServiceName(report.ServiceName);
  ReadServiceState(report);
  // The running service's own view: the file its process wrote.
  std::optional<tagSchedulerView> live;
  // The view counts as live only when its ProcessId is the running service's. A view left by
  // another process still supplies the zone but not the schedule.
  if (view && report.ProcessId != 0 && view->ProcessId == report.ProcessId) live = view;
  if (view) report.TimeZone = view->TimeZone;
  report.ScheduleSource = live ? "scheduler" : "database";
  ReadTasks(report, modulePath, exeDir, live);
  out << (command.json ? FormatStatusJson(report) : FormatStatusText(report));
  return StatusExitCode(report.State);
}

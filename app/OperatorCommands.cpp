#include "app/OperatorCommands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "app/Configuration.h"
#include "app/MyService.h"
#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "monitor/RunHistory.h"
#include "monitor/StatusReport.h"
#include "monitor/TimerSnapshot.h"
#include "platform/FileSystem.h"
#include "platform/ServiceManager.h"
#include "tasks/LocalDateTime.h"
#include "tasks/NextDue.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

bool IsSwitch(const std::string& arg, const char* word) {
  return arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && EqualsNoCase(arg.substr(1), word);
}

bool StartsWithSwitch(const std::string& arg, const char* prefix, std::string& value) {
  std::string p = prefix;
  if (arg.size() <= p.size() || (arg[0] != '-' && arg[0] != '/') || !EqualsNoCase(arg.substr(1, p.size()), p)) {
    return false;
  }
  value = arg.substr(1 + p.size());
  return true;
}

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

std::string LocalText(std::chrono::system_clock::time_point t) {
  return FormatDateTime(LocalDateTimeOf(std::chrono::system_clock::to_time_t(t)));
}

// When the process `pid` started, from its start time in clock ticks after
// the machine's boot; empty when it cannot be told.
std::string ProcessStartText(int pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start with the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    std::ifstream machine("/proc/stat");
    std::string line;
    while (std::getline(machine, line)) {
      if (line.rfind("btime ", 0) != 0) continue;
      long long boot = std::stoll(line.substr(6));
      long long ticks = std::stoll(field);
      long long hz = sysconf(_SC_CLK_TCK);
      if (hz <= 0) return "";
      return FormatDateTime(LocalDateTimeOf(static_cast<std::time_t>(boot + ticks / hz)));
    }
  }
  return "";
}

void ReadServiceState(tagStatusReport& report) {
  report.State = "not installed";
  std::unique_ptr<CServiceManager> manager;
  if (CServiceManager::Open(SC_MANAGER_CONNECT, manager) != 0) return;
  std::unique_ptr<CServiceHandle> service;
  if (manager->OpenService(report.ServiceName, SERVICE_QUERY_STATUS, service) != 0) return;
  tagServiceStatus status;
  if (service->QueryStatus(status) != 0) {
    report.State = "unknown";
    return;
  }
  report.State = StateName(status.currentState);
  report.ProcessId = status.processId;
  if (status.processId != 0) report.Since = ProcessStartText(status.processId);
}

// One task row read with "select *" (the service's own column order).
enum Column : unsigned { kTaskId = 0, kTaskType = 1, kInterval = 2, kExecTime = 3, kLastExec = 4, kExecFlag = 5,
                         kExecMsg = 6, kScript = 7, kTaskName = 8 };

void ReadTasks(tagStatusReport& report, const std::string& modulePath, const std::string& exeDir) {
  tagDbSettings settings;
  if (!ReadDbSettings(settings, exeDir + "/Service.ini", modulePath)) {
    report.Problem = "the database settings cannot be used (see the service log)";
    return;
  }
  std::atomic<int> codePage{CP_GBK};
  CDbConnection db(settings, codePage);
  if (!db.Connect(settings)) {
    report.Problem = "database not reached: " + db.ErrorText();
    return;
  }
  // The web root as the service takes it: SYS_PARA's WEBROOT when it exists,
  // else <root>/webroot. A task whose file is missing is not loaded.
  std::string webRoot;
  if (db.Query("select PARA_VALUE from SYS_PARA where PARA_NAME='WEBROOT'")) {
    if (MYSQL_ROW row = db.FetchRow(); row != nullptr && row[0] != nullptr) {
      webRoot = DbTextToUtf8(row[0], db.CodePage());
    }
  }
  if (webRoot.empty() || !PathExists(webRoot)) webRoot = ParentPath(exeDir) + "/webroot";
  if (!db.Query("select * from TESSEL_TASK where USE_FLAG='1' order by TASK_ID")) {
    report.Problem = "tasks not read: " + db.ErrorText();
    return;
  }
  std::string runs = RunHistoryDirectory(exeDir);
  std::optional<tagTimerSnapshot> timers;
  if (report.ProcessId != 0) {
    timers = ReadTimerSnapshot(runs);
    if (timers && timers->ProcessId != report.ProcessId) timers.reset();  // left by an earlier process
  }
  tagLocalDateTime now = LocalNow();
  unsigned fields = db.NumFields();
  while (MYSQL_ROW row = db.FetchRow()) {
    auto text = [&](unsigned column) {
      return column < fields && row[column] != nullptr ? DbTextToUtf8(row[column], db.CodePage()) : std::string();
    };
    std::string type = text(kTaskType);
    int interval = std::max<long long>(1, std::min<long long>(LeadingInteger(text(kInterval)), 1 << 20));
    tagTaskStatusLine line;
    line.TaskId = text(kTaskId);
    line.TaskName = text(kTaskName);
    line.Kind = type == "0" || type == "1" ? "php" : type == "2" || type == "3" ? "exe" : "type " + type;
    std::string lastExec = text(kLastExec);
    if (!lastExec.empty() && lastExec.rfind("0000-00-00", 0) != 0) line.LastStart = lastExec;
    std::string flag = text(kExecFlag);
    if (!line.LastStart.empty()) {
      line.LastResult = flag == "0" ? "running" : flag == "1" ? "ok" : flag == "2" ? "failed" : "";
    }
    if (flag == "2") line.LastReason = text(kExecMsg);
    std::string script = ReplaceAll(text(kScript), '\\', '/');
    bool php = type == "0" || type == "1";
    bool fileThere = PathExists(php ? webRoot + script : exeDir + "/" + script);
    if (type == "1" || type == "2") {
      std::string execTime = text(kExecTime);
      line.Schedule = FixedScheduleText(interval, execTime);
      // A task never run counts from the day before its first due day, as the scheduler does.
      std::string lastDate = lastExec.substr(0, 10);
      if (lastDate.empty() || lastDate == "0000-00-00") lastDate = FormatDate(AddDays(now, -interval));
      std::optional<tagLocalDateTime> next = NextFixedDue(lastDate, execTime, interval, now);
      line.NextDue = next ? FormatDateTime(*next) : "never (time not readable)";
    } else if (type == "0" || type == "3") {
      line.Schedule = CycleScheduleText(interval);
      auto timer = timers ? timers->Timers.find(line.TaskId) : decltype(timers->Timers.end()){};
      if (timers && timer != timers->Timers.end()) {
        line.NextDue = LocalText(NextTimerTick(timer->second.SetAt, timer->second.Period,
                                               std::chrono::system_clock::now()));
      } else {
        line.NextDue = "within " + std::to_string(interval) + (interval == 1 ? " minute" : " minutes") + " of start";
      }
    } else {
      line.Schedule = "-";
      line.NextDue = "never (unknown type)";
    }
    if (!fileThere && line.Schedule != "-") line.NextDue = "never (file missing: " + script + ")";
    report.Tasks.push_back(line);
  }
}

}  // namespace

tagOperatorCommand ParseOperatorCommand(const std::vector<std::string>& args) {
  tagOperatorCommand command;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (IsSwitch(args[i], "status")) command.kind = tagOperatorCommand::Status;
    if (IsSwitch(args[i], "history")) command.kind = tagOperatorCommand::History;
  }
  if (command.kind == tagOperatorCommand::None) return command;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (IsSwitch(arg, "status") || IsSwitch(arg, "history")) continue;
    if (IsSwitch(arg, "json")) {
      command.json = true;
    } else if (IsSwitch(arg, "n") && i + 1 < args.size()) {
      value = args[++i];
      if (command.kind == tagOperatorCommand::Status) {
        command.serviceName = value;
      } else if (!value.empty() && value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(value) > 0) {
        command.count = std::stoul(value);
      } else {
        command.error = "-n wants a number of runs from 1 to 999999, not \"" + value + "\"";
      }
    } else if (StartsWithSwitch(arg, "SN:", value)) {
      command.serviceName = value;
    } else if (arg.empty() || arg[0] == '-' || arg[0] == '/') {
      command.error = "unknown switch " + arg;
    } else if (command.kind == tagOperatorCommand::History && command.taskId.empty()) {
      command.taskId = arg;
    } else {
      command.error = "unexpected argument " + arg;
    }
  }
  return command;
}

int RunOperatorCommand(const tagOperatorCommand& command, const std::string& modulePath, std::ostream& out,
                       std::ostream& err) {
  if (!command.error.empty()) {
    err << command.error << "\n"
        << "usage: VovodeRoza -status [-json] [-n <service name>]\n"
        << "       VovodeRoza -history [<task id>] [-n <count>] [-json]\n";
    return 2;
  }
  std::string exeDir = ParentPath(modulePath);
  SetLogExecutableDir(exeDir);
  if (command.kind == tagOperatorCommand::History) {
    std::vector<tagRunRecord> runs = ReadLastRuns(RunHistoryDirectory(exeDir), command.taskId, command.count);
    out << (command.json ? RunRecordsToJsonArray(runs) : FormatRunTable(runs));
    return 0;
  }
  tagStatusReport report;
  report.ServiceName = command.serviceName;
  if (report.ServiceName.empty()) {
    CMyService service;
    report.ServiceName = "Tessel_Task";
    FindInstalledName(service, modulePath, report.ServiceName);
  }
  SetLogServiceName(report.ServiceName);
  ReadServiceState(report);
  ReadTasks(report, modulePath, exeDir);
  out << (command.json ? FormatStatusJson(report) : FormatStatusText(report));
  return report.Problem.empty() ? 0 : 1;
}

/*
 * Implements the task service on top of CNTService: its compiled-in identity, a main loop that
 * polls atomic request flags, the reaction to user-defined controls, installation with an optional
 * dependency, the usage text and the lookup of the name the executable is installed under. Control
 * handlers only set atomics, and for a stop they also run the registered onRequest action.
 * ServiceMain, on the service's thread, notices changes every pollInterval ms, calls the pause
 * gates and reports each state to the service manager and the event log. Gates and stop actions
 * are registered under gatesLock_ and copied out before they are called, so no callback runs with
 * the lock held.
 */
#include "app/MyService.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/Version.h"
#include "log/ErrorText.h"
#include "log/FormatString.h"
#include "log/ServiceLog.h"
#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"
#include "service/MessageTable.h"
#include "util/StringUtil.h"

namespace {

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// These names stay in use until FindInstalledName replaces them with the installed ones.
CMyService::CMyService()
    : CNTService("Tessel_Task", "Tessel_Task", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE,
                 "岚石定时任务服务") {
  serviceType = SERVICE_WIN32_OWN_PROCESS;
  startType = SERVICE_AUTO_START;
  errorControl = SERVICE_ERROR_IGNORE;
}

void CMyService::AddPauseGate(std::function<void()> pause, std::function<void()> resume) {
  std::lock_guard guard(gatesLock_);
  gates_.push_back({std::move(pause), std::move(resume)});
}

void CMyService::SetStopActions(std::function<void()> onRequest, std::function<void()> beforeStopped) {
  std::lock_guard guard(gatesLock_);
  onStopRequest_ = std::move(onRequest);
  beforeStopped_ = std::move(beforeStopped);
}

void CMyService::PauseGates(bool pause) {
  std::vector<tagPauseGate> gates;
  {
    std::lock_guard guard(gatesLock_);
    // The copy lets callbacks run unlocked; a gate added while they run takes part only in the
    // next pause or resume.
    gates = gates_;
  }
  for (const tagPauseGate& gate : gates) {
    const std::function<void()>& call = pause ? gate.pause : gate.resume;
    if (call) call();
  }
}

void CMyService::ServiceMain(int, char**) {
  // The wait hint of 1100 ms covers the one-second sleep that follows.
  ReportStatus(SERVICE_START_PENDING, 1, 1100);
  Sleep(1000);
  ReportStatus(SERVICE_RUNNING);
  eventLog.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED, {displayName});

  // Only a difference between two polls is acted on: a pause and a continue that both fall within
  // one interval leave the value unchanged, and no gate is called.
  int32_t remembered = pauseRequested.load();
  while (stopRequested.load() == 0) {
    Sleep(pollInterval.load());
    int32_t now = pauseRequested.load();
    if (now != remembered) {
      if (now == 1) {
        PauseGates(true);
        ReportStatus(SERVICE_PAUSED);
        eventLog.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_PAUSED, {displayName});
      } else {
        PauseGates(false);
        ReportStatus(SERVICE_RUNNING);
        eventLog.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_CONTINUED, {displayName});
      }
    }
    remembered = now;
  }
  // Stopped while paused: the threads must be able to take their stop
  // messages after this loop.
  if (remembered == 1) PauseGates(false);

  ReportStatus(SERVICE_STOP_PENDING, 1, 1100);
  std::function<void()> beforeStopped;
  {
    std::lock_guard guard(gatesLock_);
    // Copied under the lock, as the gates are, so the action runs unlocked.
    beforeStopped = beforeStopped_;
  }
  if (beforeStopped) beforeStopped();
  Sleep(1000);
  eventLog.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED, {displayName});
}

void CMyService::OnStop() {
  // The main loop sees the flag at its next poll, so a stop can take up to pollInterval ms to be
  // noticed.
  stopRequested.exchange(1);
  std::function<void()> onRequest;
  {
    std::lock_guard guard(gatesLock_);
    onRequest = onStopRequest_;
  }
  if (onRequest) onRequest();
}
// Only the flag is set; the gates are called later on the service's thread.
void CMyService::OnPause() { pauseRequested.exchange(1); }
void CMyService::OnContinue() { pauseRequested.exchange(0); }

void CMyService::OnUserDefinedRequest(uint32_t control) {
  uint32_t interval = pollInterval.load();
  // Controls above 200 halve the interval, and all others double it. From 1000, control 201 gives
  // 500 and control 128 gives 2000.
  if (control > 200) {
    interval /= 2;
  } else {
    // Anything above 30000 goes straight to 60000, so interval * 2 can never wrap.
    interval = interval > kMaxPollInterval / 2 ? kMaxPollInterval : interval * 2;
  }
  // Halving 10 gives 5, which is raised back to 10.
  if (interval < kMinPollInterval) interval = kMinPollInterval;
  if (interval > kMaxPollInterval) interval = kMaxPollInterval;
  pollInterval.store(interval);
  // The event text is the new interval in ms.
  eventLog.Report(EVENTLOG_INFORMATION_TYPE, EVMSG_INTERVAL_CHANGED, {FormatString("%d", static_cast<int>(interval))});
}

bool CMyService::Install(std::string& errorText, int& errorCode) {
  // The dependency is recorded only if that service exists and can be opened; otherwise the
  // install goes on without it and reports no error.
  if (!dependencyName.empty()) {
    std::unique_ptr<CServiceManager> manager;
    std::unique_ptr<CServiceHandle> dependency;
    if (CServiceManager::Open(SC_MANAGER_CONNECT, manager) == 0 &&
        manager->OpenService(dependencyName, SERVICE_QUERY_CONFIG, dependency) == 0) {
      dependencies.push_back(dependencyName);
    }
  }
  // Set before the base install so the event source is registered under the display name.
  eventLog.sourceName = displayName;
  return CNTService::Install(errorText, errorCode);
}

void CMyService::ShowHelp() {
  const std::string lines[] = {
      FormatString("Tessel Task [Version %s]\n", ProgramVersion),
      "Usage: VovodeRoza [OPTIONS]\n",
      "  -install  安装服务\n",
      "  -uninstall [ -remove ]  卸载服务\n",
      "  -start  启动服务\n",
      "  -pause  暂停运行服务\n",
      "  -continue 继续运行服务\n",
      "  -stop  停止服务\n",
      "  -help [ -? ] 显示帮助信息\n",
      "  -debug [ -app -application -console ]  run the service's main loop in the foreground\n",
      "  -s  texts to standard output\n",
      "  -silent  show no error text\n",
      "  -T:<ms>  how long -start, -pause, -continue, -stop and -uninstall wait (default 5000)\n",
      "  -n <name>  the service to act on (with -history: the number of runs)\n",
      "  -d <name>  with -install: the service the new one depends on\n",
      "  -SN:<name>  the service name (stored with -install)\n",
      "  -SDN:<text>  the display name (stored with -install)\n",
      "  -SD:<text>  the description (stored with -install)\n",
      "  -SCL:<text>  with -install: appended to the registered command line\n",
      "  -U:<account>  with -install: the account the service runs as\n",
      "  -P:<password>  with -install: that account's password\n",
      "  -auto  automatic start (the default)\n",
      "  -status [-json]  the service's state and every task's schedule and next due moment\n",
      "  -history [<task id>] [-n <count>] [-json]  the last runs and missed runs, newest first\n",
      "  -run <task id> [-wait] [-json]  run a task now through the running service; -wait: wait for its end\n",
      "  -output [<task id>]  the captured output of the last run (of a task)\n",
      "  -version  the version\n",
  };
  // With consoleOutput the lines go to stdout one by one; otherwise they are joined and written to
  // stderr.
  if (consoleOutput) {
    for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  // Where a message box would show the text, it goes to standard error.
  std::string text;
  for (const std::string& line : lines) text += line;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool FindInstalledName(CMyService& service, const std::string& modulePath, std::string& appServiceName) {
  std::unique_ptr<CServiceManager> manager;
  // Enumeration rights are requested up front because the search below needs them whenever the
  // launch branch does not succeed.
  if (int err = CServiceManager::Open(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, manager)) {
    WriteLog(1024, "打开服务管理器失败（%s）", GetErrorText(err).c_str());
    return false;
  }
  // The service name goes to appServiceName and serviceName, and the display name to displayName
  // and the event source, so all four change together.
  auto take = [&](const tagServiceConfig& config) {
    appServiceName = config.serviceName;
    service.serviceName = config.serviceName;
    service.displayName = config.displayName;
    service.eventLog.sourceName = config.displayName;
  };

  // Started by the manager: it said which service this process is.
  const tagManagerLaunch& launch = AdoptManagerLaunch();
  // When the manager launched this process, the service it named is used without any path search;
  // if opening or querying that service fails, the search runs instead.
  if (launch.present) {
    std::unique_ptr<CServiceHandle> self;
    tagServiceConfig config;
    if (manager->OpenService(launch.serviceName, SERVICE_QUERY_CONFIG, self) == 0 && self->QueryConfig(config) == 0) {
      take(config);
      return true;
    }
  }

  std::vector<tagServiceEntry> services;
  if (int err = manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, services)) {
    WriteLog(1024, "枚举服务失败(%s)", GetErrorText(err).c_str());
    return false;
  }
  for (const tagServiceEntry& entry : services) {
    std::unique_ptr<CServiceHandle> handle;
    // A service that cannot be opened or queried is logged and skipped, so one inaccessible entry
    // does not end the search.
    if (int err = manager->OpenService(entry.serviceName, SERVICE_QUERY_CONFIG, handle)) {
      WriteLog(1024, "打开服务(%s)失败（%s）", entry.serviceName.c_str(), GetErrorText(err).c_str());
      continue;
    }
    tagServiceConfig config;
    if (int err = handle->QueryConfig(config)) {
      WriteLog(1024, "查询服务(%s)设置失败（%s）", entry.serviceName.c_str(), GetErrorText(err).c_str());
      continue;
    }
    // The whole strings are compared with case ignored: "/OPT/Rado/BIN/vovoderoza" matches, but a
    // quoted path, a path with options after it or a longer path does not. The first match wins.
    if (EqualsNoCase(config.imagePath, modulePath)) {
      take(config);
      return true;
    }
  }
  // When no service matches, nothing is logged and the names stay as they were.
  return false;
}

#pragma once
// The application object: the whole life of the process is its start routine,
// which prepares what the service needs, runs it, and shuts it down in order.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/LongLivedThreads.h"
#include "cluster/ClusterSettings.h"
#include "control/ControlSettings.h"
#include "db/DbConnection.h"
#include "app/Version.h"
#include "monitor/MetricsEndpoint.h"
#include "db/DbSettings.h"
#include "statuspage/StatusPageSite.h"

class CMyService;

class CVovodeRozaApp {
 public:
  CVovodeRozaApp();
  ~CVovodeRozaApp();
  CVovodeRozaApp(const CVovodeRozaApp&) = delete;
  CVovodeRozaApp& operator=(const CVovodeRozaApp&) = delete;

  // Runs the process: the start routine, then the end routine. Returns the
  // process's exit code: 0 after a full run, 1 when start-up stopped early
  // or the command line's action failed.
  int Run(int argc, char** argv);

  // The start routine. Always returns false: the process ends after it.
  bool InitInstance();
  int ExitInstance();

  std::string modulePath;          // full path of the running executable
  std::string exeDir;              // its directory, no trailing "/"
  std::string phpCommand;          // PHP command line prefix of PHP tasks
  std::string webRoot;             // the web application's document root
  std::string exceptionLogScript;  // webRoot + /task/exception_log.php
  std::string serviceName = "Tessel_Task";
  int controlPort = 4710;          // UDP control port, from SYS_PARA TASK_PORT
  tagDbSettings dbSettings;
  // Code page of the database's text: 936 (GBK) or 65001 (UTF-8). Written by
  // the connection when it detects the character set; read by any thread.
  std::atomic<int> DbCodePage{936};
  CDbConnection db{dbSettings, DbCodePage};
  std::string profileFile;         // Service.ini beside the executable
  std::string bugReportUrl;        // where crash dumps are sent; empty: nowhere
  tagControlSettings controlSettings;  // [Control]: bind address, senders, bounds
  std::string metricsListen;       // where health and metrics are served; empty: off
  tagClusterSettings clusterSettings;  // [Cluster]: sharing the tasks with other installations
  // The status page on the metrics endpoint (made with it); declared first,
  // so that it outlives the endpoint that calls it.
  std::unique_ptr<CStatusPageSite> statusPage;
  CMetricsEndpoint metricsEndpoint{ProgramVersion};
  // When the process started (the status page's "since").
  const std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
  // The service object while the start routine runs (none before and after):
  // the long-lived threads register their pause gates with it.
  CMyService* service = nullptr;
  // The scheduler, the control-port listener and the bug-report thread, with
  // their thread ids (schedulerThread, listenerThread, bugReportThread) and
  // the scheduler's task lists.
  CLongLivedThreads threads;

  // Steps of the start routine that prepare a run as a service; false when
  // start-up must stop (the reason is logged).
  bool ReadConfiguration();
  bool ConnectDatabase();
  // With the cluster mode asked for: keeps it on unless the database server
  // is a node of a multi-primary cluster (logged); names the installation
  // in the run history when it stays on.
  void DecideClusterMode();
  bool ReadSystemParameters(bool& versionRowExists);
  void WriteVersion(bool versionRowExists);
  bool CheckWebRoot();
  // Serves health, metrics and the status page when Service.ini names an
  // address; a failure is logged and the service runs on without it.
  void StartMetricsEndpoint();
  void Shutdown();
  // How long a stop waits for the long-lived threads to end, from the
  // database time-outs.
  std::chrono::milliseconds ThreadStopLimit() const;
  // A last try of the status writes that failed, before the service
  // reports stopped.
  void FlushStatusBacklog();
  // Starts the guard that ends the runs' processes with this instance
  // (guard/ServiceGuard.h); before any thread.
  void StartGuard();
  // <root>/logs/<service name>.runs: the runs that go on (tasks/RunRegistry.h).
  static std::string RunsFilePath();
  // The name under which this run works, which also names the log file.
  void TakeServiceName(const std::string& name);

 private:
  std::vector<std::string> args_;
  bool startFailed_ = false;
  int actionResult_ = 0;  // what the command line's action returned
};

extern CVovodeRozaApp theApp;

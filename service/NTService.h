#pragma once
// The service framework's service class: one object per process, which the
// service manager drives through plain functions that forward to it
// (s_instance). It connects the process to the manager, runs the main
// routine on the service's thread, takes control requests on the main
// thread, reports status and events, parses the command line and carries out
// its action (install, uninstall, start, pause, continue, stop, foreground
// run, usage text).
//
// Threads: the control handlers (OnStop, OnPause, ...) run on the main
// thread inside StartDispatcher, or on the console event thread in a
// foreground run; ServiceMain runs on the service's thread (the main thread
// in a foreground run). `lock` guards the status fields.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceDispatcher.h"
#include "platform/ServiceTypes.h"
#include "service/EventLogWriter.h"
#include "service/NTServiceCommandLineInfo.h"

class CServiceHandle;

class CNTService {
 public:
  CNTService(const char* serviceName, const char* displayName, uint32_t controlsAccepted, const char* description);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Parameter storage: values under the registry key
  // Services\<service name>\Parameters\<section>.
  virtual bool WriteProfileString(const char* section, const char* entry, const char* value);
  virtual bool WriteProfileInt(const char* section, const char* entry, int value);
  virtual bool WriteProfileStringArray(const char* section, const char* entry, const std::vector<std::string>& array);
  virtual bool WriteProfileBinary(const char* section, const char* entry, const std::vector<uint8_t>& bytes);
  virtual std::string GetProfileString(const char* section, const char* entry, const std::string& defaultValue,
                                       int* errorCode = nullptr);
  virtual int GetProfileInt(const char* section, const char* entry, int defaultValue, int* errorCode = nullptr);
  virtual bool GetProfileStringArray(const char* section, const char* entry, std::vector<std::string>& array);
  virtual bool GetProfileBinary(const char* section, const char* entry, std::vector<uint8_t>& bytes);

  // The command line (Command line and run modes).
  virtual void ParseCommandLine(CNTServiceCommandLineInfo& info);
  virtual int ProcessShellCommand(CNTServiceCommandLineInfo& info);

  // Status. -1 (all bits set) keeps the stored check point, wait hint or
  // accepted controls.
  virtual bool ReportStatus(uint32_t state, uint32_t checkPoint = UINT32_MAX, uint32_t waitHint = UINT32_MAX,
                            uint32_t controls = UINT32_MAX);
  virtual bool ReportCurrentStatus();
  virtual bool RegisterCtrlHandler();
  virtual uint32_t ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData);

  virtual void ServiceMain(int argc, char** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnInterrogate();
  virtual void OnShutdown();
  virtual void OnParamChange();
  virtual uint32_t OnHardwareProfileChange(uint32_t eventType, void* eventData);
  virtual uint32_t OnPowerEvent(uint32_t eventType, void* eventData);
  virtual void OnNetBindAdd();
  virtual void OnNetBindRemove();
  virtual void OnNetBindEnable();
  virtual void OnNetBindDisable();
  virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);
  virtual void OnUserDefinedRequest(uint32_t control);

  // Connects to the service manager and runs the service; false (with errno
  // set to the error) when this process was not started by the manager.
  virtual bool StartDispatcher();
  // Start (0), pause (1), continue (2) or stop (3) the installed service and
  // wait at most `timeout` ms for the state, checking every `pollStep` ms.
  virtual bool SetServiceState(int request, int& errorCode, int timeout, int pollStep);
  virtual bool Install(std::string& errorText, int& errorCode);
  virtual bool Uninstall(std::string& errorText, int& errorCode, int timeout);
  virtual void DebugRun();
  virtual void ShowHelp();
  // Installed services whose image path contains this executable's path.
  virtual bool EnumerateInstances(std::vector<std::string>& serviceNames);
  virtual void RunServiceMain(int argc, char** argv);
  virtual std::string FormatErrorText(int resourceId, int errorCode, bool forEventLog);
  virtual int MapResourceId(int id);
  virtual uint32_t MapMessageId(uint32_t id);
  virtual std::string GetErrorMessage(int errorCode);
  virtual bool ReportStatusToSCM(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controls,
                                 uint32_t win32ExitCode, uint32_t specificExitCode);
  // The dependency list as a multi-string: each name and a NUL, then a NUL.
  virtual std::string GetDependencies();
  virtual bool ConsoleCtrlHandler(uint32_t ctrlType);

  // Waits until `service` reports `desiredState`; false with errno set
  // (ETIMEDOUT after `timeout` ms; -1 waits without limit).
  static bool WaitForState(CServiceHandle& service, int timeout, uint32_t desiredState, int pollStep);
  // Records / removes an event source in the registry of the system directory.
  static bool RegisterEventSource(const std::string& logName, const std::string& sourceName,
                                  const std::string& messageFile);
  static bool UnregisterEventSource(const std::string& logName, const std::string& sourceName);

  // The status the last report left (for tests and diagnostics).
  tagServiceStatus LastReportedStatus();

  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_AUTO_START;
  uint32_t errorControl = SERVICE_ERROR_IGNORE;
  std::string loadOrderGroup;
  std::string userName;
  std::string password;
  std::string messageFile;
  int32_t uiErrorFormat = 4;
  int32_t eventLogErrorFormat = 1;
  std::vector<std::string> dependencies;
  std::string dependencyName;
  bool useEventLog = true;
  ServiceStatusHandle statusHandle = 0;
  uint32_t controlsAccepted;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t currentState = SERVICE_STOPPED;
  std::string serviceName;
  std::string displayName;
  std::string description;
  CEventLogWriter eventLog;
  std::mutex lock;  // guards the status fields and the registering of the handler
  bool flushRegistry = true;
  bool allowCommandLineOption = false;
  bool allowNameOption = false;
  bool allowDescriptionOption = false;
  bool allowDisplayNameOption = false;
  bool consoleOutput = false;
  std::string imagePath;
  // The file or directory an operation could not write, added to the
  // system's text of its error (for example "13, Permission denied:
  // /var/lib/vovoderoza/services"); empty when not known.
  std::string failurePath;
  // What the service's own start routine said when it ended before it ran
  // (the last -start that failed because of it); empty otherwise.
  std::string startFailureText;
  ServiceStatusHandle (*pRegisterServiceCtrlHandlerEx)(const std::string&, HandlerExFunction, void*, int&);

  // The process's arguments, program first (ParseCommandLine, DebugRun).
  // Empty: read from /proc/self/cmdline.
  std::vector<std::string> arguments;

  // The last constructed service object: the target of the trampolines.
  static CNTService* s_instance;

 protected:
  // Shows an error text: nothing when silent, standard output with -s,
  // standard error otherwise.
  void ShowError(const std::string& text, bool silent);
  // Boot start: writes / removes the systemd unit where it belongs.
  void InstallBootStart(const std::string& account);
  void RemoveBootStart();

 private:
  tagServiceStatus status_;  // guarded by `lock`
};

// Plain functions registered with the system, forwarding to s_instance.
void ServiceMainTrampoline(int argc, char** argv);
void HandlerTrampoline(uint32_t control);
uint32_t HandlerExTrampoline(uint32_t control, uint32_t eventType, void* eventData, void* context);
bool ConsoleCtrlTrampoline(uint32_t ctrlType);

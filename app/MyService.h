#pragma once
// The task service: its identity, its main loop (which keeps the service
// manager informed and pauses and resumes the application's long-lived
// threads), its reactions to control requests and its usage text.
//
// Threads: ServiceMain runs on the service's thread; OnStop, OnPause,
// OnContinue and OnUserDefinedRequest on the thread that takes control
// requests. They share only the atomic fields below. Pause handlers are
// called on the service's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/NTService.h"

class CMyService : public CNTService {
 public:
  CMyService();

  void ServiceMain(int argc, char** argv) override;
  void OnStop() override;
  void OnPause() override;
  void OnContinue() override;
  void OnUserDefinedRequest(uint32_t control) override;
  bool Install(std::string& errorText, int& errorCode) override;
  void ShowHelp() override;

  // The pause gate of one long-lived thread: `pause` stops its loop from
  // dispatching, `resume` lets it go on. Gates are paused and resumed in the
  // order they were added; a stop that comes while paused resumes them
  // before the main loop ends, so every thread can take its stop message.
  void AddPauseGate(std::function<void()> pause, std::function<void()> resume);

  // What a stop does besides ending the main loop: `onRequest` runs as soon
  // as the stop is requested (on the thread that takes control requests, so
  // it must not wait), `beforeStopped` once the main loop has ended, before
  // the service reports stopped: the service is stopped only when it is.
  void SetStopActions(std::function<void()> onRequest, std::function<void()> beforeStopped);

  // The main loop's poll interval stays within these bounds (ms).
  static constexpr uint32_t kMinPollInterval = 10;
  static constexpr uint32_t kMaxPollInterval = 60000;

  std::atomic<int32_t> stopRequested{0};
  std::atomic<int32_t> pauseRequested{0};
  std::atomic<uint32_t> pollInterval{1000};

 private:
  struct tagPauseGate {
    std::function<void()> pause;
    std::function<void()> resume;
  };
  void PauseGates(bool pause);

  std::mutex gatesLock_;  // guards gates_ and the stop actions
  std::vector<tagPauseGate> gates_;
  std::function<void()> onStopRequest_;
  std::function<void()> beforeStopped_;
};

// Looks for the installed service that runs this executable (`modulePath`).
// When the service manager started this process, the service it started is
// the one; otherwise the first installed service whose registered image path
// equals `modulePath` (without regard to case). On success the service
// object and `appServiceName` take its name, display name and event source
// name. Failures are logged and leave the names as they are.
bool FindInstalledName(CMyService& service, const std::string& modulePath, std::string& appServiceName);

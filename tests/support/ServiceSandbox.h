#pragma once
// A private service manager for a test: a system directory and a unit
// directory of its own (set in this process's environment, so the
// executables the test runs inherit them), and this process as the reaper of
// the detached service processes, which it ends and reaps when it goes.

#include <functional>
#include <string>
#include <vector>

#include "platform/ServiceTypes.h"
#include "tests/support/TestSupport.h"

class CServiceSandbox {
 public:
  CServiceSandbox();
  ~CServiceSandbox();
  CServiceSandbox(const CServiceSandbox&) = delete;
  CServiceSandbox& operator=(const CServiceSandbox&) = delete;

  tagServiceStatus Status(const std::string& serviceName) const;
  bool ProcessAlive(const std::string& serviceName) const;
  // Polls every 20 ms until `done` holds or `timeoutMs` passed.
  static bool WaitUntil(const std::function<bool()>& done, int timeoutMs);
  bool WaitForState(const std::string& serviceName, uint32_t state, int timeoutMs) const;
  bool WaitForProcessEnd(const std::string& serviceName, int timeoutMs) const;

  std::string systemDir;
  std::string unitDir;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

// Runs `program` with `args` and returns its exit status with what it wrote
// to standard output and standard error.
struct tagProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};
tagProgramOutput RunProgramCapture(const std::string& program, const std::vector<std::string>& args);

#pragma once
// A temporary installation folder for tests that read the service log:
// <root>/bin is the executable's directory, <root>/logs receives
// <root>/logs/Tessel_Task.log. Header-only: include it only in tests that
// link the log library.

#include <algorithm>
#include <string>
#include <vector>

#include "log/ServiceLog.h"
#include "tests/support/TestSupport.h"

class CTestLogFolder {
 public:
  CTestLogFolder() : root(dir.path()) {
    MakeDirs(root + "/bin");
    MakeDirs(root + "/logs");
    SetLogExecutableDir(root + "/bin");
    SetLogServiceName("Tessel_Task");
  }
  ~CTestLogFolder() { SetLogExecutableDir(""); }
  CTestLogFolder(const CTestLogFolder&) = delete;
  CTestLogFolder& operator=(const CTestLogFolder&) = delete;

  // The log's messages, time stamps and line ends removed.
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }
  bool LogHas(const std::string& message) const {
    auto lines = Log();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  TempDir dir;
  std::string root;
};

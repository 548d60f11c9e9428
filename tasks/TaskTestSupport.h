#pragma once
// Shared fixture pieces of the task tests: a log folder and a web root with
// PHP scripts written by the test.

#include <string>

#include "log/ServiceLog.h"
#include "tests/support/TestSupport.h"

// <root>/bin (the executable's directory), <root>/logs, <root>/webroot/task.
class CTaskTestFolder {
 public:
  CTaskTestFolder() : root(dir.path()) {
    MakeDirs(root + "/bin");
    MakeDirs(root + "/logs");
    MakeDirs(root + "/webroot/task");
    SetLogExecutableDir(root + "/bin");
  }
  ~CTaskTestFolder() { SetLogExecutableDir(""); }
  std::vector<std::string> Log() const { return ReadLogMessages(root + "/logs/Tessel_Task.log"); }
  // Writes <root>/webroot<relativePath> with `body` after "<?php\n".
  std::string WritePhp(const std::string& relativePath, const std::string& body) {
    std::string path = root + "/webroot" + relativePath;
    WriteFileText(path, "<?php\n" + body);
    return path;
  }

  TempDir dir;
  std::string root;
};

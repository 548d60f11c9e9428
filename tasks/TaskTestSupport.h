#pragma once
// Shared fixture pieces of the task tests: a log folder and a web root with
// PHP scripts written by the test.

#include <string>

#include "tests/support/TestLogFolder.h"

// <root>/bin (the executable's directory), <root>/logs, <root>/webroot/task.
class CTaskTestFolder : public CTestLogFolder {
 public:
  CTaskTestFolder() { MakeDirs(root + "/webroot/task"); }
  // Writes <root>/webroot<relativePath> with `body` after "<?php\n".
  std::string WritePhp(const std::string& relativePath, const std::string& body) {
    std::string path = root + "/webroot" + relativePath;
    WriteFileText(path, "<?php\n" + body);
    return path;
  }
};

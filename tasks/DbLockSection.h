#pragma once
// Runs a use of the shared database under DbLock. Should anything throw while
// the lock is held, the lock is released first, then the failure is logged
// as `failureLabel`, "：" and the exception's message (at most 255 bytes),
// for example "ReloadAllTask Lock MySQL异常：...", and the use ends.

#include <exception>
#include <mutex>
#include <string>

#include "db/DbLock.h"
#include "log/ServiceLog.h"
#include "util/StringUtil.h"

template <class Use>
void RunUnderDbLock(const char* failureLabel, Use&& use) {
  std::unique_lock lock(DbLock);
  try {
    use();
  } catch (const std::exception& e) {
    if (lock.owns_lock()) lock.unlock();
    std::string what(CutUtf8(e.what(), 255));
    WriteLog(1024, "%s：%s", failureLabel, what.c_str());
  }
}

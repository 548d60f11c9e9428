/*
 * Reads the UIDs seen within the last kOnlinePeriodSeconds, joins the plain decimal ones into one
 * comma list, and adds the period to each in a single update. OnlineTimeTick runs such an update
 * inside the shared database lock.
 */
#include "tasks/OnlineTime.h"

#include <string>

#include "db/DbConnection.h"
#include "tasks/DbLockSection.h"
#include "log/ServiceLog.h"

namespace {

bool IsPlainDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

void UpdateOnlineTime(CDbConnection& db) {
  std::string select =
      "select UID from USER_ONLINE where TIME>=UNIX_TIMESTAMP()-" + std::to_string(kOnlinePeriodSeconds) + ";";
  if (!db.Query(select)) {
    WriteLog(5012, "查询数据库失败(%s)", db.ErrorText().c_str());
    return;
  }
  std::string ids;
  while (MYSQL_ROW row = db.FetchRow()) {
    // A user seen twice is listed twice, but the IN list still matches that row once, so the
    // period is added once.
    if (!IsPlainDecimal(row[0])) continue;
    if (!ids.empty()) ids += ",";
    ids += row[0];
  }
  if (ids.empty()) return;

  std::string update = "update USER set ONLINE=ONLINE+" + std::to_string(kOnlinePeriodSeconds) +
                       " where UID in (" + ids + ");";
  if (!db.Execute(update)) WriteLog(5012, "更新在线时长失败(%s)", db.ErrorText().c_str());
}

void OnlineTimeTick(const std::function<void()>& update) {
  RunUnderDbLock("UpdateOnlineTime Lock MySQL异常", update);
}

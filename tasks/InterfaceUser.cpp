/*
 * Reads and renews the passwords of interface users in the EXT_USER table and keeps the
 * double-digested one in a mutex-guarded credentials object. A reload reads the stored password,
 * digests it twice, publishes it, and, when that digest equals the default mark, stores a new
 * password and reads once more. A new password is the MD5 of a text built from a draw seeded with
 * the time, a per-user constant and the time. The SmsRemind check follows the same loop without
 * publishing anything, comparing the stored text itself with its mark.
 */
#include "tasks/InterfaceUser.h"

#include <cstdint>

#include "db/DbConnection.h"
#include "log/FormatString.h"
#include "log/ServiceLog.h"
#include "util/Md5.h"

namespace {

constexpr const char* kExtUserCondition = "USER_ID='VovodeRoza' and USE_FLAG='1'";
constexpr const char* kSmsRemindCondition = "USER_ID='SmsRemind' and USE_FLAG='1'";

// Reads the stored password of the user that `condition` selects; false
// (logged) when the user cannot be read.
bool ReadStoredPassword(CDbConnection& db, const char* condition, std::string& password) {
  tagSqlParts parts;
  parts.columns = "`PASSWORD`";
  parts.table = "EXT_USER";
  parts.condition = condition;
  parts.tail1 = "";
  parts.tail2 = "";
  if (!db.Select(parts)) {
    WriteLog(5012, "查询接口用户错误(%s)", db.ErrorText().c_str());
    return false;
  }
  // Only the first row is used; a missing user, or one whose USE_FLAG is not '1', gives no row.
  MYSQL_ROW row = db.FetchRow();
  if (row == nullptr) {
    WriteLog(1024, "未查询到接口用户");
    return false;
  }
  // A NULL password column is read as an empty text.
  password = row[0] != nullptr ? row[0] : "";
  return true;
}

int RenewPassword(CDbConnection& db, const char* seedConstant, const char* condition, std::time_t now) {
  std::string password = NewInterfacePassword(seedConstant, now);
  // The new password is escaped before it goes between the quotes of the assignment.
  std::string assignment = "PASSWORD='" + db.Escape(password) + "'";
  tagSqlParts parts;
  parts.table = "EXT_USER";
  // `assignments` points into `assignment`, which stays alive until Update returns.
  parts.assignments = assignment.c_str();
  parts.condition = condition;
  if (!db.Update(parts)) {
    WriteLog(5012, "更新接口用户错误(%s)", db.ErrorText().c_str());
    return 0;
  }
  return 1;
}

}  // namespace

std::string CInterfaceCredentials::UserId() const {
  std::lock_guard guard(lock_);
  return userId_;
}

std::string CInterfaceCredentials::Password() const {
  std::lock_guard guard(lock_);
  return password_;
}

void CInterfaceCredentials::Set(const std::string& userId, const std::string& password) {
  std::lock_guard guard(lock_);
  userId_ = userId;
  password_ = password;
}

int DrawSeededRandom(unsigned seed) {
  std::uint32_t state = seed;
  // This is one step of the generator: the state wraps modulo 2^32 in uint32, and bits 16 to 30
  // give a value in 0..32767.
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

std::string NewInterfacePassword(const char* seedConstant, std::time_t now) {
  auto t = static_cast<std::uint32_t>(now);
  int r = DrawSeededRandom(t);
  std::string seedText = FormatString("%d+%s*%d+%lu", r, seedConstant, 2000, static_cast<unsigned long>(t));
  return CMD5().MD5hex(seedText);
}

int RenewExtUserPassword(CDbConnection& db, std::time_t now) {
  return RenewPassword(db, "DedizaDedo_QZ", kExtUserCondition, now);
}

int RenewSmsRemindPassword(CDbConnection& db, std::time_t now) {
  return RenewPassword(db, "DoroRuvez_QZ", kSmsRemindCondition, now);
}

int ReloadExtUser(CDbConnection& db, CInterfaceCredentials& credentials, const std::string& defaultMark) {
  // A renewal is followed by one more read; a second default (the update
  // did not take) is not renewed again until the next reload.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string stored;
    // After a renewal the second read may fail: the first one counted.
    if (!ReadStoredPassword(db, kExtUserCondition, stored)) return attempt == 0 ? 0 : 1;
    CMD5 md5;
    std::string password = md5.MD5hex(md5.MD5hex(stored));
    credentials.Set("VovodeRoza", password);
    // Only a default found on the first read leads to a renewal; a non-default password, or any
    // result of the second read, ends the loop.
    if (password != defaultMark || attempt == 1) break;
    // A refused renewal ends the loop with the credentials holding the default digest, and the
    // function still returns 1.
    if (RenewExtUserPassword(db) != 1) break;
  }
  return 1;
}

int CheckSmsRemindUser(CDbConnection& db, const std::string& defaultMark) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string stored;
    if (!ReadStoredPassword(db, kSmsRemindCondition, stored)) return attempt == 0 ? 0 : 1;
    // Unlike the reload, the stored text itself is compared with the mark, without digesting.
    if (stored != defaultMark || attempt == 1) break;
    if (RenewSmsRemindPassword(db) != 1) break;
  }
  return 1;
}

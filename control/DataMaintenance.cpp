#include "control/DataMaintenance.h"

#include <vector>

#include "control/ControlAnswers.h"
#include "control/SetList.h"
#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "util/SplitText.h"
#include "util/TextConvert.h"

namespace {

// The separators are given in GBK, the code page of the service's own texts;
// both are ASCII.
constexpr std::string_view kComma = ",";
constexpr std::string_view kFieldMark = "@^@";

std::vector<std::string> Pieces(const CDbConnection& db, std::string_view arguments, std::string_view separator) {
  std::vector<std::string> pieces;
  SplitText(arguments, db.CodePage(), separator, CP_GBK, pieces);
  return pieces;
}

// `value` between single quotes, escaped for the connection.
std::string Quoted(CDbConnection& db, std::string_view value) { return "'" + db.Escape(value) + "'"; }

std::string BadArguments() { return WireText(answers::kBadArguments); }

// Runs the update and answers for `command`.
std::string RunUpdate(CDbConnection& db, const std::string& command, const std::string& statement) {
  if (db.Execute(statement)) return std::string(answers::kOk);
  const std::string error = db.ErrorText();
  WriteLog(5012, "更新数据库失败(%s)(%s)", command.c_str(), error.c_str());
  return UpdateFailedAnswer(command);
}

}  // namespace

std::string UpdateOrg(CDbConnection& db, const std::string& command, std::string_view arguments) {
  const bool userRow = command == "SYSLOG_6" || command == "SYSLOG_7";
  const std::vector<std::string> pieces = Pieces(db, arguments, kComma);
  if (pieces.size() < (userRow ? 3u : 2u)) return BadArguments();
  const std::string statement =
      userRow ? "update USER set DEPT_ID=" + Quoted(db, pieces[1]) + ",NOT_LOGIN=" + Quoted(db, pieces[2]) +
                    " where USER_ID=" + Quoted(db, pieces[0]) + ";"
              : "update DEPARTMENT set DEPT_PARENT=" + Quoted(db, pieces[1]) + " where DEPT_ID=" +
                    Quoted(db, pieces[0]) + ";";
  return RunUpdate(db, command, statement);
}

std::string UpdateFileSort(CDbConnection& db, const std::string& command, std::string_view arguments) {
  const std::vector<std::string> pieces = Pieces(db, arguments, kFieldMark);
  if (pieces.size() < 2 || pieces[1].empty() || pieces[0].empty()) return BadArguments();
  // Read as UTF-8, where no byte of a multi-byte character can pass for a
  // quote or a backslash; each text goes back to the database's character
  // set before it is escaped.
  const int codePage = db.CodePage();
  std::vector<tagSetAssignment> assignments;
  if (!ParseSetList(DbTextToUtf8(pieces[1], codePage), assignments)) return BadArguments();
  const std::string setList = BuildSetList(
      assignments, [&](std::string_view utf8) { return db.Escape(Utf8ToDbText(utf8, codePage)); });
  return RunUpdate(db, command, "update FILE_SORT set " + setList + " where SORT_ID=" + Quoted(db, pieces[0]) + ";");
}

std::string UpdateUserPriv(CDbConnection& db, const std::string& command, std::string_view arguments) {
  const std::vector<std::string> pieces = Pieces(db, arguments, kComma);
  if (pieces.size() < 2 || pieces[1].empty() || pieces[0].empty()) return BadArguments();
  return RunUpdate(db, command,
                   "update USER_PRIV set PRIV_NO=" + Quoted(db, pieces[1]) + " where USER_PRIV=" +
                       Quoted(db, pieces[0]) + ";");
}

std::string UpdateInterface(CDbConnection& db, const std::string& command, std::string_view arguments) {
  const std::vector<std::string> pieces = Pieces(db, arguments, kFieldMark);
  if (pieces.size() < 2) {
    WriteLog(128, "参数不正确");
    return BadArguments();
  }
  return RunUpdate(db, command,
                   "update INTERFACE set IE_TITLE=" + Quoted(db, pieces[0]) + ",BANNER_TEXT=" +
                       Quoted(db, pieces[1]) + ";");
}

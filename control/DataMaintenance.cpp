/*
 * Turns a data-maintenance command and its arguments into one UPDATE statement and runs it on a
 * database connection. MaintenanceStatement picks a builder by command name. Each builder splits
 * the arguments at a comma or "@^@", refuses too few pieces or empty required ones, and puts every
 * value between quotes after the given escaper. RunMaintenance supplies the connection's code page
 * and Escape, executes the statement and maps refusal, success or failure to an answer text. The
 * four public handlers all forward to RunMaintenance, which dispatches on the command again, so a
 * handler given another handler's command builds that command's statement.
 */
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

// Both the arguments' code page and the separator's code page (CP_GBK) go to SplitText, and the
// pieces come back by value.
std::vector<std::string> Pieces(std::string_view arguments, int codePage, std::string_view separator) {
  std::vector<std::string> pieces;
  SplitText(arguments, codePage, separator, CP_GBK, pieces);
  return pieces;
}

std::optional<std::string> OrgStatement(const std::string& command, std::string_view arguments, int codePage,
                                        const SqlEscaper& quoted) {
  // SYSLOG_6 and SYSLOG_7 update a user row and need three pieces; SYSLOG_3 and SYSLOG_4 update a
  // department and need two. Extra pieces are ignored and empty ones pass. For example "u1,d2" is
  // refused for SYSLOG_6, but for SYSLOG_3 it gives update DEPARTMENT set DEPT_PARENT='d2' where
  // DEPT_ID='u1';
  const bool userRow = command == "SYSLOG_6" || command == "SYSLOG_7";
  const std::vector<std::string> pieces = Pieces(arguments, codePage, kComma);
  if (pieces.size() < (userRow ? 3u : 2u)) return std::nullopt;
  return userRow ? "update USER set DEPT_ID=" + quoted(pieces[1]) + ",NOT_LOGIN=" + quoted(pieces[2]) +
                       " where USER_ID=" + quoted(pieces[0]) + ";"
                 : "update DEPARTMENT set DEPT_PARENT=" + quoted(pieces[1]) + " where DEPT_ID=" + quoted(pieces[0]) +
                       ";";
}

// The bare escaper goes to BuildSetList for the assignment values; only SORT_ID is quoted here.
std::optional<std::string> FileSortStatement(std::string_view arguments, int codePage, const SqlEscaper& escape,
                                             const SqlEscaper& quoted) {
  const std::vector<std::string> pieces = Pieces(arguments, codePage, kFieldMark);
  if (pieces.size() < 2 || pieces[1].empty() || pieces[0].empty()) return std::nullopt;
  // Read as UTF-8, where no byte of a multi-byte character can pass for a
  // quote or a backslash; each text goes back to the database's character
  // set before it is escaped.
  std::vector<tagSetAssignment> assignments;
  // A set list that ParseSetList rejects is refused the same way as too few pieces.
  if (!ParseSetList(DbTextToUtf8(pieces[1], codePage), assignments)) return std::nullopt;
  const std::string setList =
      BuildSetList(assignments, [&](std::string_view utf8) { return escape(Utf8ToDbText(utf8, codePage)); });
  return "update FILE_SORT set " + setList + " where SORT_ID=" + quoted(pieces[0]) + ";";
}

std::optional<std::string> UserPrivStatement(std::string_view arguments, int codePage, const SqlEscaper& quoted) {
  const std::vector<std::string> pieces = Pieces(arguments, codePage, kComma);
  if (pieces.size() < 2 || pieces[1].empty() || pieces[0].empty()) return std::nullopt;
  return "update USER_PRIV set PRIV_NO=" + quoted(pieces[1]) + " where USER_PRIV=" + quoted(pieces[0]) + ";";
}

std::optional<std::string> InterfaceStatement(std::string_view arguments, int codePage, const SqlEscaper& quoted) {
  const std::vector<std::string> pieces = Pieces(arguments, codePage, kFieldMark);
  if (pieces.size() < 2) return std::nullopt;
  // There is no WHERE clause, so every INTERFACE row gets the same title and banner.
  return "update INTERFACE set IE_TITLE=" + quoted(pieces[0]) + ",BANNER_TEXT=" + quoted(pieces[1]) + ";";
}

// Builds and runs the statement of `command` and answers for it.
std::string RunMaintenance(CDbConnection& db, const std::string& command, std::string_view arguments) {
  const std::optional<std::string> statement =
      MaintenanceStatement(command, arguments, db.CodePage(), [&](std::string_view value) { return db.Escape(value); });
  if (!statement) {
    // Only INTERFACE_UPD logs refused arguments, with code 128; the other commands refuse without
    // a log line.
    if (command == "INTERFACE_UPD") WriteLog(128, "参数不正确");
    return WireText(answers::kBadArguments);
  }
  // Success of Execute is enough for "+OK", even when no row matched.
  if (db.Execute(*statement)) return std::string(answers::kOk);
  // The error text is read straight after the failed Execute, so it belongs to this statement. It
  // goes to the log with code 5012, while the answer names only the command.
  const std::string error = db.ErrorText();
  WriteLog(5012, "更新数据库失败(%s)(%s)", command.c_str(), error.c_str());
  return UpdateFailedAnswer(command);
}

}  // namespace

std::optional<std::string> MaintenanceStatement(const std::string& command, std::string_view arguments, int codePage,
                                                const SqlEscaper& escape) {
  // `value` between single quotes, escaped.
  const SqlEscaper quoted = [&](std::string_view value) { return "'" + escape(value) + "'"; };
  if (command == "SYSLOG_3" || command == "SYSLOG_4" || command == "SYSLOG_6" || command == "SYSLOG_7") {
    return OrgStatement(command, arguments, codePage, quoted);
  }
  if (command == "FILE_SORT_UPD") return FileSortStatement(arguments, codePage, escape, quoted);
  if (command == "USER_PRIV_UPD") return UserPrivStatement(arguments, codePage, quoted);
  if (command == "INTERFACE_UPD") return InterfaceStatement(arguments, codePage, quoted);
  // An unknown command gives no statement, and RunMaintenance answers that the same way as bad
  // arguments.
  return std::nullopt;
}

std::string UpdateOrg(CDbConnection& db, const std::string& command, std::string_view arguments) {
  return RunMaintenance(db, command, arguments);
}

std::string UpdateFileSort(CDbConnection& db, const std::string& command, std::string_view arguments) {
  return RunMaintenance(db, command, arguments);
}

std::string UpdateUserPriv(CDbConnection& db, const std::string& command, std::string_view arguments) {
  return RunMaintenance(db, command, arguments);
}

std::string UpdateInterface(CDbConnection& db, const std::string& command, std::string_view arguments) {
  return RunMaintenance(db, command, arguments);
}

#pragma once
// The control commands that write the web application's own tables. Each
// handler splits its arguments (in the database's character set) at its
// separator, checks the pieces, runs one fixed update and returns its answer
// as GBK bytes (ControlAnswers.h):
//   "+OK"                    the statement ran (whether or not a row matched);
//   "参数不正确"              too few pieces, a required piece empty, or (for
//                            the set list) not a plain list of assignments;
//   "更新数据库失败(<CMD>)"   the connection or the statement failed; the
//                            server's error text is logged.
// Every received value is escaped for the connection's character set before
// it goes between quotes, so nothing received can change what a statement
// does.
//
// REQUIRES: the caller holds DbLock for the whole call.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class CDbConnection;

// Returns a text escaped for use between single quotes in a statement.
using SqlEscaper = std::function<std::string(std::string_view)>;

// The statement the data-maintenance `command` (upper-cased) runs for
// `arguments` (in `codePage`, the database's), its values escaped by
// `escape`; none when the arguments are refused ("参数不正确") or the
// command is none of these.
std::optional<std::string> MaintenanceStatement(const std::string& command, std::string_view arguments, int codePage,
                                                const SqlEscaper& escape);

// "SYSLOG_3", "SYSLOG_4": DEPT_ID,DEPT_PARENT. "SYSLOG_6", "SYSLOG_7":
// USER_ID,DEPT_ID,NOT_LOGIN. Empty pieces are accepted.
std::string UpdateOrg(CDbConnection& db, const std::string& command, std::string_view arguments);

// "FILE_SORT_UPD": SORT_ID@^@<set list> (SetList.h), both not empty.
std::string UpdateFileSort(CDbConnection& db, const std::string& command, std::string_view arguments);

// "USER_PRIV_UPD": USER_PRIV,PRIV_NO, both not empty.
std::string UpdateUserPriv(CDbConnection& db, const std::string& command, std::string_view arguments);

// "INTERFACE_UPD": IE_TITLE@^@BANNER_TEXT, set in every row; empty texts
// are accepted.
std::string UpdateInterface(CDbConnection& db, const std::string& command, std::string_view arguments);

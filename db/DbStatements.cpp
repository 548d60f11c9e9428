// The statement helpers of the shared connection.
#include <chrono>
#include <cstring>
#include <vector>

#include "db/DbConnection.h"
#include "monitor/Metrics.h"

namespace {

// Maps a null part to empty text, so that a part left unset adds nothing to the statement.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Every statement passes here. The previous refusal text is cleared, the connection is made sure
// of and the names are set before anything is sent. The previous result is released first, so its
// rows never outlive a new statement. On success, `storeResult` keeps the rows; a statement
// without rows leaves `result` null.
bool CDbConnection::Run(const std::string& statement, bool storeResult) {
  refusal_.clear();
  if (!EnsureConnected()) return false;
  if (!SetNames()) return false;
  ReleaseResult();
  if (mysql_real_query(&handle, statement.data(), statement.size()) != 0) {
    CMetrics::Instance().DbStatementFailed();
    return false;
  }
  if (storeResult) result = mysql_store_result(&handle);
  CMetrics::Instance().DbAnswered(std::chrono::system_clock::now());
  return true;
}

bool CDbConnection::Select(const tagSqlParts& parts) {
  std::string statement = "select " + Text(parts.columns) + " from " + Text(parts.table) + " where " +
                          Text(parts.condition) + " " + Text(parts.tail1) + " " + Text(parts.tail2);
  // Refused statements are never sent; ErrorText then gives the refusal text.
  if (statement.size() > kStatementLimit) return Refuse("statement too long, not sent");
  return Run(statement, true);
}

bool CDbConnection::Update(const tagSqlParts& parts) {
  std::string statement = "update " + Text(parts.table) + " set " + Text(parts.assignments);
  // A null condition leaves out `where`, so every row of the table is updated.
  if (parts.condition != nullptr) statement += " where " + Text(parts.condition);
  if (statement.size() > kStatementLimit) return Refuse("statement too long, not sent");
  return Run(statement, false);
}

bool CDbConnection::Query(const std::string& statement) { return Run(statement, true); }

bool CDbConnection::Execute(const std::string& statement) { return Run(statement, false); }

MYSQL_ROW CDbConnection::FetchRow() {
  if (result == nullptr) return nullptr;
  // `row` is kept so that FetchLengths answers only for a fetched row.
  row = mysql_fetch_row(result);
  return row;
}

unsigned long* CDbConnection::FetchLengths() {
  return result != nullptr && row != nullptr ? mysql_fetch_lengths(result) : nullptr;
}

unsigned CDbConnection::NumFields() const { return result != nullptr ? mysql_num_fields(result) : 0; }

// The client character set is synced first, so that escaping follows the current code page. Each
// byte escapes to at most two bytes, plus a terminator: a 10-byte value needs 21. An error result
// of -1 gives empty text.
std::string CDbConnection::Escape(std::string_view value) {
  SyncClientCharset();
  std::vector<char> buffer(value.size() * 2 + 1);
  unsigned long n = mysql_real_escape_string(&handle, buffer.data(), value.data(), value.size());
  if (n == static_cast<unsigned long>(-1)) return std::string();
  return std::string(buffer.data(), n);
}

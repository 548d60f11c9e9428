#pragma once
// The one connection of the process to the web application's database.
//
// Thread safety: none inside. Every caller holds DbLock (db/DbLock.h) from its
// first call until it has read the last row and the error text it needs; the
// stored result and row are shared by all users. Start-up runs before any
// other thread exists and does not take the lock.
//
// Every statement goes: EnsureConnected (a ping, and at most one reconnect),
// SetNames ("SET NAMES <charset>;" before every statement, so the session
// speaks the database's character set even after the client library
// reconnected by itself), release of the previous result, the statement, and
// for statements with rows the storing of the new result.

#include <mysql.h>

#include <atomic>
#include <string>
#include <string_view>

#include "db/DbSettings.h"

// Parts of a select or an update. The helper copies nothing; a null pointer is
// "none".
struct tagSqlParts {
  const char* table = nullptr;
  const char* columns = nullptr;      // Select: select list
  const char* condition = nullptr;    // Select: required; Update: none for every row
  const char* assignments = nullptr;  // Update: set list
  const char* tail1 = nullptr;        // Select: appended after one blank
  const char* tail2 = nullptr;
};

// The character set a session needs for a database, from its CREATE
// DATABASE text: "gbk" when the text names gbk anywhere (also in the
// database's name), "utf8mb4" when it declares utf8mb4, otherwise "utf8"
// (utf8/utf8mb3 and every other character set).
std::string ConnectionCharset(std::string_view createText);

class CDbConnection {
 public:
  // `reconnectSettings` is read again at every reconnect; `codePage` receives
  // the code page of the database's text (936 or 65001). Both must outlive
  // the connection.
  CDbConnection(const tagDbSettings& reconnectSettings, std::atomic<int>& codePage);
  ~CDbConnection();
  CDbConnection(const CDbConnection&) = delete;
  CDbConnection& operator=(const CDbConnection&) = delete;

  // Opens the connection and prepares the session: character set detection,
  // "SET NAMES", 10-hour session time-outs. Logs a refused connect.
  bool Connect(tagDbSettings settings);
  // Pings; on failure reconnects once with the reconnect settings.
  bool EnsureConnected();
  // Pings only (the client library may reconnect by itself); nothing is
  // logged. True when the server answered.
  bool Ping();
  // Sends "SET NAMES <charsetName>;". Logs a refusal.
  bool SetNames();
  // Closes the connection if open and releases a stored result.
  void Close();

  // Statement helpers (caller holds DbLock). False when the connection could
  // not be made usable, the statement did not fit its buffer (it is then not
  // sent) or the server refused it; ErrorText() then says why.
  bool Select(const tagSqlParts& parts);
  bool Query(const std::string& statement);
  bool Execute(const std::string& statement);
  bool Update(const tagSqlParts& parts);
  // The next row of the stored result, or null when there is none.
  MYSQL_ROW FetchRow();
  // The byte length of each column of the row FetchRow gave last (a text
  // may hold NUL bytes); null when there is none.
  unsigned long* FetchLengths();
  // Number of columns of the stored result; 0 when there is none.
  unsigned NumFields() const;
  bool HasResult() const { return result != nullptr; }

  // `value` escaped for use between single quotes in a statement, for the
  // connection's character set: a quote, a backslash or a multi-byte
  // character in it can neither end the quoted text nor change the statement.
  std::string Escape(std::string_view value);

  // The error text of the last failed operation, in UTF-8.
  std::string ErrorText() const;
  // True when the last failure was the server's refusal of the statement
  // itself; false when the server could not be reached or did not answer
  // (the statement may then succeed once the connection is back).
  bool ServerRefused() const;

  bool IsConnected() const { return connected; }
  // Code page of the database's text: 936 (GBK) or 65001 (UTF-8).
  int CodePage() const { return codePage_.load(); }
  const std::string& CharsetName() const { return charsetName; }
  // The server's id of this session (for diagnostics and tests).
  unsigned long ThreadId();
  // Rows the last update changed.
  unsigned long long AffectedRows();
  // Rows the last update's condition matched, changed or not (an update that
  // sets what a row already holds matches it without changing it).
  unsigned long long MatchedRows();

  // Longest statements the helpers send: select/update built from parts, and
  // the short session statements.
  static constexpr size_t kStatementLimit = 4095;
  static constexpr size_t kShortStatementLimit = 127;

 private:
  void DetectCharset(const std::string& database);
  // Sends `statement` through the common steps; stores a result when
  // `storeResult`.
  bool Run(const std::string& statement, bool storeResult);
  void ReleaseResult();
  void CloseHandle();
  bool Refuse(const char* why);
  // Makes the client library's idea of the connection's character set (used
  // when escaping) match what SET NAMES told the server.
  void SyncClientCharset();

  bool connected = false;
  std::string charsetName = "gbk";
  MYSQL handle;
  MYSQL_RES* result = nullptr;
  MYSQL_ROW row = nullptr;

  bool handleOpen_ = false;
  bool closed_ = false;      // closed at shutdown: no statement reopens it  // `handle` is initialised (always, between calls)
  std::string refusal_;  // our own reason when a statement was not sent
  const tagDbSettings& reconnectSettings_;
  std::atomic<int>& codePage_;
};

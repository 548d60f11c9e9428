#include "db/DbConnection.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/FormatString.h"
#include "log/ServiceLog.h"
#include "monitor/Metrics.h"
#include "platform/SignalDispositions.h"
#include "util/TextConvert.h"

CDbConnection::CDbConnection(const tagDbSettings& reconnectSettings, std::atomic<int>& codePage)
    : reconnectSettings_(reconnectSettings), codePage_(codePage) {
  mysql_init(&handle);
  handleOpen_ = true;
  // The client library sets itself up with the first handle, and ignores
  // SIGPIPE from then on: a change of the process's signal handling.
  static std::once_flag announced;
  std::call_once(announced, ForgetSignalDispositions);
}

CDbConnection::~CDbConnection() {
  Close();
  CloseHandle();
}

void CDbConnection::CloseHandle() {
  ReleaseResult();
  if (handleOpen_) {
    mysql_close(&handle);
    handleOpen_ = false;
  }
}

void CDbConnection::ReleaseResult() {
  if (result != nullptr) {
    mysql_free_result(result);
    result = nullptr;
  }
  row = nullptr;
}

bool CDbConnection::Refuse(const char* why) {
  refusal_ = why;
  return false;
}

bool CDbConnection::Connect(tagDbSettings settings) {
  // The resources of the previous connection (its socket, a result stored
  // before the loss) are released before the handle is set up again.
  CloseHandle();
  mysql_init(&handle);
  handleOpen_ = true;
  closed_ = false;
  refusal_.clear();

  my_bool reconnect = 1;
  mysql_options(&handle, MYSQL_OPT_RECONNECT, &reconnect);
  // Without these a server that takes the connection and never answers
  // (stopped, or its host gone) keeps a statement waiting without end.
  struct {
    mysql_option option;
    unsigned seconds;
  } const timeouts[] = {{MYSQL_OPT_CONNECT_TIMEOUT, settings.connectTimeout},
                        {MYSQL_OPT_READ_TIMEOUT, settings.readTimeout},
                        {MYSQL_OPT_WRITE_TIMEOUT, settings.writeTimeout}};
  for (const auto& timeout : timeouts) {
    if (timeout.seconds != 0) mysql_options(&handle, timeout.option, &timeout.seconds);
  }

  if (mysql_real_connect(&handle, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                         settings.database.c_str(), settings.port, settings.socket, settings.clientFlags) == nullptr) {
    WriteLog(1024, "连接数据失败(%s)", ErrorText().c_str());
    return false;
  }
  DetectCharset(settings.database);
  if (!SetNames()) return false;
  if (!Execute("SET SESSION wait_timeout=36000")) {
    WriteLog(1024, "设置wait_timeout失败(%s)", ErrorText().c_str());
  }
  if (!Execute("SET SESSION interactive_timeout=36000")) {
    WriteLog(1024, "设置interactive_timeout失败(%s)", ErrorText().c_str());
  }
  connected = true;
  return true;
}

void CDbConnection::DetectCharset(const std::string& database) {
  std::string statement = "show create database " + database + ";";
  if (statement.size() > kShortStatementLimit) return;  // treated as a refused statement
  if (mysql_query(&handle, statement.c_str()) != 0) return;
  ReleaseResult();
  result = mysql_store_result(&handle);
  if (result == nullptr) return;
  row = mysql_fetch_row(result);
  if (row == nullptr || mysql_num_fields(result) < 2 || row[1] == nullptr) {
    ReleaseResult();
    return;
  }
  // The whole CREATE DATABASE text is examined, however long it is.
  unsigned long* lengths = mysql_fetch_lengths(result);
  std::string_view createText(row[1], lengths != nullptr ? lengths[1] : std::strlen(row[1]));
  charsetName = ConnectionCharset(createText);
  if (charsetName != "gbk") codePage_.store(CP_UTF8);
  ReleaseResult();
}

std::string ConnectionCharset(std::string_view createText) {
  if (createText.find("gbk") != std::string_view::npos) return "gbk";
  // A utf8mb4 database holds characters of four bytes (emoji), which MySQL's
  // three-byte "utf8" cannot carry: the session must speak utf8mb4 too, or
  // such a text is refused and compares with another collation.
  static constexpr std::string_view kClause = "CHARACTER SET ";
  size_t at = createText.find(kClause);
  if (at != std::string_view::npos) {
    std::string_view rest = createText.substr(at + kClause.size());
    std::string_view declared = rest.substr(0, rest.find_first_of(" */"));
    if (declared == "utf8mb4") return "utf8mb4";
  }
  return "utf8";
}

bool CDbConnection::SetNames() {
  std::string statement = "SET NAMES " + charsetName + ";";
  if (statement.size() > kShortStatementLimit) return Refuse("SET NAMES statement too long");
  if (mysql_query(&handle, statement.c_str()) != 0) {
    WriteLog(5012, "%s", ErrorText().c_str());
    return false;
  }
  SyncClientCharset();
  return true;
}

void CDbConnection::SyncClientCharset() {
  // The server now reads the session's text as charsetName. Escaping happens
  // on the client and must use the same character set, or a GBK character
  // whose second byte is a backslash would be escaped wrongly.
  const char* current = mysql_character_set_name(&handle);
  std::string wanted = charsetName == "utf8" ? "utf8mb3" : charsetName;
  if (current != nullptr && (charsetName == current || wanted == current)) return;
  if (const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_name(charsetName.c_str())) {
    handle.charset = info;
  }
}

bool CDbConnection::EnsureConnected() {
  if (closed_) return Refuse("connection closed");
  connected = mysql_ping(&handle) == 0;
  if (connected) {
    CMetrics::Instance().DbAnswered(std::chrono::system_clock::now());
    return true;
  }
  connected = Connect(reconnectSettings_);
  if (!connected) {
    CMetrics::Instance().DbStatementFailed();
    WriteLog(64, "重连MySQL服务器失败");
    return false;
  }
  CMetrics::Instance().DbReconnected();
  return true;
}

bool CDbConnection::Ping() {
  if (closed_) return false;
  if (mysql_ping(&handle) != 0) return false;
  CMetrics::Instance().DbAnswered(std::chrono::system_clock::now());
  return true;
}

void CDbConnection::Close() {
  if (connected) {
    connected = false;
    mysql_close(&handle);
    // Keep the handle initialised, so that the error text and escaping stay
    // usable; a later statement fails without reopening the connection.
    mysql_init(&handle);
    closed_ = true;
  }
  ReleaseResult();
}

std::string CDbConnection::ErrorText() const {
  if (!refusal_.empty()) return refusal_;
  const char* text = mysql_error(const_cast<MYSQL*>(&handle));
  return DbTextToUtf8(text != nullptr ? text : "", codePage_.load());
}

bool CDbConnection::ServerRefused() const {
  if (!refusal_.empty()) return false;
  // Errors of the client library (lost connection, time-out, cannot
  // connect) are numbered from 2000 on; below that the server answered.
  const unsigned number = mysql_errno(const_cast<MYSQL*>(&handle));
  return number != 0 && number < 2000;
}

unsigned long CDbConnection::ThreadId() { return mysql_thread_id(&handle); }

unsigned long long CDbConnection::AffectedRows() {
  my_ulonglong rows = mysql_affected_rows(&handle);
  return rows == static_cast<my_ulonglong>(-1) ? 0 : rows;
}

unsigned long long CDbConnection::MatchedRows() {
  // The server tells an update's matched rows in its information text:
  // "Rows matched: 1  Changed: 0  Warnings: 0".
  const char* info = mysql_info(&handle);
  unsigned long long matched = 0;
  if (info != nullptr && std::sscanf(info, "Rows matched: %llu", &matched) == 1) return matched;
  return AffectedRows();
}

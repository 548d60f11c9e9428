/*
 * Creates a uniquely named database on the test server for one test, loads the web tables fixture
 * into it and drops it in the destructor. One administrator connection, opened with automatic
 * reconnect and set to utf8mb4, serves every call; Exec and Rows ping it first so a restarted
 * server is reached again. The server time taken at creation bounds the general log rows
 * StatementsOf returns. Settings gives the server's settings with this database's name.
 */
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/TestSupport.h"

tagDbSettings TestServerSettings() {
  tagDbSettings settings;
  settings.host = RequiredEnv("VR_TEST_DB_HOST");
  // A missing port leaves RequiredEnv's empty string, which atoi turns into 0.
  settings.port = static_cast<unsigned>(std::atoi(RequiredEnv("VR_TEST_DB_PORT").c_str()));
  settings.user = RequiredEnv("VR_TEST_DB_USER");
  settings.password = RequiredEnv("VR_TEST_DB_PASSWORD");
  return settings;
}

std::string WebTablesFixture() { return ReadFileText(std::string(VR_FIXTURE_DIR) + "/web_tables.sql"); }

CTestDatabase::CTestDatabase(const std::string& charset, const std::string& nameHint)
    : CTestDatabase(TestServerSettings(), charset, nameHint) {}

CTestDatabase::CTestDatabase(const tagDbSettings& server, const std::string& charset, const std::string& nameHint)
    : server_(server) {
  static std::atomic<int> counter{0};
  // The pid keeps concurrent test processes apart and the shared counter keeps databases within
  // one process apart: pid 4242, first database, hint "login", charset gbk gives
  // vrt_4242_0_login_gbk, and an empty hint gives vrt_4242_0_gbk.
  name_ = "vrt_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + nameHint +
          (nameHint.empty() ? "" : "_") + charset;
  admin_ = mysql_init(nullptr);
  // The test may restart the server: the next statement reconnects (with
  // the database chosen below and the character set).
  my_bool reconnect = 1;
  mysql_options(admin_, MYSQL_OPT_RECONNECT, &reconnect);
  if (mysql_real_connect(admin_, server.host.c_str(), server.user.c_str(), server.password.c_str(), nullptr,
                         server.port, nullptr, 0) == nullptr) {
    ADD_FAILURE() << "cannot reach the test server: " << mysql_error(admin_);
    // No database is then created or selected; the destructor still closes the handle.
    return;
  }
  mysql_set_character_set(admin_, "utf8mb4");
  // Session ids start again when the server restarts; statements of this
  // test are those logged from now on.
  createdAt_ = Value("select now(6)");
  Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET " + charset);
  if (mysql_select_db(admin_, name_.c_str()) != 0) ADD_FAILURE() << "cannot use " << name_ << ": " << mysql_error(admin_);
  Exec(WebTablesFixture());
}

CTestDatabase::~CTestDatabase() {
  if (admin_ == nullptr) return;
  // The drop is only sent when the server answers the ping.
  if (mysql_ping(admin_) == 0) {
    std::string drop = "DROP DATABASE IF EXISTS `" + name_ + "`";
    mysql_query(admin_, drop.c_str());
  }
  mysql_close(admin_);
}

tagDbSettings CTestDatabase::Settings() const {
  tagDbSettings settings = server_;
  settings.database = name_;
  return settings;
}

void CTestDatabase::Exec(const std::string& sql) {
  mysql_ping(admin_);  // reconnects after a restart of the server
  size_t start = 0;
  while (start < sql.size()) {
    // Statements end at ";" followed by a line end, so a ";" inside a line does not split. The
    // next one starts at end + 1 and keeps its leading newline, which the blank check allows:
    // "A;\nB" gives "A" and "\nB".
    size_t end = sql.find(";\n", start);
    if (end == std::string::npos) end = sql.size();
    std::string statement = sql.substr(start, end - start);
    start = end + 1;
    // Skip statements made only of blanks and comment lines.
    bool empty = true;
    size_t pos = 0;
    while (pos < statement.size()) {
      size_t eol = statement.find('\n', pos);
      std::string line = statement.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      size_t first = line.find_first_not_of(" \t\r");
      // A line counts as content when its first non-blank characters are not "--".
      if (first != std::string::npos && line.compare(first, 2, "--") != 0) empty = false;
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    if (empty) continue;
    if (mysql_real_query(admin_, statement.data(), statement.size()) != 0) {
      ADD_FAILURE() << "statement refused: " << statement << "\n" << mysql_error(admin_);
      // The first refused statement stops the rest of the text from running.
      return;
    }
    // Any result set is fetched and freed so the connection can take the next statement.
    if (MYSQL_RES* res = mysql_store_result(admin_)) mysql_free_result(res);
  }
}

std::vector<std::vector<std::string>> CTestDatabase::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  mysql_ping(admin_);  // reconnects after a restart of the server
  if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "query refused: " << sql << "\n" << mysql_error(admin_);
    return rows;
  }
  MYSQL_RES* res = mysql_store_result(admin_);
  // A statement without a result set gives no rows.
  if (res == nullptr) return rows;
  unsigned fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      // Values are copied by their lengths, so embedded NUL bytes survive; SQL NULL becomes the
      // text "NULL", the same as a stored "NULL" string.
      values.push_back(row[i] == nullptr ? "NULL" : std::string(row[i], lengths[i]));
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(res);
  return rows;
}

std::string CTestDatabase::Value(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0];
}

void CTestDatabase::SetClientCharset(const std::string& charset) {
  if (mysql_set_character_set(admin_, charset.c_str()) != 0) {
    ADD_FAILURE() << "cannot set client character set " << charset << ": " << mysql_error(admin_);
  }
}

std::vector<std::string> CTestDatabase::StatementsOf(unsigned long threadId) {
  // Only Query rows of this session whose event_time compares at or after the now(6) text taken at
  // creation are returned.
  std::vector<std::string> statements;
  for (auto& row : Rows("select argument from mysql.general_log where thread_id=" + std::to_string(threadId) +
                        " and command_type='Query' and event_time>='" + createdAt_ + "'")) {
    statements.push_back(row[0]);
  }
  return statements;
}

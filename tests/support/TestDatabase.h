#pragma once
// A database of its own on the private test server (started by
// scripts/test.sh), created for one test from the web application's table
// fixture and dropped afterwards. The test connects to it with an
// administrator connection that speaks UTF-8 (utf8mb4), so that literals in
// tests are plain UTF-8 whatever the database's character set is.

#include <mysql.h>

#include <string>
#include <vector>

#include "db/DbSettings.h"

// Where the test server is: VR_TEST_DB_HOST, VR_TEST_DB_PORT, VR_TEST_DB_USER,
// VR_TEST_DB_PASSWORD. Fails the current test when they are missing.
tagDbSettings TestServerSettings();

class CTestDatabase {
 public:
  // `charset` is the database's default character set ("gbk", "utf8mb4");
  // `nameHint` becomes part of the database's name.
  explicit CTestDatabase(const std::string& charset, const std::string& nameHint = "");
  // The same on the server that `server` reaches (a CPrivateServer's).
  CTestDatabase(const tagDbSettings& server, const std::string& charset, const std::string& nameHint = "");
  ~CTestDatabase();
  CTestDatabase(const CTestDatabase&) = delete;
  CTestDatabase& operator=(const CTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Settings that reach this database as the test account.
  tagDbSettings Settings() const;

  // Runs statements (several, separated by ";" at line ends) and fails the
  // test when one is refused.
  void Exec(const std::string& sql);
  // Rows of a query, NULL as "NULL".
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // First column of the first row; "<no row>" when there is none.
  std::string Value(const std::string& sql);
  // Changes the administrator connection's character set (e.g. "binary" to
  // see stored bytes as they are).
  void SetClientCharset(const std::string& charset);

  // The statements this database's server received from session `threadId`
  // (the server keeps a general log in a table).
  std::vector<std::string> StatementsOf(unsigned long threadId);

 private:
  tagDbSettings server_;
  MYSQL* admin_ = nullptr;
  std::string name_;
  std::string createdAt_;  // the server's time when this database was made
};

// The web application's tables (SYS_PARA, TESSEL_TASK, EXT_USER, USER_ONLINE,
// USER, DEPARTMENT, FILE_SORT, USER_PRIV, INTERFACE) as statements.
std::string WebTablesFixture();

#pragma once
// Where the service finds its database and its PHP interpreter.
//
// Both come from Service.ini beside the executable ([PHP] PhpCmd, [MySQL]
// HOST, USER, PASSWORD, DBNAME, PORT). Each database item that Service.ini
// leaves empty (or a PORT of 0) is taken from the web application's own
// configuration file <installation root>/webroot/inc/qx_config.php, scanned as
// plain text for its $MYSQL_SERVER, $MYSQL_USER, $MYSQL_PASS and $MYSQL_DB
// assignments; what neither gives keeps the built-in default. Read once at
// start-up, on the main thread.

#include <istream>
#include <string>

#include "db/DbSettings.h"

// Scanner of the web application's configuration file with its defaults. The
// file is scanned at most until one scan has completed; a file that cannot be
// opened is tried again by the next item that needs it. A file that is not a
// regular file, or larger than 1 MiB, is not given (one log line).
class CWebConfigReader {
 public:
  explicit CWebConfigReader(std::string configPath);

  // Scans the file unless a scan already completed.
  void EnsureLoaded();
  // Scans the lines of `in` to its end (what EnsureLoaded does with the
  // file) and marks the reader loaded.
  void Scan(std::istream& in);

  bool loaded = false;
  std::string configPath;
  std::string host = "localhost";
  unsigned port = 3336;
  std::string user = "root";
  std::string password = "kqzt514";
  std::string database = "KR_QX";

  // Lines longer than this are skipped whole; a skipped line that holds
  // one of the four settings is logged.
  static constexpr size_t kLineLimit = 255;

 private:
  void ScanLine(std::string_view line);
  void LogSkippedLine(std::string_view line) const;
};

// Logs one line and returns true when `path` exists but will not be read:
// not a regular file, or larger than 1 MiB. It then counts as not given.
bool LogUnreadableConfigFile(const std::string& path);

// The configuration file of the web application for an executable at
// `modulePath`: the parent of the executable's directory + /webroot/inc/qx_config.php.
std::string WebConfigPath(const std::string& modulePath);

// The PHP command: [PHP] PhpCmd of `profileFile`, or <exeDir>/php when empty,
// trimmed.
std::string ReadPhpCommand(const std::string& profileFile, const std::string& exeDir);

// The bug-report endpoint: [BugReport] URL of `profileFile`, trimmed; empty
// when not configured (crash dumps are then not sent anywhere).
std::string ReadBugReportUrl(const std::string& profileFile);

// Where the health and metrics endpoint listens: [Metrics] Listen of
// `profileFile` ("127.0.0.1:9710"), trimmed; empty when not configured (the
// endpoint is then off).
std::string ReadMetricsListen(const std::string& profileFile);

// Days of run history kept: [History] KeepDays of `profileFile`, 30 when not
// given, at least 1.
int ReadHistoryKeepDays(const std::string& profileFile);

// [CrashDump] MaxFiles: how many crash dumps are kept (default 20; a value
// below 1 is 1).
int ReadMaxDumpFiles(const std::string& profileFile);

// One warning line when `profileFile` holds the database password ([MySQL]
// PASSWORD, not empty) and users other than its owner and group may read
// it. The start goes on. True when the line was written.
bool WarnReadablePassword(const std::string& profileFile);

// Fills `settings` from `profileFile`, falling back item by item to the web
// application's configuration file and the defaults. False (with a log line
// naming the item) when a text item is longer than kDbSettingTextLimit bytes:
// the service then does not connect at all rather than with a cut value.
bool ReadDbSettings(tagDbSettings& settings, const std::string& profileFile, const std::string& modulePath);

// The client time-outs of the database connection in seconds: [MySQL]
// ConnectTimeout, ReadTimeout and WriteTimeout of `profileFile`. A missing
// value, or one outside 1..kLongestDbTimeout, is kDefaultDbTimeout.
void ReadDbTimeouts(tagDbSettings& settings, const std::string& profileFile);
inline constexpr long long kLongestDbTimeout = 86400;

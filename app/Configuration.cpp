/*
 * Gathers the MySQL connection settings and a few service options from the profile file, with the
 * web application's PHP config as fallback. ReadDbSettings reads the profile first and touches
 * CWebConfigReader only when HOST, USER, PASSWORD or DBNAME is empty or PORT is zero; the reader
 * then reads the file once through ReadConfigFile and scans it line by line for $MYSQL_
 * assignments. Values from either source are checked for length and port range before anything is
 * stored, and time-outs are read last.
 */
#include "app/Configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "crash/DumpCap.h"
#include "log/ServiceLog.h"
#include "platform/ConfigFile.h"
#include "platform/FileSystem.h"
#include "platform/ProfileReader.h"
#include "util/StringUtil.h"

namespace {

// The quoted value of an assignment line: after the first quote character up
// to the next one; empty when the line has fewer than two.
std::string QuotedValue(std::string_view line) {
  size_t doubleQuote = line.find('"');
  size_t singleQuote = line.find('\'');
  char quote = '"';
  // The earlier of the two quote kinds wins, so $MYSQL_PASS = 'a"b'; yields a"b, while a line with
  // only double quotes uses them.
  if (doubleQuote == std::string_view::npos || (singleQuote != std::string_view::npos && singleQuote < doubleQuote)) {
    quote = '\'';
  }
  size_t open = line.find(quote);
  if (open == std::string_view::npos) return std::string();
  size_t close = line.find(quote, open + 1);
  if (close == std::string_view::npos) return std::string();
  return std::string(line.substr(open + 1, close - open - 1));
}

// The decimal number at the start of `text`; 0 when it does not begin with a
// digit.
unsigned LeadingPort(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  long long value = LeadingInteger(text);
  // The cap keeps a huge number from wrapping to a small valid port; ReadDbSettings then refuses
  // anything above 65535.
  return value > UINT_MAX ? UINT_MAX : static_cast<unsigned>(value);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

CWebConfigReader::CWebConfigReader(std::string path) : configPath(std::move(path)) {}

void CWebConfigReader::EnsureLoaded() {
  // Missing leaves `loaded` false, so each later call reads the file again.
  if (loaded) return;
  std::string content;
  switch (ReadConfigFile(configPath, content)) {
    case ConfigFileRead::Missing:
      return;  // tried again by the next item
    case ConfigFileRead::NotRegular:
    case ConfigFileRead::TooLarge:
      // Not given: the defaults stand, and the file is not tried again.
      LogUnreadableConfigFile(configPath);
      loaded = true;
      return;
    case ConfigFileRead::Read:
      break;
  }
  std::istringstream in(content);
  Scan(in);
}

void CWebConfigReader::Scan(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line is dropped even when it holds a wanted value, so that item keeps its
    // earlier or default value.
    if (line.size() > kLineLimit) {
      LogSkippedLine(line);
      continue;
    }
    ScanLine(line);
  }
  loaded = true;
}

void CWebConfigReader::LogSkippedLine(std::string_view line) const {
  std::string_view text = TrimView(line);
  // Only lines for the four database items are worth a log entry; one entry per skipped line.
  for (const char* name : {"$MYSQL_SERVER", "$MYSQL_USER", "$MYSQL_PASS", "$MYSQL_DB"}) {
    if (!StartsWith(text, name)) continue;
    WriteLog(1024, "%s中%s所在的行超过%zu字节，已跳过，该项不生效", configPath.c_str(), name, kLineLimit);
    return;
  }
}

void CWebConfigReader::ScanLine(std::string_view rawLine) {
  std::string_view line = TrimView(rawLine);
  // Matching is on the trimmed start of the line, so a commented-out assignment is ignored, and a
  // later assignment of the same item overrides an earlier one.
  if (StartsWith(line, "$MYSQL_SERVER")) {
    std::string value = QuotedValue(line);
    // "db:3307" gives host db and port 3307; "db:" or "db:x" gives port 0, the library default.
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
      // A host alone: the client library's default port.
      host = value;
      port = 0;
    } else {
      host = value.substr(0, colon);
      port = LeadingPort(std::string_view(value).substr(colon + 1));
    }
  } else if (StartsWith(line, "$MYSQL_USER")) {
    user = QuotedValue(line);
  } else if (StartsWith(line, "$MYSQL_PASS")) {
    password = QuotedValue(line);
  } else if (StartsWith(line, "$MYSQL_DB")) {
    database = QuotedValue(line);
  }
}

// Reads the file again to learn why it could not be used; true only for the two cases it logged.
bool LogUnreadableConfigFile(const std::string& path) {
  std::string content;
  switch (ReadConfigFile(path, content)) {
    case ConfigFileRead::NotRegular:
      WriteLog(1024, "配置文件(%s)不是普通文件，未读取", path.c_str());
      return true;
    case ConfigFileRead::TooLarge:
      WriteLog(1024, "配置文件(%s)超过%zu字节，未读取", path.c_str(), kConfigFileLimit);
      return true;
    case ConfigFileRead::Missing:
    case ConfigFileRead::Read:
      break;
  }
  return false;
}

std::string WebConfigPath(const std::string& modulePath) {
  return ParentPath(ParentPath(modulePath)) + "/webroot/inc/qx_config.php";
}

std::string ReadPhpCommand(const std::string& profileFile, const std::string& exeDir) {
  std::string command = GetPrivateProfileString("PHP", "PhpCmd", "", profileFile);
  // The fallback is chosen before trimming, so only a truly empty PhpCmd gives the php beside the
  // executable.
  if (command.empty()) command = exeDir + "/php";
  return Trim(command);
}

std::string ReadBugReportUrl(const std::string& profileFile) {
  return Trim(GetPrivateProfileString("BugReport", "URL", "", profileFile));
}

std::string ReadMetricsListen(const std::string& profileFile) {
  return Trim(GetPrivateProfileString("Metrics", "Listen", "", profileFile));
}

int ReadHistoryKeepDays(const std::string& profileFile) {
  long long days = GetPrivateProfileInt("History", "KeepDays", 30, profileFile);
  // Out-of-range values are clamped, not replaced: 0 becomes 1 and 50000 becomes 36500.
  return days < 1 ? 1 : days > 36500 ? 36500 : static_cast<int>(days);
}

int ReadMaxDumpFiles(const std::string& profileFile) {
  long long count = GetPrivateProfileInt("CrashDump", "MaxFiles", kDefaultMaxDumpFiles, profileFile);
  return count < 1 ? 1 : count > 100000 ? 100000 : static_cast<int>(count);
}

bool WarnReadablePassword(const std::string& profileFile) {
  struct stat info;
  // No warning when the file cannot be stat'ed or others cannot read it.
  if (::stat(profileFile.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) return false;
  // A readable file without a password in it is not worth a warning.
  if (GetPrivateProfileString("MySQL", "PASSWORD", "", profileFile).empty()) return false;
  WriteLog(1024, "警告：%s中有数据库密码，但所有用户都可以读取它（权限%04o），请执行 chmod o-r %s", profileFile.c_str(),
           static_cast<unsigned>(info.st_mode & 07777), profileFile.c_str());
  return true;
}

bool ReadDbSettings(tagDbSettings& settings, const std::string& profileFile, const std::string& modulePath) {
  std::string host = GetPrivateProfileString("MySQL", "HOST", "", profileFile);
  std::string user = GetPrivateProfileString("MySQL", "USER", "", profileFile);
  std::string password = GetPrivateProfileString("MySQL", "PASSWORD", "", profileFile);
  std::string database = GetPrivateProfileString("MySQL", "DBNAME", "", profileFile);
  // 0 means not given here and sends the port to the web config below.
  long long port = GetPrivateProfileInt("MySQL", "PORT", 0, profileFile);

  CWebConfigReader reader(WebConfigPath(modulePath));
  struct Item {
    const char* name;
    std::string& value;
    const std::string& fallback;
  };
  // The fallbacks are references to the reader's fields, read only after EnsureLoaded has filled
  // them.
  Item items[] = {{"HOST", host, reader.host},
                  {"USER", user, reader.user},
                  {"PASSWORD", password, reader.password},
                  {"DBNAME", database, reader.database}};
  for (Item& item : items) {
    if (!item.value.empty()) continue;
    reader.EnsureLoaded();
    item.value = item.fallback;
  }
  if (port == 0) {
    reader.EnsureLoaded();
    port = reader.port;
  }
  for (const Item& item : items) {
    // Checked after the fallback, so an overlong value from either file refuses the connection.
    if (item.value.size() > kDbSettingTextLimit) {
      WriteLog(1024, "MySQL参数%s的值超过%zu字节，不能连接MySQL服务器，请检查Service.ini或qx_config.php", item.name,
               kDbSettingTextLimit);
      return false;
    }
  }
  // A negative profile PORT, or a web config port above 65535 (including the UINT_MAX cap), ends
  // here.
  if (port < 0 || port > 65535) {
    WriteLog(1024, "MySQL参数PORT的值(%lld)不正确，不能连接MySQL服务器，请检查Service.ini或qx_config.php", port);
    return false;
  }
  settings.host = host;
  settings.user = user;
  settings.password = password;
  settings.database = database;
  settings.port = static_cast<unsigned>(port);
  settings.socket = nullptr;
  settings.clientFlags = 0;
  // Time-outs are read only once the connection values have passed their checks.
  ReadDbTimeouts(settings, profileFile);
  return true;
}

void ReadDbTimeouts(tagDbSettings& settings, const std::string& profileFile) {
  struct {
    const char* key;
    unsigned& seconds;
  } const items[] = {{"ConnectTimeout", settings.connectTimeout},
                     {"ReadTimeout", settings.readTimeout},
                     {"WriteTimeout", settings.writeTimeout}};
  for (const auto& item : items) {
    long long seconds = GetPrivateProfileInt("MySQL", item.key, kDefaultDbTimeout, profileFile);
    // No time-out at all would let a silent server hold every thread.
    item.seconds = seconds < 1 || seconds > kLongestDbTimeout ? kDefaultDbTimeout : static_cast<unsigned>(seconds);
  }
}

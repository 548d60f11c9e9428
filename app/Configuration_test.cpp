/*
 * Tests the start-up configuration readers against a throwaway installation made for each test.
 * Covered are ReadDbSettings, which merges Service.ini with the web application's qx_config.php
 * and the defaults, the line rules of CWebConfigReader, the length and port checks that refuse a
 * connection, the time-out defaults, and LogUnreadableConfigFile for special or oversized files.
 * Each test writes its files with WriteFileText, calls a reader and compares the fields or the
 * lines logged to <root>/logs/Tessel_Task.log.
 */
#include "app/Configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "log/ServiceLog.h"
#include "tests/support/TestSupport.h"

namespace {

// An installation: <root>/bin/VovodeRoza, <root>/webroot/inc/qx_config.php.
class ConfigurationTest : public ::testing::Test {
 protected:
  // The directories mirror an installation so that WebConfigPath(modulePath), the parent of bin
  // plus /webroot/inc/qx_config.php, names exactly `config`.
  void SetUp() override {
    root = dir.path();
    MakeDirs(root + "/bin");
    MakeDirs(root + "/logs");
    MakeDirs(root + "/webroot/inc");
    modulePath = root + "/bin/VovodeRoza";
    ini = root + "/bin/Service.ini";
    config = root + "/webroot/inc/qx_config.php";
    // Points the service log at this installation, which is why the tests read their log lines
    // from <root>/logs; TearDown clears it again before the TempDir member is destroyed.
    SetLogExecutableDir(root + "/bin");
  }
  void TearDown() override { SetLogExecutableDir(""); }

  TempDir dir;
  std::string root, modulePath, ini, config;
};

// Uses CR LF line ends, both quote styles and a host with a port, so one file exercises the
// trimming, the quote rule and the host:port split.
const char* kStandardConfig =
    "<?php\r\n"
    "$MYSQL_SERVER=\"127.0.0.1:3336\";\r\n"
    "$MYSQL_USER = 'root';\r\n"
    "$MYSQL_PASS = \"p@ss'word\";\r\n"
    "$MYSQL_DB = \"KR_QX\";\r\n"
    "?>\r\n";

}  // namespace

// With no Service.ini every database item falls back to the file: "db.local:3310" splits at the
// colon into host db.local and port 3310.
TEST_F(ConfigurationTest, WithoutServiceIniTheWebConfigurationGivesEverything) {
  WriteFileText(config,
                "<?php\n$MYSQL_SERVER=\"db.local:3310\";\n$MYSQL_USER = 'webuser';\n"
                "$MYSQL_PASS = \"p@ss'word\";\n$MYSQL_DB = \"QX_DB\";\n");
  tagDbSettings settings;
  ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.host, "db.local");
  EXPECT_EQ(settings.port, 3310u);
  EXPECT_EQ(settings.user, "webuser");
  EXPECT_EQ(settings.password, "p@ss'word");
  EXPECT_EQ(settings.database, "QX_DB");
  EXPECT_EQ(settings.socket, nullptr);
  EXPECT_EQ(settings.clientFlags, 0u);
  // An empty PhpCmd falls back to <exeDir>/php.
  EXPECT_EQ(ReadPhpCommand(ini, root + "/bin"), root + "/bin/php");
}

TEST_F(ConfigurationTest, ServiceIniItemsWinAndTheRestFallsBackItemByItem) {
  // PhpCmd is trimmed of its outer blanks only; the quotes and the -n stay, as in the expectation
  // below.
  WriteFileText(ini, "[MySQL]\nHOST=10.0.0.5\nPORT=3307\n[PHP]\nPhpCmd=  \"/usr/bin/php\" -n  \n");
  tagDbSettings settings;
  // No configuration file: the built-in defaults.
  ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.host, "10.0.0.5");
  EXPECT_EQ(settings.port, 3307u);
  EXPECT_EQ(settings.user, "root");
  EXPECT_EQ(settings.password, "kqzt514");
  EXPECT_EQ(settings.database, "KR_QX");
  EXPECT_EQ(ReadPhpCommand(ini, root + "/bin"), "\"/usr/bin/php\" -n");

  // With the file, the items Service.ini leaves out come from it.
  WriteFileText(config, kStandardConfig);
  // The same settings object is filled again, so each call must overwrite every item rather than
  // keep the previous run's values.
  ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.host, "10.0.0.5");
  EXPECT_EQ(settings.port, 3307u);
  EXPECT_EQ(settings.password, "p@ss'word");

  // A complete Service.ini needs no configuration file; PORT=0 counts as not given.
  WriteFileText(ini, "[MySQL]\nHOST=h\nUSER=u\nPASSWORD=p\nDBNAME=d\nPORT=0\n");
  // Here qx_config.php still holds kStandardConfig, whose port 3336 equals the built-in default.
  ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.host, "h");
  EXPECT_EQ(settings.user, "u");
  EXPECT_EQ(settings.password, "p");
  EXPECT_EQ(settings.database, "d");
  EXPECT_EQ(settings.port, 3336u);
}

// Each case scans its own text with a fresh reader; fields a case does not set must keep the
// defaults. For example "$MYSQL_DB = \"x\" . 'y';" gives x, because the value runs from the first
// quote character to the next one of the same kind.
TEST_F(ConfigurationTest, ScanRulesOfTheWebConfigurationFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    unsigned port;
    std::string user;
    std::string password;
    std::string database;
  } cases[] = {
      {"longer names match too",
       "$MYSQL_DBNAME='db1';\n$MYSQL_PASSWORD='pw1';\n$MYSQL_USERNAME='us1';\n", "localhost", 3336, "us1", "pw1", "db1"},
      {"the first quote character decides",
       "$MYSQL_USER = 'a\"b';\n$MYSQL_PASS = \"c'd\";\n$MYSQL_DB = \"x\" . 'y';\n", "localhost", 3336, "a\"b", "c'd", "x"},
      {"the last matching line wins",
       "$MYSQL_DB = 'first';\n$MYSQL_DB = 'second';\n", "localhost", 3336, "root", "kqzt514", "second"},
      {"comments are not recognised, // lines do not match",
       "/*\n$MYSQL_USER='in_comment';\n*/\n// $MYSQL_PASS='commented';\n# $MYSQL_DB='hash';\n", "localhost", 3336,
       "in_comment", "kqzt514", "KR_QX"},
      {"fewer than two quotes give an empty value", "$MYSQL_USER = 'open;\n", "localhost", 3336, "", "kqzt514",
       "KR_QX"},
      {"a host alone uses the client's default port", "$MYSQL_SERVER = \"dbhost\";\n", "dbhost", 0, "root",
       "kqzt514", "KR_QX"},
      {"a port that is not a number is 0", "$MYSQL_SERVER = \"dbhost:abc\";\n", "dbhost", 0, "root", "kqzt514",
       "KR_QX"},
      {"lines over 255 characters are skipped whole",
       "$MYSQL_USER = '" + std::string(300, 'u') + "';\n$MYSQL_DB = 'ok';\n", "localhost", 3336, "root", "kqzt514",
       "ok"},
      {"leading blanks and CR LF are trimmed", "   $MYSQL_SERVER='h:1';\r\n", "h", 1, "root", "kqzt514", "KR_QX"},
      {"no line end at the end of the file", "$MYSQL_DB='last'", "localhost", 3336, "root", "kqzt514", "last"},
  };
  // A new reader per case, so neither `loaded` nor a value from the previous case carries over.
  for (const Case& c : cases) {
    WriteFileText(config, c.text);
    CWebConfigReader reader(config);
    reader.EnsureLoaded();
    EXPECT_TRUE(reader.loaded) << c.name;
    EXPECT_EQ(reader.host, c.host) << c.name;
    EXPECT_EQ(reader.port, c.port) << c.name;
    EXPECT_EQ(reader.user, c.user) << c.name;
    EXPECT_EQ(reader.password, c.password) << c.name;
    EXPECT_EQ(reader.database, c.database) << c.name;
  }
}

// A failed open leaves `loaded` false and the defaults in place, so the second EnsureLoaded scans
// the file written in between.
TEST_F(ConfigurationTest, AMissingFileIsTriedAgainByTheNextItem) {
  CWebConfigReader reader(config);
  reader.EnsureLoaded();
  EXPECT_FALSE(reader.loaded);
  EXPECT_EQ(reader.user, "root");
  WriteFileText(config, "$MYSQL_USER='late';\n");
  reader.EnsureLoaded();
  EXPECT_TRUE(reader.loaded);
  EXPECT_EQ(reader.user, "late");
}

// A DBNAME of 128 bytes is one over the limit: the call fails before touching `settings`, so the
// host set beforehand survives.
TEST_F(ConfigurationTest, ValuesLongerThan127BytesAreRefusedNotCut) {
  tagDbSettings settings;
  settings.host = "before";
  WriteFileText(ini, "[MySQL]\nHOST=h\nDBNAME=" + std::string(128, 'd') + "\n");
  EXPECT_FALSE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.host, "before");
  auto log = ReadLogMessages(root + "/logs/Tessel_Task.log");
  // Exactly one log line, naming the item that was too long.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "MySQL参数DBNAME的值超过127字节，不能连接MySQL服务器，请检查Service.ini或qx_config.php");

  // 127 bytes fit, also from the configuration file.
  WriteFileText(ini, "[MySQL]\nHOST=h\nDBNAME=" + std::string(127, 'd') + "\n");
  // PASSWORD is missing from Service.ini, so the 127-byte password comes from the file and the
  // limit applies to both sources.
  WriteFileText(config, "$MYSQL_PASS='" + std::string(127, 'p') + "';\n");
  ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
  EXPECT_EQ(settings.database.size(), 127u);
  EXPECT_EQ(settings.password.size(), 127u);

  WriteFileText(config, "$MYSQL_PASS='" + std::string(128, 'p') + "';\n");
  EXPECT_FALSE(ReadDbSettings(settings, ini, modulePath));

  WriteFileText(config, kStandardConfig);
  // 70000 is beyond the TCP port range; the refusal's log line quotes the value.
  WriteFileText(ini, "[MySQL]\nHOST=h\nPORT=70000\n");
  EXPECT_FALSE(ReadDbSettings(settings, ini, modulePath));
  log = ReadLogMessages(root + "/logs/Tessel_Task.log");
  EXPECT_EQ(log.back(), "MySQL参数PORT的值(70000)不正确，不能连接MySQL服务器，请检查Service.ini或qx_config.php");
}

// 60 seconds stands in for a missing, zero, negative or unreadable value; 86400 equals
// kLongestDbTimeout and is kept, while 86401 falls back.
TEST_F(ConfigurationTest, DatabaseTimeOutsComeFromServiceIniWithAMinuteForWhatIsMissingOrUnusable) {
  struct Case {
    const char* lines;
    unsigned connect, read, write;
  } const cases[] = {
      {"", 60, 60, 60},
      {"ConnectTimeout=5\nReadTimeout=600\nWriteTimeout=30\n", 5, 600, 30},
      // 0 would wait without end; negative, unreadable and absurd values too.
      {"ConnectTimeout=0\nReadTimeout=-3\nWriteTimeout=abc\n", 60, 60, 60},
      {"ReadTimeout=86400\nWriteTimeout=86401\n", 60, 86400, 60},
  };
  for (const Case& c : cases) {
    // A complete [MySQL] section, so the time-outs are the only thing that varies between cases.
    WriteFileText(ini, std::string("[MySQL]\nHOST=h\nUSER=u\nPASSWORD=p\nDBNAME=d\nPORT=1\n") + c.lines);
    tagDbSettings settings;
    ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath));
    EXPECT_EQ(settings.connectTimeout, c.connect) << c.lines;
    EXPECT_EQ(settings.readTimeout, c.read) << c.lines;
    EXPECT_EQ(settings.writeTimeout, c.write) << c.lines;
  }
}

// Each case makes both Service.ini and qx_config.php the same kind of unreadable file.
TEST_F(ConfigurationTest, ConfigurationFilesThatAreNotPlainSmallFilesAreNotGivenWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string logLine;  // "%s" for the path
  } const cases[] = {
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "配置文件(%s)不是普通文件，未读取"},
      {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "配置文件(%s)不是普通文件，未读取"},
      {"larger than 1 MiB",
       [](const std::string& p) {
         // The oversized file holds settings that would change the host if it were read, so the
         // expected defaults show that the size check comes before any scan.
         WriteFileText(p, "[MySQL]\nHOST=big\n$MYSQL_SERVER='big:1';\n" + std::string(1024 * 1024, ';'));
       },
       "配置文件(%s)超过1048576字节，未读取"},
  };
  for (const Case& c : cases) {
    // Clearing the files and the log gives each case a log with only its own lines.
    std::filesystem::remove(ini);
    std::filesystem::remove(config);
    std::filesystem::remove(root + "/logs/Tessel_Task.log");
    c.make(ini);
    c.make(config);
    // Puts the path into the case's log template in place of %s.
    auto line = [&](const std::string& path) {
      std::string text = c.logLine;
      return text.replace(text.find("%s"), 2, path);
    };

    // Service.ini: one line at start-up, then it reads as missing.
    EXPECT_TRUE(LogUnreadableConfigFile(ini)) << c.name;
    // qx_config.php: one line however many items need it; the defaults stand.
    tagDbSettings settings;
    ASSERT_TRUE(ReadDbSettings(settings, ini, modulePath)) << c.name;
    EXPECT_EQ(settings.host, "localhost") << c.name;
    EXPECT_EQ(settings.port, 3336u) << c.name;
    EXPECT_EQ(settings.user, "root") << c.name;
    EXPECT_EQ(settings.database, "KR_QX") << c.name;
    // Service.ini was already reported by LogUnreadableConfigFile, and reading PhpCmd from it adds
    // no line; the expected log has one line per file.
    EXPECT_EQ(ReadPhpCommand(ini, root + "/bin"), root + "/bin/php") << c.name;
    EXPECT_EQ(ReadLogMessages(root + "/logs/Tessel_Task.log"),
              (std::vector<std::string>{line(ini), line(config)}))
        << c.name;
  }
  // Missing and regular files log nothing.
  std::filesystem::remove(ini);
  WriteFileText(config, kStandardConfig);
  std::filesystem::remove(root + "/logs/Tessel_Task.log");
  // A missing Service.ini and a regular qx_config.php both give false and log nothing.
  EXPECT_FALSE(LogUnreadableConfigFile(ini));
  EXPECT_FALSE(LogUnreadableConfigFile(config));
  EXPECT_TRUE(ReadLogMessages(root + "/logs/Tessel_Task.log").empty());
}

// The host line is 250 h's plus ":3306" and its quotes, more than 255 characters, so it is skipped
// whole and host and port keep their defaults; the shorter user line still applies.
TEST_F(ConfigurationTest, ASettingOnALineTooLongIsSkippedWithALineNamingIt) {
  WriteFileText(config, "$MYSQL_SERVER = '" + std::string(250, 'h') + ":3306';\n$MYSQL_USER='u';\n// " +
                            std::string(300, '-') + "\n");
  CWebConfigReader reader(config);
  reader.EnsureLoaded();
  EXPECT_EQ(reader.host, "localhost");
  EXPECT_EQ(reader.port, 3336u);
  EXPECT_EQ(reader.user, "u");
  // The long comment line names no setting and is skipped silently.
  EXPECT_EQ(ReadLogMessages(root + "/logs/Tessel_Task.log"),
            (std::vector<std::string>{config + "中$MYSQL_SERVER所在的行超过255字节，已跳过，该项不生效"}));
}

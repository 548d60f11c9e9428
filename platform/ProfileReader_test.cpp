/*
 * Checks the profile reader against real files in a temporary directory: case-insensitive names,
 * trimming, quote stripping, first-section-wins, defaults for missing files, sections and keys,
 * integer parsing, and the 4095-byte cut.
 */
#include "platform/ProfileReader.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

TEST(ProfileReader, ReadsValuesWithProfileRules) {
  TempDir dir;
  std::string ini = dir.path() + "/Service.ini";
  // Mixes CRLF and LF line ends and repeats the section as "[MySQL]" to show that only the first
  // one counts.
  WriteFileText(ini,
                "; comment\r\n"
                "[mysql]\r\n"
                "  Host =  db.example  \r\n"
                "USER=\"quoted user\"\r\n"
                "password='secret'\r\n"
                "PORT= 3307xyz\r\n"
                "EMPTY=\r\n"
                "[PHP]\n"
                "PhpCmd = \"/usr/bin/php\" -n\n"
                "[MySQL]\n"
                "HOST=second section is not read\n");
  EXPECT_EQ(GetPrivateProfileString("MySQL", "HOST", "d", ini), "db.example");
  EXPECT_EQ(GetPrivateProfileString("MYSQL", "user", "d", ini), "quoted user");
  EXPECT_EQ(GetPrivateProfileString("MySQL", "PASSWORD", "d", ini), "secret");
  EXPECT_EQ(GetPrivateProfileString("MySQL", "EMPTY", "d", ini), "");
  EXPECT_EQ(GetPrivateProfileString("MySQL", "DBNAME", "d", ini), "d");
  // The value starts with a quote but does not end with one, so it comes back unchanged.
  EXPECT_EQ(GetPrivateProfileString("PHP", "PhpCmd", "", ini), "\"/usr/bin/php\" -n");
  // Trailing non-digits after "3307" are ignored.
  EXPECT_EQ(GetPrivateProfileInt("MySQL", "PORT", 0, ini), 3307);
  // The key exists but its value does not begin with a number, so the result is 0 rather than the
  // default 5.
  EXPECT_EQ(GetPrivateProfileInt("MySQL", "HOST", 5, ini), 0);
  EXPECT_EQ(GetPrivateProfileInt("MySQL", "MISSING", 5, ini), 5);
  // A section absent from the file reads as the default.
  EXPECT_EQ(GetPrivateProfileString("Other", "HOST", "d", ini), "d");
}

TEST(ProfileReader, MissingFileReadsAsDefaults) {
  EXPECT_EQ(GetPrivateProfileString("MySQL", "HOST", "def", "/nonexistent/Service.ini"), "def");
  EXPECT_EQ(GetPrivateProfileInt("MySQL", "PORT", 0, "/nonexistent/Service.ini"), 0);
}

TEST(ProfileReader, LongValuesAreCutTo4095Bytes) {
  TempDir dir;
  std::string ini = dir.path() + "/a.ini";
  WriteFileText(ini, "[S]\nK=" + std::string(5000, 'x') + "\n");
  // 5000 bytes in the file, 4095 out.
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", ini).size(), 4095u);
}

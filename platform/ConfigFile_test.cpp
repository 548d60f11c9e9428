/*
 * Checks ReadConfigFile for each kind of path it must tell apart: a small file, a link to it,
 * files exactly at and one byte over kConfigFileLimit, a link to /dev/zero, a FIFO with no writer,
 * a directory and a missing name. Every case starts from a filled string, to show that `text` is
 * cleared whatever the result. Then it checks that GetPrivateProfileString falls back to its
 * default for refused files. A link to a regular file still yields its value.
 */
#include "platform/ConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ProfileReader.h"
#include "tests/support/TestSupport.h"

TEST(ConfigFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFileText(d + "/small.ini", "[A]\nk=v\n");
  WriteFileText(d + "/limit.ini", std::string(kConfigFileLimit, 'x'));
  // The two files bracket the limit: exactly the limit is read, and one byte more is refused
  // before any read.
  WriteFileText(d + "/over.ini", std::string(kConfigFileLimit + 1, 'x'));
  ASSERT_EQ(symlink((d + "/small.ini").c_str(), (d + "/link.ini").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (d + "/zero.ini").c_str()), 0);
  // No writer ever opens this FIFO, so a blocking open would hang the test.
  ASSERT_EQ(mkfifo((d + "/fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/dir.ini").c_str(), 0700), 0);

  struct Case {
    const char* name;
    ConfigFileRead result;
    size_t size;
  } const cases[] = {
      {"small.ini", ConfigFileRead::Read, 8},
      {"link.ini", ConfigFileRead::Read, 8},  // a link to a regular file
      {"limit.ini", ConfigFileRead::Read, kConfigFileLimit},
      {"over.ini", ConfigFileRead::TooLarge, 0},
      {"zero.ini", ConfigFileRead::NotRegular, 0},  // endless
      {"fifo.ini", ConfigFileRead::NotRegular, 0},  // no writer: opening must not wait
      {"dir.ini", ConfigFileRead::NotRegular, 0},
      {"missing.ini", ConfigFileRead::Missing, 0},
  };
  for (const Case& c : cases) {
    // The size check below shows that the old content is gone on every result, not only on
    // success.
    std::string text = "left over";
    EXPECT_EQ(ReadConfigFile(d + "/" + c.name, text), c.result) << c.name;
    EXPECT_EQ(text.size(), c.size) << c.name;
  }

  // The profile reader reads anything else as a missing file.
  for (const char* name : {"zero.ini", "fifo.ini", "over.ini"}) {
    EXPECT_EQ(GetPrivateProfileString("A", "k", "default", d + "/" + name), "default") << name;
  }
  EXPECT_EQ(GetPrivateProfileString("A", "k", "default", d + "/link.ini"), "v");
}

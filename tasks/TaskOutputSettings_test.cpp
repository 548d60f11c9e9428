/*
 * Checks both [Task] readers by rewriting one Service.ini in a temporary folder for each case and
 * comparing the fields read back; the limits are also read from a file that does not exist.
 */
#include "tasks/TaskOutputSettings.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

TEST(TaskOutputSettingsTest, ReadsTheLimitsWithDefaultsAndLeastValues) {
  struct Case {
    const char* ini;
    std::size_t kept;
    std::size_t logged;
  };
  // Empty text and a foreign section give the defaults, and section and key match whatever their
  // case, even with a quoted number. 10 and -5 rise to the least, and a non-number also takes the
  // least rather than the default.
  const Case cases[] = {
      {"", 1048576, 4096},
      {"[Task]\nOutputLimit=200000\nLogOutputLimit=1000\n", 200000, 1000},
      {"[task]\noutputlimit = \"65536\"\n", 65536, 4096},
      {"[Task]\nOutputLimit=10\nLogOutputLimit=-5\n", 4096, 256},
      {"[Task]\nOutputLimit=abc\n", 4096, 4096},
      {"[Other]\nOutputLimit=200000\n", 1048576, 4096},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string file = dir.path() + "/Service.ini";
    WriteFileText(file, c.ini);
    tagTaskOutputLimits limits = ReadTaskOutputLimits(file);
    EXPECT_EQ(limits.keptBytes, c.kept) << c.ini;
    EXPECT_EQ(limits.loggedBytes, c.logged) << c.ini;
  }
  tagTaskOutputLimits missing = ReadTaskOutputLimits(dir.path() + "/none.ini");
  EXPECT_EQ(missing.keptBytes, 1048576u);
  EXPECT_EQ(missing.loggedBytes, 4096u);
}

TEST(TaskOutputSettingsTest, CatchUpIsOffUnlessAskedForAndItsHoursAreBounded) {
  struct Case {
    const char* ini;
    bool enabled;
    int hours;
  };
  // Only the exact value 1 turns catch-up on: 'yes' leaves it off while its hours still apply, and
  // 0 and 99999 hours are bounded to 1 and 8760.
  const Case cases[] = {
      {"", false, 24},
      {"[Task]\nCatchUp=1\n", true, 24},
      {"[Task]\nCatchUp=yes\nCatchUpHours=6\n", false, 6},
      {"[Task]\nCatchUp=1\nCatchUpHours=0\n", true, 1},
      {"[Task]\nCatchUp=1\nCatchUpHours=99999\n", true, 8760},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string file = dir.path() + "/Service.ini";
    WriteFileText(file, c.ini);
    tagCatchUpSettings settings = ReadCatchUpSettings(file);
    EXPECT_EQ(settings.enabled, c.enabled) << c.ini;
    EXPECT_EQ(settings.hours, c.hours) << c.ini;
  }
}

}  // namespace

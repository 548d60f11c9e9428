// The search of the dump folder for the dumps of one scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/DumpScan.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::uint32_t kLast = 1700000000;
constexpr std::uint32_t kNow = kLast + 3600;

class DumpScanTest : public ::testing::Test {
 protected:
  DumpScanTest() : folder(dir.path() + "/dmp") { MakeDirs(folder); }
  // Writes a dump for `moment` into `subfolder` (relative to the dump
  // folder) and returns its path.
  std::string Dump(std::int64_t moment, const std::string& subfolder = "", const std::string& suffix = ".dmp") {
    std::string name = DumpNameAt(moment);
    name.replace(name.size() - 4, 4, suffix);
    const std::string path = folder + (subfolder.empty() ? "" : "/" + subfolder) + "/" + name;
    WriteFileText(path, "MDMP");
    return path;
  }

  CScopedTimeZone utc{"UTC0"};
  TempDir dir;
  std::string folder;
};

}  // namespace

TEST_F(DumpScanTest, ChoosesTheLowerCaseDumpsOfTheTimeWindow) {
  Dump(kLast - 10);                           // before the previous scan
  Dump(kLast);                                // at the previous scan: already sent
  const std::string first = Dump(kLast + 1);
  const std::string atNow = Dump(kNow);
  Dump(kNow + 1);                             // from the future: waits
  Dump(kLast + 5, "", ".DMP");                // upper case
  Dump(kLast + 5, "", ".Dmp");
  Dump(kLast + 6, "", ".txt");                // does not match the search
  WriteFileText(folder + "/x.DMP", "MDMP");
  WriteFileText(folder + "/x.dmp", "MDMP");   // no time in the name
  WriteFileText(folder + "/VovodeRoza_2015_20180131_20231315093000.dmp", "MDMP");  // month 13
  WriteFileText(folder + "/VovodeRoza_2015_20180131_2023111422133.dmp", "MDMP");   // 13 digits
  ASSERT_EQ(mkfifo((folder + "/" + DumpNameAt(kLast + 7)).c_str(), 0600), 0);       // not a regular file

  EXPECT_EQ(FindNewDumps(folder, kLast, kNow), (std::vector<std::string>{first, atNow}));
  // Without a previous scan, everything that is not from the future.
  EXPECT_EQ(FindNewDumps(folder, 0, kNow).size(), 4u);
  // The dump from the future is sent by a later scan whose moment has reached it.
  EXPECT_EQ(FindNewDumps(folder, kNow, kNow + 1), (std::vector<std::string>{folder + "/" + DumpNameAt(kNow + 1)}));
}

TEST_F(DumpScanTest, DescendsIntoMatchingDirectoriesOnceAndNeverInALoop) {
  MakeDirs(folder + "/old.dmp/inner.dmp");
  MakeDirs(folder + "/plain");
  const std::string top = Dump(kLast + 1);
  const std::string old = Dump(kLast + 2, "old.dmp");
  const std::string inner = Dump(kLast + 3, "old.dmp/inner.dmp");
  Dump(kLast + 4, "plain");  // its name does not match "*.dmp": not searched
  // Links back up: to the dump folder itself and to the directory holding it.
  ASSERT_EQ(symlink("..", (folder + "/old.dmp/back.dmp").c_str()), 0);
  ASSERT_EQ(symlink("../..", (folder + "/old.dmp/inner.dmp/up.dmp").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), (folder + "/self.dmp").c_str()), 0);
  // A dangling link is skipped.
  ASSERT_EQ(symlink("/nonexistent/x", (folder + "/" + DumpNameAt(kLast + 8)).c_str()), 0);

  EXPECT_EQ(FindNewDumps(folder, kLast, kNow), (std::vector<std::string>{top, old, inner}));
}

TEST_F(DumpScanTest, AMissingOrPlainFolderGivesNothing) {
  EXPECT_TRUE(FindNewDumps(dir.path() + "/missing", 0, kNow).empty());
  WriteFileText(dir.path() + "/file", "x");
  EXPECT_TRUE(FindNewDumps(dir.path() + "/file", 0, kNow).empty());
}

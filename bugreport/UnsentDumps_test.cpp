// The list of dumps a stopped start left for the next one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/UnsentDumps.h"
#include "tests/support/TestSupport.h"

namespace {

class UnsentDumpsTest : public ::testing::Test {
 protected:
  UnsentDumpsTest() : folder(dir.path() + "/dmp"), list(folder + "/" + kUnsentDumpsFile) { MakeDirs(folder); }
  std::string Dump(std::int64_t moment, const std::string& subfolder = "") {
    const std::string path = folder + (subfolder.empty() ? "" : "/" + subfolder) + "/" + DumpNameAt(moment);
    WriteFileText(path, "MDMP");
    return path;
  }

  CScopedTimeZone utc{"UTC0"};
  TempDir dir;
  std::string folder;
  std::string list;
};

}  // namespace

TEST_F(UnsentDumpsTest, TheListGoesToTheNextTakeOnceAndInItsOrder) {
  MakeDirs(folder + "/old.dmp");
  const std::string newer = Dump(1710495000);
  const std::string older = Dump(1700000000);
  const std::string inner = Dump(1705000000, "old.dmp");
  // A dump from the future (the clock was put back since) still goes.
  const std::string future = Dump(4000000000);
  const std::string outside = dir.path() + "/" + DumpNameAt(1710495000);
  WriteFileText(outside, "MDMP");

  ASSERT_EQ(SaveUnsentDumps(folder, {newer, outside, inner, older, future, folder + "/a\nb.dmp"}), 0);
  // Relative to the folder, so a moved installation still finds them.
  EXPECT_EQ(ReadFileText(list), DumpNameAt(1710495000) + "\nold.dmp/" + DumpNameAt(1705000000) + "\n" +
                                    DumpNameAt(1700000000) + "\n" + DumpNameAt(4000000000) + "\n");
  EXPECT_EQ(TakeUnsentDumps(folder), (std::vector<std::string>{newer, inner, older, future}));
  EXPECT_FALSE(FileExists(list));
  EXPECT_TRUE(TakeUnsentDumps(folder).empty());

  // Nothing to keep: no list is left.
  ASSERT_EQ(SaveUnsentDumps(folder, {older}), 0);
  ASSERT_EQ(SaveUnsentDumps(folder, {}), 0);
  EXPECT_FALSE(FileExists(list));
  EXPECT_EQ(SaveUnsentDumps(folder, {}), 0);
}

// Whatever the list names, only dumps of the folder are handed on.
TEST_F(UnsentDumpsTest, EntriesThatAreNoDumpsOfTheFolderAreDropped) {
  const std::string dump = Dump(1710495000);
  const std::string outside = dir.path() + "/" + DumpNameAt(1710495001);
  WriteFileText(outside, "MDMP");
  WriteFileText(folder + "/notes.txt", "x");
  WriteFileText(folder + "/x.dmp", "MDMP");                      // no time in the name
  std::string upper = DumpNameAt(1710495002);
  upper.replace(upper.size() - 3, 3, "DMP");
  WriteFileText(folder + "/" + upper, "MDMP");                   // upper case
  const std::string entries[] = {
      "../" + DumpNameAt(1710495001),  // outside through ".."
      outside,                         // an absolute path
      "notes.txt", "x.dmp", upper, "",
      DumpNameAt(1600000000),          // gone
      DumpNameAt(1710495000),          // the one dump
      DumpNameAt(1710495000),          // named twice, taken once
  };
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  WriteFileText(list, text);
  EXPECT_EQ(TakeUnsentDumps(folder), (std::vector<std::string>{dump}));
  EXPECT_FALSE(FileExists(list));
}

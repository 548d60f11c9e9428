/*
 * Tests PathExists on a directory, a file, a missing path, the empty path and a dangling link,
 * checks that GetModuleFileName names the test binary, and checks ParentPath on absolute,
 * root-level and bare names.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

TEST(FileSystem, PathExistsForFilesAndDirectoriesOnly) {
  TempDir dir;
  EXPECT_TRUE(PathExists(dir.path()));
  WriteFileText(dir.path() + "/f", "x");
  EXPECT_TRUE(PathExists(dir.path() + "/f"));
  EXPECT_FALSE(PathExists(dir.path() + "/missing"));
  EXPECT_FALSE(PathExists(""));
  // stat follows links, so a link to a missing target must not count as existing.
  ASSERT_EQ(symlink((dir.path() + "/missing").c_str(), (dir.path() + "/dangling").c_str()), 0);
  EXPECT_FALSE(PathExists(dir.path() + "/dangling"));
}

TEST(FileSystem, ModuleFileNameIsThisExecutable) {
  std::string path = GetModuleFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_test");
}

TEST(FileSystem, ParentPathCutsAtTheLastSlash) {
  EXPECT_EQ(ParentPath("/opt/rado/bin/VovodeRoza"), "/opt/rado/bin");
  // The only slash of "/bin" is at position 0, so the result is the empty prefix.
  EXPECT_EQ(ParentPath("/bin"), "");
  EXPECT_EQ(ParentPath("VovodeRoza"), "");
}
